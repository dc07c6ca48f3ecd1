#include "runtime/main_thread.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace vxr::core::runtime {
namespace {

class PrivateThread {
 public:
  PrivateThread() : thread_([this] { loop(); }) { id_ = thread_.get_id(); }

  void post(std::function<void()> job) {
    {
      std::lock_guard lock(mutex_);
      jobs_.push_back(std::move(job));
    }
    ready_.notify_one();
  }
  bool is_current() const { return std::this_thread::get_id() == id_; }

 private:
  void loop() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [&] { return !jobs_.empty(); });
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job();
    }
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> jobs_;
  std::thread thread_;
  std::thread::id id_;
};

PrivateThread& private_instance() {
  // Lives until the process ends; never destroyed, so no join at exit.
  static auto* instance = new PrivateThread;
  return *instance;
}

struct Installed {
  std::mutex mutex;
  std::optional<MainThread> owner;
};

Installed& installed() {
  static auto* cell = new Installed;
  return *cell;
}

// What the caller and the posted work share.
struct Exchange {
  std::atomic<bool> claimed{false};
  std::mutex mutex;
  std::condition_variable done_cv;
  bool done = false;
  std::optional<Runner::Result> reply;  // none: the work ended without a result
};

}  // namespace

MainThread private_thread() {
  PrivateThread& t = private_instance();
  return MainThread{
      [&t](std::function<void()> job) { t.post(std::move(job)); },
      [&t]() -> std::optional<bool> { return t.is_current(); },
  };
}

bool set_main_thread(MainThread owner) {
  auto& cell = installed();
  std::lock_guard lock(cell.mutex);
  if (cell.owner) return false;
  cell.owner = std::move(owner);
  return true;
}

MainThread main_thread() {
  {
    auto& cell = installed();
    std::lock_guard lock(cell.mutex);
    if (cell.owner) return *cell.owner;
  }
  return private_thread();
}

Runner::Runner(MainThread owner, std::shared_ptr<const runtime::Clock> clock)
    : owner_(std::move(owner)), clock_(std::move(clock)) {}

Runner::Result Runner::run(std::function<Result()> work) const {
  std::optional<bool> on_owner = owner_.is_current ? owner_.is_current() : std::optional(false);
  if (!on_owner) return std::unexpected("watek");
  if (*on_owner) return work();

  auto ex = std::make_shared<Exchange>();
  owner_.post([ex, work = std::move(work), is_current = owner_.is_current] {
    if (ex->claimed.exchange(true)) return;  // the caller gave up: never run
    std::optional<Result> result;
    if (is_current && is_current() != std::optional(true)) {
      // The owner ran the job on another thread: a broken poster.
      result = std::unexpected("glowny watek");
    } else {
      try {
        result = work();
      } catch (...) {
        // Ends without a reply; the caller reports the closed channel.
      }
    }
    {
      std::lock_guard lock(ex->mutex);
      ex->reply = std::move(result);
      ex->done = true;
    }
    ex->done_cv.notify_all();
  });

  std::unique_lock lock(ex->mutex);
  // The wait is measured on the clock: one that runs faster than real time
  // (or moves only when told to) is asked again until its deadline is there.
  const auto deadline = clock_->now() + kMainThreadWait;
  bool done = false;
  for (auto now = clock_->now(); !done && now < deadline; now = clock_->now())
    done = ex->done_cv.wait_for(lock, clock_->real_delay(deadline - now), [&] { return ex->done; });
  if (!done) {
    if (!ex->claimed.exchange(true)) return std::unexpected("brak glownej petli zdarzen");
    // Started before we gave up: its result is the truth, however late.
    ex->done_cv.wait(lock, [&] { return ex->done; });
  }
  if (!ex->reply) return std::unexpected("receiving on a closed channel");
  return std::move(*ex->reply);
}

Runner::Result run_on_main(std::function<Runner::Result()> work) {
  return Runner(main_thread()).run(std::move(work));
}

}  // namespace vxr::core::runtime
