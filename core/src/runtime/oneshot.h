// One-shot replies: a request carries a Reply<T>; the requester awaits the
// matching ReplyWait<T>. A reply dropped without an answer reads as nullopt,
// so a requester never hangs on a task that died.
#pragma once

#include "runtime/queue.h"

#include <optional>
#include <utility>

namespace vxr::core::runtime {

template <class T>
class Reply {
 public:
  Reply() = default;
  explicit Reply(Sender<T> tx) : tx_(std::move(tx)) {}
  Reply(Reply&&) noexcept = default;
  Reply& operator=(Reply&&) noexcept = default;
  Reply(const Reply&) = delete;
  Reply& operator=(const Reply&) = delete;

  // Answers once; later calls do nothing. False when nobody waits any more.
  bool send(T value) {
    if (!tx_) return false;
    bool ok = tx_.send(std::move(value));
    tx_.reset();
    return ok;
  }
  bool sent() const { return !tx_; }

 private:
  Sender<T> tx_;
};

template <class T>
class ReplyWait {
 public:
  ReplyWait() = default;
  explicit ReplyWait(Receiver<T> rx) : rx_(std::move(rx)) {}

  Task<std::optional<T>> get() { co_return co_await rx_.recv(); }
  std::optional<T> try_get() { return rx_.try_recv(); }
  void attach(WakerPtr waker) { rx_.attach(std::move(waker)); }

 private:
  Receiver<T> rx_;
};

template <class T>
std::pair<Reply<T>, ReplyWait<T>> make_reply() {
  auto [tx, rx] = make_queue<T>();
  return {Reply<T>(std::move(tx)), ReplyWait<T>(std::move(rx))};
}

}  // namespace vxr::core::runtime
