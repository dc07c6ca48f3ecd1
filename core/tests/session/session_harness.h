// The session engine's test fixture: one session over the scripted WebRTC
// stack and the in-memory platform (or one shared with another harness), with
// fake encoders, pauses on an injectable clock, and readers of the signals,
// notes and control-channel messages the session produced.
#pragma once

#include "session/engine.h"

#include "eventually.h"
#include "fake_encoder.h"
#include "identity.h"
#include "memory_platform.h"
#include "scripted_webrtc.h"
#include "temp_dir.h"

#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace vxr::test::session_harness {

namespace asio = boost::asio;
namespace rt = vxr::core::runtime;
namespace s = vxr::core::session;
namespace w = vxr::core::webrtc;
namespace id = vxr::crypto::identity;
using vxr::core::json::Value;
using vxr::test::ScriptedChannel;
using vxr::test::eventually;
using namespace std::chrono_literals;

inline const std::string kSession = "s-1";

inline std::string offer_sdp() {
  return "v=0\r\no=- 4 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n"
         "a=fingerprint:sha-256 12:34:56\r\n"
         "m=video 9 UDP/TLS/RTP/SAVPF 96 102\r\na=mid:v7\r\n"
         "a=rtpmap:96 VP8/90000\r\n"
         "a=rtpmap:102 H264/90000\r\n"
         "a=fmtp:102 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f\r\n"
         "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=mid:1\r\n";
}

// A viewer's candidate as the signalling reader hands it over: an index
// written without a sign reads as an unsigned integer.
inline Value candidate(std::string line) {
  return {{"candidate", {{"candidate", line}, {"sdpMid", "v7"}, {"sdpMLineIndex", 0u}}}};
}

struct HarnessOptions {
  std::optional<bool> sign;  // set: the viewer's key is announced
  // Shared with another harness when set (one host, two sessions).
  std::shared_ptr<vxr::test::MemoryPlatform> platform;
  std::shared_ptr<rt::Clock> clock;  // default: 10 times real time
  std::string session = kSession;

  static HarnessOptions signed_by_viewer(std::optional<bool> sign) {
    HarnessOptions o;
    o.sign = sign;
    return o;
  }
  static HarnessOptions on(std::shared_ptr<vxr::test::MemoryPlatform> platform,
                           std::string session = kSession) {
    HarnessOptions o;
    o.platform = std::move(platform);
    o.session = std::move(session);
    return o;
  }
  static HarnessOptions timed_by(std::shared_ptr<rt::Clock> clock) {
    HarnessOptions o;
    o.clock = std::move(clock);
    return o;
  }
};

class Harness {
 public:
  explicit Harness(std::optional<bool> sign = std::nullopt) : Harness(HarnessOptions::signed_by_viewer(sign)) {}
  explicit Harness(HarnessOptions o) : session_(o.session) {
    if (o.platform) platform = o.platform;
    if (o.clock) clock = o.clock;
    std::optional<bool> sign = o.sign;
    auto [stx, srx] = rt::make_queue<vxr::core::proto::SignalOut>();
    auto [ntx, nrx] = rt::make_queue<s::SessionNote>();
    signals_ = std::move(srx);
    notes_ = std::move(nrx);
    auto engine = std::make_shared<s::Engine>();
    engine->stack = stack;
    engine->executor = ex.get_executor();
    engine->pool = std::make_shared<rt::BlockingPool>(1);
    engine->clock = clock;
    engine->receive_base = receive.path();
    engine->pump.clock = clock;
    engine->pump.encoders.create = [script = script](const vxr::core::encoder::EncoderParams&, bool) {
      return vxr::core::encoder::EncoderResult(
          std::make_unique<vxr::test::FakeEncoder>("fake", script));
    };
    engine->pump.encoders.hw_allowed = [] { return false; };
    engine->pump.encoders.hardware_present = [] { return false; };
    engine_ = engine;
    s::SessionParams p;
    p.session = session_;
    p.peer = "viewer-dev";
    if (sign) p.viewer_key = viewer.public_key_text();
    p.platform = platform;
    p.services = vxr::test::MemoryPlatform::services(platform);
    p.signal_tx = stx;
    p.note_tx = ntx;
    p.identity = std::make_shared<id::HostIdentity>(host);
    params_ = std::move(p);
  }
  ~Harness() {
    cmds.send(s::cmd::Close{});
    eventually([&] { return pass_time(), stack->peer() == nullptr || closed(); }, 2000ms);
    // Tasks still asleep on a manual clock (the clipboard watcher) wake, see
    // the session closed and end.
    if (auto manual = std::dynamic_pointer_cast<rt::ManualClock>(clock)) manual->advance(10s);
    ex.join();
  }

  void start() { cmds = s::spawn(engine_, params_); }
  // What the sessions share; to be changed before start().
  s::Engine& engine() { return *engine_; }
  void signal(Value data) { cmds.send(s::cmd::Signal{std::move(data)}); }
  void offer(bool signed_offer = true) {
    Value data = {{"sdp", {{"type", "offer"}, {"sdp", offer_sdp()}}}};
    if (signed_offer) data["dtls_sig"] = viewer.sign_sdp(session_, "viewer", offer_sdp());
    signal(std::move(data));
  }
  // Offer answered and "control" open.
  std::shared_ptr<ScriptedChannel> connect() {
    start();
    offer();
    EXPECT_TRUE(eventually([&] { return !signals().empty(); }));
    auto control = std::make_shared<ScriptedChannel>("control");
    stack->peer()->open_channel(control);
    // A chat that reaches the viewer proves the loop holds the channel.
    EXPECT_TRUE(eventually([&] {
      cmds.send(s::cmd::Chat{"ping"});
      std::this_thread::sleep_for(5ms);
      return !control->sent().empty();
    }));
    // Pings still queued behind the one seen would reach the test among its
    // own messages: the commands run in order, so once a last chat is out,
    // every ping before it is too.
    cmds.send(s::cmd::Chat{"ready"});
    EXPECT_TRUE(eventually([&] {
      auto chats = messages(*control, "chat");
      return !chats.empty() && chats.back()["text"] == "ready";
    }));
    control->clear_sent();
    return control;
  }

  std::vector<Value> signals() {
    while (auto out = signals_.try_recv()) {
      auto& sig = std::get<vxr::core::proto::SignalOut::Signal>(out->body);
      EXPECT_EQ(sig.session, session_);
      seen_signals_.push_back(sig.data);
    }
    return seen_signals_;
  }
  std::vector<s::SessionNote> notes() {
    while (auto n = notes_.try_recv()) seen_notes_.push_back(std::move(*n));
    return seen_notes_;
  }
  bool closed() {
    auto j = stack->peer()->journal();
    return !j.empty() && j.back() == "close";
  }
  // The messages with tag `t` sent on `c` so far, parsed.
  static std::vector<Value> messages(const ScriptedChannel& c, const std::string& t) {
    std::vector<Value> out;
    for (auto& text : c.sent()) {
      auto v = Value::parse(text);
      if (v.value("t", std::string()) == t) out.push_back(std::move(v));
    }
    return out;
  }
  // On a manual clock, lets the end's pause pass while a wait polls.
  void pass_time() {
    if (auto manual = std::dynamic_pointer_cast<rt::ManualClock>(clock)) manual->advance(std::chrono::milliseconds(50));
  }
  // Ends the session and returns its "session_summary" (null without one).
  Value close_for_summary(const ScriptedChannel& control) {
    cmds.send(s::cmd::Close{});
    EXPECT_TRUE(eventually([&] { return pass_time(), closed(); }));
    auto summaries = messages(control, "session_summary");
    return summaries.empty() ? Value(nullptr) : summaries.back();
  }
  // What was sent on `c`, without the once-a-second "stats".
  static std::vector<std::string> untimed(const ScriptedChannel& c) {
    std::vector<std::string> out;
    for (auto& text : c.sent())
      if (Value::parse(text).value("t", std::string()) != "stats") out.push_back(text);
    return out;
  }
  static std::vector<std::string> tags(const ScriptedChannel& c) {
    std::vector<std::string> out;
    for (auto& text : untimed(c)) out.push_back(Value::parse(text).value("t", std::string("?")));
    return out;
  }

  vxr::test::TempDir receive;
  asio::thread_pool ex{2};
  std::shared_ptr<rt::Clock> clock = std::make_shared<rt::ScaledClock>(10.0);
  std::shared_ptr<vxr::test::ScriptedStack> stack = std::make_shared<vxr::test::ScriptedStack>();
  std::shared_ptr<vxr::test::MemoryPlatform> platform =
      std::make_shared<vxr::test::MemoryPlatform>();
  id::HostIdentity host = id::HostIdentity::generate();
  id::HostIdentity viewer = id::HostIdentity::generate();
  s::CmdSender cmds;
  std::shared_ptr<vxr::test::FakeScript> script = std::make_shared<vxr::test::FakeScript>();

 private:
  std::string session_;
  std::shared_ptr<s::Engine> engine_;
  s::SessionParams params_;
  rt::Receiver<vxr::core::proto::SignalOut> signals_;
  rt::Receiver<s::SessionNote> notes_;
  std::vector<Value> seen_signals_;
  std::vector<s::SessionNote> seen_notes_;
};

inline vxr::core::proto::Perm perm(bool recording = false) {
  return {.input = true, .clipboard = true, .recording = recording};
}

}  // namespace vxr::test::session_harness
