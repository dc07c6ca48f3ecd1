#include "runtime/main_thread.h"

#include "eventually.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace rt = vxr::core::runtime;
using namespace std::chrono_literals;
using rt::Clock;
using rt::ManualClock;
using rt::ScaledClock;

namespace {

// Blocks the calling thread until `clock` reads `deadline`. It does not ask
// the clock how long to wait, so the test sees only the runner's own polls.
void wait_for_clock(const Clock& clock, Clock::time_point deadline) {
  while (clock.now() < deadline) std::this_thread::sleep_for(1ms);
}

// A main loop that takes each posted job once `take_after` of the clock's
// time has passed since it was posted, on a thread of its own, and reports
// itself as the owning thread there.
class SlowLoop {
 public:
  SlowLoop(std::shared_ptr<const Clock> clock, std::chrono::milliseconds take_after)
      : clock_(std::move(clock)), take_after_(take_after) {}
  ~SlowLoop() {
    for (auto& t : threads_) t.join();
  }

  rt::MainThread owner() {
    return {
        [this](std::function<void()> job) {
          std::lock_guard lock(mutex_);
          const auto due = clock_->now() + take_after_;
          threads_.emplace_back([this, due, job = std::move(job)] {
            wait_for_clock(*clock_, due);
            on_loop_ = std::this_thread::get_id();
            job();
          });
        },
        [this]() -> std::optional<bool> { return std::this_thread::get_id() == on_loop_.load(); },
    };
  }

 private:
  std::shared_ptr<const Clock> clock_;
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
  rt::MainThread here{[&](std::function<void()>) { posted = true; },
                      [] { return std::optional(true); }};
  auto inline_id = std::this_thread::get_id();
  std::thread::id ran_on;
  EXPECT_TRUE(rt::Runner(here).run([&]() -> rt::Runner::Result {
    ran_on = std::this_thread::get_id();
    return {};
  }));
  EXPECT_FALSE(posted);
  EXPECT_EQ(ran_on, inline_id);

  rt::MainThread unknown{[&](std::function<void()>) { posted = true; },
                         [] { return std::optional<bool>(); }};
  bool ran = false;
  auto r = rt::Runner(unknown).run([&]() -> rt::Runner::Result {
    ran = true;
    return {};
  });
  EXPECT_EQ(r, std::unexpected(std::string("watek")));
  EXPECT_FALSE(ran);
  EXPECT_FALSE(posted);
}

TEST(MainThreadRunner, PrivateThreadRunsTheWorkAndPassesItsResult) {
  rt::Runner runner(rt::private_thread());
  std::thread::id ran_on;
  auto r = runner.run([&]() -> rt::Runner::Result {
    ran_on = std::this_thread::get_id();
    return std::unexpected("refused");
  });
  EXPECT_EQ(r, std::unexpected(std::string("refused")));
  EXPECT_NE(ran_on, std::this_thread::get_id());
  // Nested use from the private thread itself runs inline instead of waiting on itself.
  auto nested = runner.run([&]() -> rt::Runner::Result { return runner.run([] { return rt::Runner::Result{}; }); });
  EXPECT_TRUE(nested);
}

// On a clock that moves only when told to, so each case sees the loop take
// the job exactly before, inside or after the 3 s, however slow the machine.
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
    auto clock = std::make_shared<ManualClock>();
    const auto start = clock->now();
    std::atomic<bool> started{false}, ran{false};
    {
      SlowLoop loop(clock, c.take_after);
      rt::Runner runner(loop.owner(), clock);
      auto result = std::async(std::launch::async, [&] {
        return runner.run([&]() -> rt::Runner::Result {
          started = true;
          wait_for_clock(*clock, clock->now() + c.work_for);
          ran = true;
          return std::unexpected("set refused");
        });
      });
      // Moves the clock to `at` from the start.
      const auto move_to = [&](std::chrono::milliseconds at) { clock->advance(start + at - clock->now()); };
      if (c.take_after > 0ms) {
        // The runner waits for its 3 s on the clock.
        ASSERT_TRUE(vxr::test::waits_until(*clock, start + rt::kMainThreadWait));
        if (c.take_after < rt::kMainThreadWait) {
          move_to(c.take_after);
          ASSERT_TRUE(vxr::test::eventually([&] { return started.load(); }));
          move_to(rt::kMainThreadWait);  // the job still runs when the 3 s are over
          move_to(c.take_after + c.work_for);
        } else {
          move_to(rt::kMainThreadWait);
          ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
          move_to(c.take_after);  // the loop gets to the job only now
        }
      }
      ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
      auto r = result.get();
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), *c.expect_error);
    }  // the loop joins its threads: a dropped job had its chance to run
    EXPECT_EQ(ran.load(), c.expect_ran);
    EXPECT_EQ(started.load(), c.expect_ran);
  }
}

TEST(MainThreadRunner, DroppedOrThrowingWork) {
  auto clock = fast_clock();
  rt::MainThread dropping{[](std::function<void()>) {}, [] { return std::optional(false); }};
  EXPECT_EQ(rt::Runner(dropping, clock).run([] { return rt::Runner::Result{}; }),
            std::unexpected(std::string("brak glownej petli zdarzen")));

  // The loop takes the job whenever its thread gets to run: on a clock that
  // stands still the 3 s cannot pass before that.
  auto still = std::make_shared<ManualClock>();
  SlowLoop loop(still, 0ms);
  auto r = rt::Runner(loop.owner(), still).run([]() -> rt::Runner::Result {
    throw std::runtime_error("bug");
  });
  EXPECT_EQ(r, std::unexpected(std::string("receiving on a closed channel")));
}
