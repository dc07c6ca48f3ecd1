/*
 * Runs a coroutine detached on an executor and turns its end, normal or by exception, into a log
 * line and a one-shot reply that the returned Join waits on.
 */
#include "runtime/task.h"

#include "log/log.h"

#include <exception>

namespace vxr::core::runtime {

Join spawn(Executor ex, Task<void> task, std::string name) {
  auto [reply, wait] = make_reply<bool>();
  asio::co_spawn(std::move(ex), std::move(task),
                 [reply = std::move(reply), name = std::move(name)](std::exception_ptr e) mutable {
                   if (e) {
                     try {
                       // An exception_ptr can only be inspected by throwing it again; both catches
                       // keep it inside this handler.
                       std::rethrow_exception(e);
                     } catch (const std::exception& ex) {
                       log::error("vxr_core::runtime", "zadanie {}: wyjatek: {}", name, ex.what());
                     } catch (...) {
                       log::error("vxr_core::runtime", "zadanie {}: nieznany wyjatek", name);
                     }
                   }
                   // Sent on both paths, or Join::wait would not learn of a failed task. Join
                   // looks only at the arrival, not at the value.
                   reply.send(e == nullptr);
                 });
  return Join(std::move(wait));
}

}  // namespace vxr::core::runtime
