// Runs work on the thread that owns what only it may touch (the
// application's GUI thread: the desktop settings, the clipboard, the windows)
// and waits for the result, at most 3 s for that thread to take the work.
//
// The waiting caller and the posted work share one claim flag: whoever sets it
// first decides. When the caller gives up first, the work never runs, so a
// timed-out hide or restore can never change the desktop later behind the
// caller's back; when the work has started, the caller waits for it without a
// limit, so a slow but started change is never reported as a failure.
#pragma once

#include "runtime/clock.h"

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace vxr::core::runtime {

// Where work goes. `post` queues a job on the owning thread and returns at
// once (it must never run the job inline); a job it drops is never run.
// `is_current` tells whether the calling thread is the owning thread, or none
// when that cannot be told.
struct MainThread {
  std::function<void(std::function<void()>)> post;
  std::function<std::optional<bool>()> is_current;
};

// A private thread, started on first use and kept for the life of the
// process: the owner of such work when the application installs none.
MainThread private_thread();

// The process-wide owner: what set_main_thread installed, else
// private_thread(). The application installs its GUI thread once, before
// core start-up; the first call wins and later calls return false.
bool set_main_thread(MainThread owner);
MainThread main_thread();

inline constexpr std::chrono::seconds kMainThreadWait{3};

class Runner {
 public:
  using Result = std::expected<void, std::string>;

  explicit Runner(MainThread owner,
                  std::shared_ptr<const runtime::Clock> clock = runtime::system_clock());

  // Runs `work` on the owning thread and returns its result. Blocking; call it
  // from a worker, never from the owning thread's event handling (there it
  // runs the work at once). Failures besides the work's own:
  //   "watek"                         the owning thread cannot be told
  //   "brak glownej petli zdarzen"    the owner did not take the work in 3 s;
  //                                   it has not run and never will
  //   "receiving on a closed channel" the work started but ended without a
  //                                   result (it threw)
  Result run(std::function<Result()> work) const;

 private:
  MainThread owner_;
  std::shared_ptr<const runtime::Clock> clock_;
};

// Runs `work` through a Runner over main_thread() and the system clock.
Runner::Result run_on_main(std::function<Runner::Result()> work);

}  // namespace vxr::core::runtime
