#include "wallpaper/main_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace wp = vxr::core::wallpaper;
using namespace std::chrono_literals;
using vxr::core::runtime::ScaledClock;

namespace {

// A main loop that takes each posted job after `take_after` of the clock's
// time, on a thread of its own, and reports itself as the owning thread there.
class SlowLoop {
 public:
  SlowLoop(std::shared_ptr<const ScaledClock> clock, std::chrono::milliseconds take_after)
      : clock_(std::move(clock)), take_after_(take_after) {}
  ~SlowLoop() {
    for (auto& t : threads_) t.join();
  }

  wp::MainThread owner() {
    return {
        [this](std::function<void()> job) {
          std::lock_guard lock(mutex_);
          threads_.emplace_back([this, job = std::move(job)] {
            std::this_thread::sleep_for(clock_->real_delay(take_after_));
            on_loop_ = std::this_thread::get_id();
            job();
          });
        },
        [this]() -> std::optional<bool> { return std::this_thread::get_id() == on_loop_.load(); },
    };
  }

 private:
  std::shared_ptr<const ScaledClock> clock_;
  std::chrono::milliseconds take_after_;
  std::mutex mutex_;
  std::vector<std::thread> threads_;
  std::atomic<std::thread::id> on_loop_{};
};

// 3 s of waiting in 0.3 s.
std::shared_ptr<const ScaledClock> fast_clock() { return std::make_shared<ScaledClock>(10.0); }

}  // namespace

TEST(MainThreadRunner, RunsInlineOnTheOwningThreadAndFailsWhenItCannotTell) {
  bool posted = false;
  wp::MainThread here{[&](std::function<void()>) { posted = true; },
                      [] { return std::optional(true); }};
  auto inline_id = std::this_thread::get_id();
  std::thread::id ran_on;
  EXPECT_TRUE(wp::Runner(here).run([&]() -> wp::Runner::Result {
    ran_on = std::this_thread::get_id();
    return {};
  }));
  EXPECT_FALSE(posted);
  EXPECT_EQ(ran_on, inline_id);

  wp::MainThread unknown{[&](std::function<void()>) { posted = true; },
                         [] { return std::optional<bool>(); }};
  bool ran = false;
  auto r = wp::Runner(unknown).run([&]() -> wp::Runner::Result {
    ran = true;
    return {};
  });
  EXPECT_EQ(r, std::unexpected(std::string("watek")));
  EXPECT_FALSE(ran);
  EXPECT_FALSE(posted);
}

TEST(MainThreadRunner, PrivateThreadRunsTheWorkAndPassesItsResult) {
  wp::Runner runner(wp::private_thread());
  std::thread::id ran_on;
  auto r = runner.run([&]() -> wp::Runner::Result {
    ran_on = std::this_thread::get_id();
    return std::unexpected("refused");
  });
  EXPECT_EQ(r, std::unexpected(std::string("refused")));
  EXPECT_NE(ran_on, std::this_thread::get_id());
  // Nested use from the private thread itself runs inline instead of waiting on itself.
  auto nested = runner.run([&]() -> wp::Runner::Result { return runner.run([] { return wp::Runner::Result{}; }); });
  EXPECT_TRUE(nested);
}

TEST(MainThreadRunner, TimingOfTheClaim) {
  struct Case {
    const char* name;
    std::chrono::milliseconds take_after;  // clock time before the loop takes the job
    std::chrono::milliseconds work_for;    // clock time the job runs
    bool expect_ran;
    std::optional<std::string> expect_error;
  } cases[] = {
      // Loop blocked past the 3 s: fails, and the job never runs afterwards.
      {"loop blocked", 5000ms, 0ms, false, "brak glownej petli zdarzen"},
      // Taken in time, finished after the 3 s: the caller waits for the truth.
      {"slow but started", 1500ms, 2500ms, true, "set refused"},
      {"quick", 0ms, 0ms, true, "set refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto clock = fast_clock();
    std::atomic<bool> ran{false};
    {
      SlowLoop loop(clock, c.take_after);
      wp::Runner runner(loop.owner(), clock);
      auto r = runner.run([&]() -> wp::Runner::Result {
        std::this_thread::sleep_for(clock->real_delay(c.work_for));
        ran = true;
        return std::unexpected("set refused");
      });
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), *c.expect_error);
    }  // the loop joins its threads: a dropped job had its chance to run
    EXPECT_EQ(ran.load(), c.expect_ran);
  }
}

TEST(MainThreadRunner, DroppedOrThrowingWork) {
  auto clock = fast_clock();
  wp::MainThread dropping{[](std::function<void()>) {}, [] { return std::optional(false); }};
  EXPECT_EQ(wp::Runner(dropping, clock).run([] { return wp::Runner::Result{}; }),
            std::unexpected(std::string("brak glownej petli zdarzen")));

  SlowLoop loop(clock, 0ms);
  auto r = wp::Runner(loop.owner(), clock).run([]() -> wp::Runner::Result {
    throw std::runtime_error("bug");
  });
  EXPECT_EQ(r, std::unexpected(std::string("receiving on a closed channel")));
}
