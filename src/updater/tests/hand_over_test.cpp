#include "updater/hand_over.h"

#include "eventually.h"
#include "memory_platform.h"
#include "session/commands.h"
#include "temp_dir.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <thread>

namespace vxr::app::updater {
namespace {

namespace asio = boost::asio;
namespace host = core::host;
namespace runtime = core::runtime;
using namespace std::chrono_literals;

struct Site final : HandOverSite {
  std::mutex mutex;
  std::optional<host::HostHandle> handle;
  std::vector<std::string> labels;
  std::vector<std::string> closed;
  std::filesystem::path dir;
  std::optional<host::HostHandle> host() override {
    std::lock_guard lock(mutex);
    return handle;
  }
  std::optional<host::HostHandle> take_host() override {
    std::lock_guard lock(mutex);
    auto h = std::move(handle);
    handle.reset();
    return h;
  }
  void close_all_but_main() override {
    for (const auto& l : labels)
      if (l != "main") closed.push_back(l);
  }
  std::filesystem::path data_dir() override { return dir; }
};

class HandOver : public ::testing::Test {
 protected:
  HandOver() : work_(io_.get_executor()) { thread_ = std::thread([this] { io_.run(); }); }
  ~HandOver() override {
    work_.reset();
    io_.stop();
    thread_.join();
  }

  // A real host task: memory platform, sessions that only record, and a
  // signalling side that has already ended.
  host::HostHandle start_real_host() {
    auto [tx, rx] = runtime::make_queue<host::HostEvent>();
    events_ = std::move(rx);
    host::HostHooks hooks;
    hooks.clock = manual_;
    auto platform = std::make_shared<test::MemoryPlatform>();
    hooks.make_platform = [platform] { return platform; };
    hooks.spawn_session = [](core::session::SessionParams) {
      auto [ctx, crx] = runtime::make_queue<core::session::SessionCmd>();
      return ctx;
    };
    hooks.spawn_signal = [](runtime::Executor, core::signal::SignalConfig, runtime::Receiver<core::proto::SignalOut>,
                            runtime::Sender<core::signal::SignalEvent>, runtime::StopCellPtr) { return runtime::Join{}; };
    host::HostConfig config{"wss://signal.example/ws", "123456789", "dev-key", "Desk", std::nullopt, std::nullopt, false};
    return host::start_host(io_.get_executor(), config, std::move(tx), hooks);
  }

  std::future<void> start(std::shared_ptr<Site> site) {
    auto abandoned = std::make_shared<std::atomic<bool>>(false);
    return asio::co_spawn(io_, prepare_for_update(site, manual_, abandoned), asio::use_future);
  }
  // A hand-over on a clock that does not move: it ends only by what it
  // does not wait for.
  bool ends_without_waiting(std::shared_ptr<Site> site) {
    return start(std::move(site)).wait_for(10s) == std::future_status::ready;
  }

  // The host's shutdown waits out its own pauses on the clock: it is moved
  // on while the test waits (nothing else runs on it by then).
  bool host_ended() {
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < until) {
      while (events_.try_recv()) {
      }
      if (events_.finished()) return true;
      manual_->advance(10ms);
      std::this_thread::sleep_for(1ms);
    }
    return false;
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
  // Every hand-over and host here runs on a clock that moves only when a test
  // moves it: the host's answer or the end of its queue lets a hand-over go
  // on, its 1.5 s limit runs out only where a test says so.
  std::shared_ptr<runtime::ManualClock> manual_ = std::make_shared<runtime::ManualClock>();
  runtime::Receiver<host::HostEvent> events_;
  test::TempDir tmp_;
};

TEST_F(HandOver, RealHostHandsOverAndEndsAndOnlyMainStays) {
  auto site = std::make_shared<Site>();
  site->dir = tmp_.path();
  site->handle = start_real_host();
  site->labels = {"viewer-123456789-7", "main", "accept-S1", "main2", "Main"};
  const auto begin = manual_->now();
  auto done = start(site);
  // The host has written the grace file and lets the sessions' byes go out
  // after their end pause before it answers; the hand-over waits for that.
  ASSERT_TRUE(test::waits_until(*manual_, begin + core::session::kEndPause));
  EXPECT_TRUE(std::filesystem::exists(tmp_ / "update-grace.json"));
  EXPECT_EQ(done.wait_for(0s), std::future_status::timeout);
  EXPECT_TRUE(site->closed.empty());
  // The answer, not the limit, lets it go on: the clock stops short of it.
  manual_->advance(kHostAckLimit - 1ms);
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(site->closed, (std::vector<std::string>{"viewer-123456789-7", "accept-S1", "main2", "Main"}));
  EXPECT_FALSE(site->host());
  EXPECT_TRUE(std::filesystem::exists(tmp_ / "update-grace.json"));
  EXPECT_TRUE(host_ended());
}

TEST_F(HandOver, WithoutHostOnlyClosesWindows) {
  auto site = std::make_shared<Site>();
  site->dir = tmp_.path();
  site->labels = {"main", "viewer-x-1"};
  ASSERT_TRUE(ends_without_waiting(site));
  EXPECT_EQ(site->closed, std::vector<std::string>{"viewer-x-1"});
  EXPECT_FALSE(std::filesystem::exists(tmp_ / "update-grace.json"));
}

TEST_F(HandOver, SilentHostIsShutDownAfterTheAckLimit) {
  auto site = std::make_shared<Site>();
  site->dir = tmp_.path();
  auto [tx, rx] = runtime::make_queue<host::HostCmd>();
  site->handle = host::HostHandle(tx);
  const auto limit = manual_->now() + kHostAckLimit;
  auto done = start(site);
  // Waiting for the answer up to the limit, and not a moment longer.
  ASSERT_TRUE(test::waits_until(*manual_, limit));
  manual_->advance(kHostAckLimit - 1ms);
  ASSERT_TRUE(test::waits_until(*manual_, limit));
  EXPECT_EQ(done.wait_for(0s), std::future_status::timeout);
  manual_->advance(1ms);
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  auto first = rx.try_recv();
  ASSERT_TRUE(first);
  ASSERT_TRUE(std::holds_alternative<host::cmd::PrepareUpdate>(*first));
  EXPECT_EQ(std::get<host::cmd::PrepareUpdate>(*first).path, tmp_ / "update-grace.json");
  auto second = rx.try_recv();
  ASSERT_TRUE(second);
  EXPECT_TRUE(std::holds_alternative<host::cmd::Shutdown>(*second));
  EXPECT_FALSE(site->host());
}

TEST_F(HandOver, EndedHostIsNotWaitedFor) {
  auto site = std::make_shared<Site>();
  site->dir = tmp_.path();
  {
    auto [tx, rx] = runtime::make_queue<host::HostCmd>();
    site->handle = host::HostHandle(tx);
  }  // the host task's end of the queue is gone
  ASSERT_TRUE(ends_without_waiting(site));
  EXPECT_FALSE(site->host());
}

}  // namespace
}  // namespace vxr::app::updater
