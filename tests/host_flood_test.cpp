// A flood of connection requests against a real host task through the
// loopback signalling server and the real signalling client: viewers that
// ask again and again, and many viewers at once. The host keeps at most its
// cap of sessions pending, refuses the rest at once, and takes new requests
// again as its pending ones go. Sessions are counted, not timed (the cost
// in memory and threads of a real host is bench/host_flood_bench's).
#include "host/host.h"
#include "host/state.h"

#include "eventually.h"
#include "memory_platform.h"
#include "signal_server.h"
#include "ws_test_client.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace host = vxr::core::host;
namespace rt = vxr::core::runtime;
namespace session = vxr::core::session;
namespace asio = boost::asio;
using vxr::test::eventually;
using vxr::test::SignalServer;
using vxr::test::WsTestClient;
using json = nlohmann::json;
using namespace std::chrono_literals;

namespace {

// Sessions as the host starts them: each one lives until its Close, as a
// real session does, and is counted while it lives.
struct Sessions {
  std::mutex mutex;
  std::set<std::string> live;
  size_t started = 0;
  size_t peak = 0;

  size_t live_count() {
    std::lock_guard lock(mutex);
    return live.size();
  }
  size_t started_count() {
    std::lock_guard lock(mutex);
    return started;
  }
};

rt::Task<void> counted_session(std::shared_ptr<Sessions> s, std::string id,
                               session::CmdReceiver rx, session::NoteSender notes) {
  while (auto c = co_await rx.recv()) {
    if (std::holds_alternative<session::cmd::Close>(*c)) break;
  }
  {
    std::lock_guard lock(s->mutex);
    s->live.erase(id);
  }
  notes.send(session::note::Ended{id});
}

class HostFlood : public testing::Test {
 protected:
  void SetUp() override {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
    server_ = SignalServer::start();
    auto [tx, rx] = rt::make_queue<host::HostEvent>();
    events_ = std::move(rx);
    host::HostHooks hooks;
    hooks.clock = clock_;
    hooks.make_platform = [] { return std::make_shared<vxr::test::MemoryPlatform>(); };
    hooks.check_desktop = [] { return std::optional<std::string>(); };
    hooks.spawn_session = [s = sessions_, ex = io_.get_executor()](session::SessionParams p) {
      auto [ctx, crx] = rt::make_queue<session::SessionCmd>();
      {
        std::lock_guard lock(s->mutex);
        s->live.insert(p.session);
        ++s->started;
        s->peak = std::max(s->peak, s->live.size());
      }
      rt::spawn(ex, counted_session(s, p.session, std::move(crx), p.note_tx), "counted-session");
      return ctx;
    };
    host::HostConfig config;
    config.signal_url = server_->url() + "/ws";
    config.device_key = "host-key";
    config.name = "Desk";
    handle_ = host::start_host(io_.get_executor(), config, std::move(tx), hooks);
    ASSERT_TRUE(eventually([&] {
      while (auto e = events_.try_recv()) {
        if (auto* r = std::get_if<host::event::Registered>(&*e)) host_id_ = r->id;
      }
      return !host_id_.empty();
    })) << "the host did not register";
  }

  void TearDown() override {
    viewers_.clear();
    handle_.send(host::cmd::Shutdown{});
    // The shutdown's own pauses run on the test's clock.
    EXPECT_TRUE(eventually([&] {
      clock_->advance(100ms);
      while (events_.try_recv()) {
      }
      return events_.finished();
    })) << "the host did not end";
    handle_ = {};
    work_.reset();
    for (auto& t : threads_) t.join();
  }

  // A viewer registered on the server under `id`.
  WsTestClient& viewer(const std::string& id) {
    auto& v = viewers_[id];
    if (!v) {
      v = WsTestClient::connect(server_->url() + "/ws");
      v->send(json{{"t", "register_viewer"}, {"v", 1}, {"id", id}, {"key", "k"}, {"name", "V" + id},
                   {"app", "1"}, {"os", "web"}}
                  .dump());
      EXPECT_TRUE(v->recv_type("registered_viewer"));
    }
    return *v;
  }

  // Asks for the host `n` times from viewer `id`; the sessions the server gave.
  std::vector<std::string> ask(const std::string& id, int n) {
    auto& v = viewer(id);
    const std::string connect = json{{"t", "connect"}, {"target", host_id_}}.dump();
    for (int i = 0; i < n; ++i) v.send(connect);
    std::vector<std::string> out;
    while (out.size() < static_cast<size_t>(n)) {
      auto got = v.recv();
      if (!got) break;
      heard(id, *got);
      auto m = json::parse(*got);
      if (m.value("t", "") == "connecting") out.push_back(m.at("session").get<std::string>());
    }
    EXPECT_EQ(out.size(), static_cast<size_t>(n)) << "the server did not answer every connect";
    return out;
  }

  // The byes viewer `id` has heard, by reason, once `n` have come.
  std::map<std::string, size_t> byes_heard(const std::string& id, size_t n) {
    auto& v = viewer(id);
    while (total(viewer_byes_[id]) < n) {
      auto got = v.recv();
      if (!got) break;
      heard(id, *got);
    }
    return viewer_byes_[id];
  }
  void heard(const std::string& id, const std::string& text) {
    auto m = json::parse(text);
    if (m.value("t", "") == "bye") ++viewer_byes_[id][m.value("reason", "")];
  }
  static size_t total(const std::map<std::string, size_t>& m) {
    size_t n = 0;
    for (const auto& [k, v] : m) n += v;
    return n;
  }

  // The byes the host sent to the server so far, session -> reason.
  std::map<std::string, std::string> byes() {
    std::map<std::string, std::string> out;
    const auto conn = server_->host_connection(host_id_);
    if (!conn) return out;
    for (const auto& text : server_->texts(*conn)) {
      auto m = json::parse(text, nullptr, false);
      if (m.is_object() && m.value("t", "") == "bye") out[m.value("session", "")] = m.value("reason", "");
    }
    return out;
  }

  // Waits until the host has answered `n` requests with a bye in all.
  bool refused(size_t n) {
    return eventually([&] { return byes().size() >= n; }, 20s) && byes().size() == n;
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  std::vector<std::thread> threads_;
  std::unique_ptr<SignalServer> server_;
  std::shared_ptr<Sessions> sessions_ = std::make_shared<Sessions>();
  rt::Receiver<host::HostEvent> events_;
  host::HostHandle handle_;
  std::string host_id_;
  std::map<std::string, std::unique_ptr<WsTestClient>> viewers_;
  std::map<std::string, std::map<std::string, size_t>> viewer_byes_;
  // Time stands still: no deadline ends a pending session behind the
  // test's back, however slow the machine.
  std::shared_ptr<rt::ManualClock> clock_ = std::make_shared<rt::ManualClock>();
};

TEST_F(HostFlood, PendingSessionsStayCappedAndTheRestAreRefusedAtOnce) {
  const size_t per_viewer = host::kPendingPerViewer;
  const size_t overall = host::kPendingOverall;

  // One viewer asking 300 times: two sessions, 298 refusals, each heard by
  // the viewer as the host's "rejected".
  const auto asked = ask("700000001", 300);
  ASSERT_TRUE(refused(300 - per_viewer)) << byes().size();
  EXPECT_EQ(sessions_->started_count(), per_viewer);
  for (const auto& [s, reason] : byes()) EXPECT_EQ(reason, "rejected") << s;
  EXPECT_EQ(byes_heard("700000001", 300 - per_viewer),
            (std::map<std::string, size_t>{{"rejected", 300 - per_viewer}}));

  // 60 viewers asking 5 times each: the host fills up to its overall cap.
  for (int v = 0; v < 60; ++v) ask(fmt::format("7100000{:02}", v), 5);
  ASSERT_TRUE(refused(300 - per_viewer + 300 - (overall - per_viewer))) << byes().size();
  EXPECT_EQ(sessions_->started_count(), overall);
  EXPECT_EQ(sessions_->live_count(), overall);

  // The viewers of the pending sessions leave: their places are free again,
  // and the next flood gets exactly as many as the first.
  {
    std::set<std::string> pending;
    for (const auto& id : asked) {
      if (!byes().contains(id)) pending.insert(id);
    }
    EXPECT_EQ(pending.size(), per_viewer);
  }
  for (auto& [id, v] : viewers_) v->close();
  viewers_.clear();
  ASSERT_TRUE(eventually([&] { return sessions_->live_count() == 0; }, 20s))
      << "sessions left: " << sessions_->live_count();
  const size_t before = byes().size();
  for (int v = 0; v < 60; ++v) ask(fmt::format("7200000{:02}", v), 5);
  ASSERT_TRUE(refused(before + 300 - overall)) << byes().size();
  EXPECT_EQ(sessions_->started_count(), 2 * overall);
  EXPECT_EQ(sessions_->live_count(), overall);
  EXPECT_EQ(sessions_->peak, overall) << "never more pending at once than the cap";
}

}  // namespace
