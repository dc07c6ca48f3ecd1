// Who holds a thing several sessions share: a desktop picture kept hidden, a
// display kept at another mode. The first holder of a key takes it, the last
// gives it back. The work that takes and gives runs outside the lock and one
// at a time, so a second holder waits for the first one's work, and a give
// never overlaps a take.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace vxr::core::platform {

class Holds {
 public:
  using Work = std::function<std::expected<void, std::string>()>;

  // Runs `take` when `key` has no holder yet (a failure counts nothing and
  // returns its text), then counts the caller as one more holder.
  std::expected<void, std::string> join(uint32_t key, const Work& take);
  // Runs `work` in any case (a holder changes what it holds); when it
  // succeeds and `join`, counts the caller as a new holder.
  std::expected<void, std::string> change(uint32_t key, const Work& work, bool join);
  // Gives back one hold of `key`; the last runs `give`, and then true.
  // Without a hold nothing happens.
  bool leave(uint32_t key, const std::function<void()>& give);

 private:
  std::unique_lock<std::mutex> turn();
  // Runs `work` with `lock` released and this object's work marked running.
  template <class F>
  auto outside(std::unique_lock<std::mutex>& lock, F&& work);
  uint32_t* count(uint32_t key);

  std::mutex mutex_;
  std::condition_variable idle_;
  bool busy_ = false;
  std::vector<std::pair<uint32_t, uint32_t>> counts_;  // key, holders (never 0)
};

}  // namespace vxr::core::platform
