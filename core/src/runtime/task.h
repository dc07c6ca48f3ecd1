// Spawning long-lived tasks. Every task is spawned with a completion handler
// that logs an escaped exception instead of letting it end the process, and
// returns a Join that the owner can await.
#pragma once

#include "runtime/oneshot.h"

#include <string>

namespace vxr::core::runtime {

class Join {
 public:
  Join() = default;
  explicit Join(ReplyWait<bool> done) : done_(std::move(done)) {}
  // Completes when the task has ended (normally or by an exception).
  Task<void> wait() {
    if (!ended_) co_await done_.get();
    ended_ = true;
  }
  bool finished() {
    if (!ended_ && done_.try_get().has_value()) ended_ = true;
    return ended_;
  }

 private:
  ReplyWait<bool> done_;
  bool ended_ = false;
};

// Starts `task` on `ex`. `name` appears in the log line of an escaped exception.
Join spawn(Executor ex, Task<void> task, std::string name);

}  // namespace vxr::core::runtime
