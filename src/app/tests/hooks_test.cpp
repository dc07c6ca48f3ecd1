#include "app/hooks.h"

#include "app/state.h"
#include "app/tests/fake_ports.h"
#include "eventually.h"
#include "log_capture.h"
#include "runtime/clock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

namespace vxr::app {
namespace {

using namespace std::chrono_literals;

TEST(EnvU64, Table) {
  struct Case {
    std::string text;
    std::optional<uint64_t> value;
  } cases[] = {
      {"3", 3},   {"+3", 3},  {"0", 0},   {"007", 7},
      {"18446744073709551615", UINT64_MAX}, {"18446744073709551616", std::nullopt},
      {"", std::nullopt}, {"+", std::nullopt}, {"-1", std::nullopt}, {"3 ", std::nullopt},
      {" 3", std::nullopt}, {"3a", std::nullopt}, {"++3", std::nullopt}, {"1e3", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("'" + c.text + "'");
    EXPECT_EQ(parse_u64(c.text), c.value);
    ::setenv("VXR_TEST_U64", c.text.c_str(), 1);
    EXPECT_EQ(env_u64("VXR_TEST_U64"), c.value);
  }
  ::unsetenv("VXR_TEST_U64");
  EXPECT_EQ(env_u64("VXR_TEST_U64"), std::nullopt);
}

TEST(DemoConnect, SplitsAtTheFirstColon) {
  using R = std::pair<std::string, std::optional<std::string>>;
  EXPECT_EQ(split_demo_connect("123456789:pw:x"), R("123456789", "pw:x"));
  EXPECT_EQ(split_demo_connect("123456789:"), R("123456789", ""));
  EXPECT_EQ(split_demo_connect("ala@qv"), R("ala@qv", std::nullopt));
}

class HooksTest : public testing::Test {
 protected:
  HooksTest() {
    thread_ = std::thread([this] { io_.run(); });
  }
  ~HooksTest() override {
    work_.reset();
    io_.stop();
    thread_.join();
    for (auto v : {"VXR_DEMO_CONNECT_TIMES", "VXR_DEMO_REOPEN_AFTER", "VXR_DEMO_END_AFTER"}) ::unsetenv(v);
  }
  // Runs what the tasks asked of the GUI thread so far.
  size_t run_main() { return main_->run(); }
  // True once the GUI thread has been asked for `n` jobs (not yet run).
  bool posted(size_t n) {
    return test::eventually([&] { return main_->pending() >= n; });
  }
  // Moves the clock on by `d` from the start and waits until the task has
  // seen it and waits for `deadline` (from the start) again: all that was
  // due by then is done.
  bool advance_to(std::chrono::milliseconds d, std::chrono::milliseconds deadline) {
    clock_->advance(start_ + d - clock_->now());
    return test::waits_until(*clock_, start_ + deadline);
  }

  std::shared_ptr<core::runtime::ManualClock> clock_ = std::make_shared<core::runtime::ManualClock>();
  const core::runtime::Clock::time_point start_ = clock_->now();
  core::asio::io_context io_;
  core::asio::executor_work_guard<core::asio::io_context::executor_type> work_{io_.get_executor()};
  std::thread thread_;
  std::shared_ptr<test::FakeWindows> windows_ = std::make_shared<test::FakeWindows>();
  std::shared_ptr<test::HeldMainLoop> main_ = std::make_shared<test::HeldMainLoop>();
  std::shared_ptr<test::RecordedViewers> viewers_ = std::make_shared<test::RecordedViewers>();
  AppHandle app_ = std::make_shared<App>(ports());

  AppPorts ports() {
    auto p = test::fake_ports(io_.get_executor(), nullptr, windows_);
    p.clock = clock_;
    p.main = main_;
    p.viewers = viewers_;
    return p;
  }
  // The same ports and state as a test instance.
  AppHandle test_app(std::shared_ptr<AppState> state) {
    auto p = ports();
    p.test_instance = true;
    p.state = std::move(state);
    return std::make_shared<App>(std::move(p));
  }
};

TEST_F(HooksTest, ConnectOpensAfterFourSecondsAsManyTimesAsAsked) {
  ::setenv("VXR_DEMO_CONNECT_TIMES", "+3", 1);
  core::runtime::spawn(io_.get_executor(), demo_connect_task(app_, "123456789", "pw"), "t");
  ASSERT_TRUE(test::waits_until(*clock_, start_ + 4s));
  ASSERT_TRUE(advance_to(3900ms, 4s));
  EXPECT_EQ(run_main(), 0u);
  clock_->advance(200ms);
  ASSERT_TRUE(posted(3));
  EXPECT_EQ(run_main(), 3u);
  EXPECT_EQ(viewers_->opened(), (std::vector<std::string>(3, "123456789|pw")));
}

TEST_F(HooksTest, ZeroOpeningsThenOneReopening) {
  ::setenv("VXR_DEMO_CONNECT_TIMES", "0", 1);
  ::setenv("VXR_DEMO_REOPEN_AFTER", "10", 1);
  core::runtime::spawn(io_.get_executor(), demo_connect_task(app_, "ala@qv", std::nullopt), "t");
  ASSERT_TRUE(test::waits_until(*clock_, start_ + 4s));
  // No opening at 4.1 s; the reopening falls due 10 s after that.
  ASSERT_TRUE(advance_to(4100ms, 14100ms));
  EXPECT_EQ(run_main(), 0u);
  ASSERT_TRUE(advance_to(13900ms, 14100ms));
  EXPECT_EQ(run_main(), 0u);
  clock_->advance(300ms);
  ASSERT_TRUE(posted(1));
  EXPECT_EQ(run_main(), 1u);
  EXPECT_EQ(viewers_->opened(), (std::vector<std::string>{"ala@qv|<none>"}));
}

TEST_F(HooksTest, InvalidTimesCountsAsOne) {
  ::setenv("VXR_DEMO_CONNECT_TIMES", "3 ", 1);
  core::runtime::spawn(io_.get_executor(), demo_connect_task(app_, "1", std::nullopt), "t");
  ASSERT_TRUE(test::waits_until(*clock_, start_ + 4s));
  clock_->advance(4100ms);
  ASSERT_TRUE(posted(1));
  EXPECT_EQ(run_main(), 1u);
}

TEST_F(HooksTest, EndHookArmsOnceAndOnlyInATestInstance) {
  auto [tx, rx] = core::runtime::make_queue<core::host::HostCmd>();
  app_->state->host.set(core::host::HostHandle(tx));
  ::setenv("VXR_DEMO_END_AFTER", "30", 1);
  demo_end_hook(app_, "s1");  // not a test instance
  EXPECT_FALSE(app_->demo_end_armed());

  app_ = test_app(app_->state);
  demo_end_hook(app_, "s1");
  demo_end_hook(app_, "s2");
  ASSERT_TRUE(test::waits_until(*clock_, start_ + 30s));
  ASSERT_TRUE(advance_to(29900ms, 30s));
  EXPECT_FALSE(rx.try_recv());
  clock_->advance(200ms);
  std::optional<core::host::HostCmd> cmd;
  ASSERT_TRUE(test::eventually([&] { return (cmd = rx.try_recv()).has_value(); }));
  ASSERT_TRUE(std::holds_alternative<core::host::cmd::End>(*cmd));
  EXPECT_EQ(std::get<core::host::cmd::End>(*cmd).session, "s1");
  EXPECT_FALSE(rx.try_recv());
  EXPECT_TRUE(test::logged("TEST: kończę sesję s1 (VXR_DEMO_END_AFTER)"));
}

TEST_F(HooksTest, EndHookIgnoresAnOverflowingValue) {
  app_ = test_app(app_->state);
  ::setenv("VXR_DEMO_END_AFTER", "18446744073709551616", 1);
  demo_end_hook(app_, "s1");
  EXPECT_FALSE(app_->demo_end_armed());
}

}  // namespace
}  // namespace vxr::app
