/*
 * Builds a Host on a manual clock and an in-memory platform, then drives it by direct calls. What
 * the host emits lands in queues, which events() and byes() empty without waiting. No session
 * runs: the fake spawner gives the host the sending end of a command queue and keeps the receiving
 * end, so cmds() can show what a session was told. A session must therefore have been spawned
 * before its commands are read.
 */
#include "host_harness.h"

#include "crypto.h"
#include "pake.h"

#include <gtest/gtest.h>

namespace vxr::test {

namespace rt = core::runtime;
namespace s = core::session;

HostHarness::HostHarness(bool with_spawner)
    : clock(std::make_shared<rt::ManualClock>()), platform(std::make_shared<MemoryPlatform>()) {
  // Comes before the identity is generated below; stored_hash() repeats the call because a test
  // may use it without a harness.
  crypto::init();
  auto [etx, erx] = rt::make_queue<core::host::HostEvent>();
  auto [stx, srx] = rt::make_queue<core::proto::SignalOut>();
  auto [ntx, nrx] = rt::make_queue<s::SessionNote>();
  events_rx_ = std::move(erx);
  signal_rx_ = std::move(srx);
  notes_rx_ = std::move(nrx);
  s::Spawner spawner;
  if (with_spawner) spawner = fake_spawner();
  auto identity = std::make_shared<const crypto::identity::HostIdentity>(
      crypto::identity::HostIdentity::generate());
  host = std::make_unique<core::host::Host>(core::host::Host::Setup{io.get_executor(),
                                                                    clock,
                                                                    platform,
                                                                    identity,
                                                                    spawner,
                                                                    {"stun:stun.example:3478"},
                                                                    std::move(etx),
                                                                    std::move(stx),
                                                                    std::move(ntx),
                                                                    false,
                                                                    {}});
}

core::session::Spawner HostHarness::fake_spawner() {
  // The function holds a bare pointer to the harness, so it must not be called once the harness is
  // gone.
  return [this](s::SessionParams p) {
    auto [tx, rx] = rt::make_queue<s::SessionCmd>();
    // Copied out first: p is moved into the record below, and an id still referring into p could
    // be empty by the time the map stores it.
    auto id = p.session;
    // Spawning an id again replaces its record, so the earlier receiver and commands are lost.
    sessions_.insert_or_assign(id, FakeSession{std::move(p), std::move(rx), {}});
    return tx;
  };
}

void HostHarness::incoming(const std::string& session, const std::string& from_id,
                           const std::string& extra) {
  // Nothing is escaped, so ids must be plain text and `extra` must be bare members without a
  // leading comma. Session s1 from 42 gives from_name "Viewer 42".
  std::string text = R"({"t":"incoming","session":")" + session + R"(","from_id":")" + from_id +
                     R"(","from_name":"Viewer )" + from_id + "\"";
  if (!extra.empty()) text += "," + extra;
  text += "}";
  auto in = core::proto::SignalIn::parse(text);
  ASSERT_TRUE(in) << text;
  auto* incoming = std::get_if<core::proto::SignalIn::Incoming>(&in->body);
  ASSERT_TRUE(incoming);
  host->on_signal(core::signal::SignalEvent{std::move(*incoming)});
}

void HostHarness::hello(const std::string& session, std::optional<std::string> key, bool pake) {
  // The two fixed strings are the same for each session, so tests vary only the id, the key and
  // the pake flag.
  host->on_note(s::note::Hello{session, "sha-256 AA", "sha-256 BB", std::move(key), pake});
}

void HostHarness::connect(const std::string& session, const std::string& from_id,
                          std::optional<std::string> key, const std::string& extra) {
  incoming(session, from_id, extra);
  hello(session, std::move(key));
}

std::vector<core::host::HostEvent> HostHarness::events() {
  std::vector<core::host::HostEvent> out;
  while (auto e = events_rx_.try_recv()) out.push_back(std::move(*e));
  return out;
}

// Signals other than byes are taken off the queue too and dropped. A bye for s1 with reason "busy"
// reads "s1:busy".
std::vector<std::string> HostHarness::byes() {
  std::vector<std::string> out;
  while (auto m = signal_rx_.try_recv()) {
    if (auto* b = std::get_if<core::proto::SignalOut::Bye>(&m->body)) {
      out.push_back(b->session + ":" + b->reason);
    }
  }
  return out;
}

// Adds new commands to the session's record and returns the whole record, so earlier ones stay
// until the caller clears them. An id that was not spawned makes at() throw.
std::vector<s::SessionCmd>& HostHarness::cmds(const std::string& session) {
  auto& fake = sessions_.at(session);
  while (auto c = fake.rx.try_recv()) fake.cmds.push_back(std::move(*c));
  return fake.cmds;
}

std::optional<core::json::Value> HostHarness::pake_offer(const std::string& session) {
  if (!spawned(session)) return std::nullopt;
  auto offers = of<s::cmd::PakeOffer>(cmds(session));
  if (offers.empty()) return std::nullopt;
  // With several offers recorded, the latest one counts.
  return offers.back().offer;
}

const std::string& stored_hash() {
  static const std::string phc = [] {
    crypto::init();
    return crypto::pake::hash_password("sekret").value();
  }();
  return phc;
}

}  // namespace vxr::test
