/*
 * Exercises the runtime primitives on their own: queues and wakers, fair polling, one-shot
 * replies, the blocking pool, clocks, the stop cell and spawned tasks. Most coroutine bodies go
 * through run(), which drives them on the calling thread until the io_context has no work left;
 * real threads play the other side where crossing threads matters. Coroutine bodies use EXPECT
 * rather than ASSERT, because ASSERT expands to a plain return, which a coroutine may not contain.
 */
#include "runtime/clock.h"
#include "runtime/oneshot.h"
#include "runtime/pool.h"
#include "runtime/queue.h"
#include "runtime/select.h"
#include "runtime/stop.h"
#include "runtime/task.h"

#include "log_capture.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace rt = vxr::core::runtime;
namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

// Runs one coroutine to its end on the test program's io_context. The
// context outlives every test: queue ends and their wakers kept in a test
// body hold a strand of it until the test ends.
template <class F>
void run(F make_task) {
  static asio::io_context io;
  // A finished run() leaves the context stopped; without a restart the next test's io.run() would
  // return at once.
  io.restart();
  bool done = false;
  asio::co_spawn(io, make_task(), [&](std::exception_ptr e) {
    // Set before the rethrow, so done means the coroutine ended, by whatever way. The exception
    // itself leaves through io.run() and fails the test that called.
    done = true;
    if (e) std::rethrow_exception(e);
  });
  io.run();
  // io.run() also returns when the work runs out while the coroutine is still suspended; done is
  // then false.
  ASSERT_TRUE(done);
}

}  // namespace

TEST(Queue, DeliversInOrderAcrossThreadsAndEndsWhenSendersGo) {
  // Values encode their producer: 12345 / 5000 is 2, so it is item 2345 of thread 2. That lets one
  // queue be checked for order per producer while the producers interleave freely.
  auto [tx, rx] = rt::make_queue<int>();
  constexpr int kPerThread = 5000;
  std::vector<std::thread> producers;
  for (int t = 0; t < 4; ++t) {
    producers.emplace_back([tx = tx, t] {
      for (int i = 0; i < kPerThread; ++i) ASSERT_TRUE(tx.send(t * kPerThread + i));
    });
  }
  // The loop below ends on an empty recv, which needs every sender gone, this one as well as the
  // threads' copies.
  tx.reset();
  // Starts at -1 because producer 0's first value is 0 and must still compare greater.
  std::vector<int> last(4, -1);
  int count = 0;
  run([&]() -> rt::Task<void> {
    while (auto v = co_await rx.recv()) {
      int t = *v / kPerThread;
      EXPECT_GT(*v, last[t]);  // FIFO per producer
      last[t] = *v;
      ++count;
    }
  });
  for (auto& p : producers) p.join();
  EXPECT_EQ(count, 4 * kPerThread);
}

TEST(Queue, SendFailsOnceReceiverIsGoneAndDropsQueuedItems) {
  auto item = std::make_shared<int>(7);
  auto [tx, rx] = rt::make_queue<std::shared_ptr<int>>();
  EXPECT_TRUE(tx.send(item));
  EXPECT_FALSE(tx.closed());
  rx.close();
  EXPECT_TRUE(tx.closed());
  EXPECT_FALSE(tx.send(item));
  // Only the local pointer is left: close() let go of the queued copy and the refused send kept
  // none.
  EXPECT_EQ(item.use_count(), 1);
}

TEST(Queue, CopiedSendersKeepTheQueueOpenUntilTheLastGoes) {
  auto [tx, rx] = rt::make_queue<int>();
  {
    auto copy = tx;
    tx.reset();
    copy.send(1);
    EXPECT_FALSE(rx.finished());
  }
  EXPECT_EQ(rx.try_recv(), 1);
  // The queue is finished once no sender is left and its last item has been taken.
  EXPECT_TRUE(rx.finished());
}

TEST(Waker, WaitUntilReportsNotificationOrDeadline) {
  rt::ScaledClock clock(100);
  run([&]() -> rt::Task<void> {
    auto waker = rt::make_waker(co_await asio::this_coro::executor);
    auto start = clock.now();
    EXPECT_FALSE(co_await waker->wait_until(clock, start + 10s));
    EXPECT_GE(clock.now() - start, 10s);
    // A notification that comes before anyone waits is kept, so the next wait returns true. The
    // two calls count as one: the wait after that runs into its deadline.
    waker->notify();
    waker->notify();  // collapses into one
    EXPECT_TRUE(co_await waker->wait_until(clock, clock.now() + 10s));
    auto before = clock.now();
    EXPECT_FALSE(co_await waker->wait_until(clock, before + 1s));
  });
}

TEST(Waker, SeveralQueuesShareOneWakerWithoutLosingItems) {
  auto [atx, arx] = rt::make_queue<int>();
  auto [btx, brx] = rt::make_queue<int>();
  rt::ScaledClock clock(1);
  std::thread producer([a = atx, b = btx] {
    for (int i = 0; i < 2000; ++i) {
      a.send(i);
      b.send(i);
    }
  });
  atx.reset();
  btx.reset();
  int from_a = 0, from_b = 0;
  run([&]() -> rt::Task<void> {
    auto waker = rt::make_waker(co_await asio::this_coro::executor);
    // Items may already be queued before the wakers are attached. The loop polls first and waits
    // only after an empty poll, so those are found without a notification.
    arx.attach(waker);
    brx.attach(waker);
    rt::FairPoller poller(42);
    while (!(arx.finished() && brx.finished())) {
      int hit = poller.poll({[&] { return arx.try_recv() ? (++from_a, true) : false; },
                             [&] { return brx.try_recv() ? (++from_b, true) : false; }});
      // A send between the empty poll and this wait leaves its notification in the waker, so the
      // wait ends at once.
      if (hit < 0) co_await waker->wait_until(clock, clock.now() + 1s);
    }
  });
  producer.join();
  EXPECT_EQ(from_a, 2000);
  EXPECT_EQ(from_b, 2000);
}

TEST(FairPoller, StartsAtEverySourceInTurn) {
  rt::FairPoller poller(1);
  std::vector<int> hits(3, 0);
  for (int i = 0; i < 3000; ++i) {
    int idx = poller.poll({[] { return true; }, [] { return true; }, [] { return true; }});
    ++hits[idx];
  }
  // An even spread gives each source 1000 of the 3000 polls; 800 leaves room for an uneven one. A
  // poller that began at the first source each time would give 3000, 0, 0.
  for (int h : hits) EXPECT_GT(h, 800);
  EXPECT_EQ(poller.poll({[] { return false; }}), -1);
}

TEST(Reply, AnswersOnceAndReadsNulloptWhenDropped) {
  run([]() -> rt::Task<void> {
    auto [reply, wait] = rt::make_reply<std::string>();
    EXPECT_TRUE(reply.send("ok"));
    EXPECT_FALSE(reply.send("again"));
    EXPECT_EQ(co_await wait.get(), "ok");

    // The reply end is moved into a block-local object and destroyed there unanswered; the waiting
    // end must then read nullopt instead of waiting on.
    auto [dropped, wait2] = rt::make_reply<int>();
    { auto gone = std::move(dropped); }
    EXPECT_EQ(co_await wait2.get(), std::nullopt);
  });
}

TEST(BlockingPool, FailuresComeBackAsOneExpectedAndAnEscapedExceptionIsLogged) {
  using Own = std::expected<int, std::string>;
  static_assert(std::is_same_v<decltype(rt::run_blocking(std::declval<rt::BlockingPool&>(), [] { return Own{}; })),
                               rt::Task<Own>>);  // the call's own expected, not one inside another
  rt::BlockingPool pool(1);
  vxr::test::clear_log();
  run([&]() -> rt::Task<void> {
    auto own = [] { return Own(std::unexpected("no such file")); };
    auto refused = co_await rt::run_blocking(pool, std::move(own));
    EXPECT_EQ(refused, Own(std::unexpected("no such file")));
    // An error the callable returns itself is an ordinary result and is not logged; only the two
    // exceptions below leave a log line.
    EXPECT_FALSE(vxr::test::logged_containing("wyjatek"));

    auto throwing = []() -> int { throw std::runtime_error("broken invariant"); };
    auto thrown = co_await rt::run_blocking(pool, std::move(throwing));
    // The extra parentheses keep the comma between the template arguments from splitting the
    // macro's arguments.
    EXPECT_EQ(thrown, (std::expected<int, std::string>(std::unexpected("broken invariant"))));
    auto throwing_void = [] { throw std::runtime_error("also broken"); };
    auto thrown_void = co_await rt::run_blocking(pool, std::move(throwing_void));
    EXPECT_EQ(thrown_void, (std::expected<void, std::string>(std::unexpected("also broken"))));
  });
  pool.join();
  EXPECT_TRUE(vxr::test::logged("praca blokujaca: wyjatek: broken invariant"));
  EXPECT_TRUE(vxr::test::logged("praca blokujaca: wyjatek: also broken"));
}

TEST(BlockingPool, RunsOnAPoolThreadAndResumesOnTheCaller) {
  rt::BlockingPool pool(2);
  run([&]() -> rt::Task<void> {
    auto caller = std::this_thread::get_id();
    auto worker = co_await rt::run_blocking(pool, [] { return std::this_thread::get_id(); });
    EXPECT_TRUE(worker.has_value());
    // A failed call falls back to the caller's id, so it fails this check too.
    EXPECT_NE(worker.value_or(caller), caller);
    EXPECT_EQ(std::this_thread::get_id(), caller);
    auto nothing = co_await rt::run_blocking(pool, [] {});
    EXPECT_TRUE(nothing.has_value());
  });
  pool.join();
}

TEST(Clock, ScaledClockRunsFasterForMonotonicAndWallTime) {
  rt::ScaledClock clock(200);
  auto t0 = clock.now();
  auto w0 = clock.unix_millis();
  run([&]() -> rt::Task<void> { co_await rt::sleep_for(clock, 20s); });
  EXPECT_GE(clock.now() - t0, 20s);
  EXPECT_GE(clock.unix_millis() - w0, 20'000);
  // A start 5 s ahead of now gives zero, not a negative time.
  EXPECT_EQ(rt::elapsed_secs(clock.now() + 5s, clock.now()), 0.0);
}

TEST(Clock, ManualClockSleepersWakeWhenAdvanced) {
  rt::ManualClock clock;
  std::atomic<bool> woke{false};
  // Its own context, because it runs on a second thread while this one moves the clock.
  asio::io_context io;
  // The deadline is fixed before the sleeper runs: it may start only after
  // the clock has moved, as it does when the machine is busy.
  const auto deadline = clock.now() + 300s;
  asio::co_spawn(io, [&]() -> rt::Task<void> {
    co_await rt::sleep_until(clock, deadline);
    woke = true;
  }, asio::detached);
  std::thread runner([&] { io.run(); });
  // Gives the sleeper time to reach its wait; the checks hold as well if it starts later.
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(woke);
  clock.advance(300s);
  runner.join();
  EXPECT_TRUE(woke);
}

TEST(StopCell, WakesAttachedWaiters) {
  auto stop = std::make_shared<rt::StopCell>();
  rt::ScaledClock clock(1);
  run([&]() -> rt::Task<void> {
    auto waker = rt::make_waker(co_await asio::this_coro::executor);
    stop->attach(waker);
    std::thread setter([stop] {
      std::this_thread::sleep_for(10ms);
      stop->set();
    });
    // True means the notification arrived; reaching the 30 s deadline would give false.
    EXPECT_TRUE(co_await waker->wait_until(clock, clock.now() + 30s));
    EXPECT_TRUE(stop->is_set());
    setter.join();
  });
}

TEST(Spawn, JoinCompletesAfterTheTaskEvenWhenItThrows) {
  asio::io_context io;
  auto join = rt::spawn(io.get_executor(), []() -> rt::Task<void> {
    throw std::runtime_error("boom");
    // Not reached, but it makes the lambda a coroutine. Without it the exception would be thrown
    // by the call itself, before spawn() gets a task.
    co_return;
  }(), "test");
  bool joined = false;
  asio::co_spawn(io, [&]() -> rt::Task<void> {
    co_await join.wait();
    joined = true;
  }, asio::detached);
  // The exception must stay inside the spawned task: if it left io.run(), the test would fail
  // here.
  io.run();
  EXPECT_TRUE(joined);
}
