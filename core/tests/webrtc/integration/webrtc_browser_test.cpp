// The WebRTC adapter against a real viewer: headless chromium (driven by
// tests/viewer/driver.mjs) offers, the adapter answers, H.264 from OpenH264
// flows, both data channels carry text and binary both ways, a picture-loss
// request reaches the host and statistics arrive. Browser and host share a
// loopback-only network namespace; signalling is relayed by the test itself.
#include "browser_viewer.h"
#include "h264_test_encoder.h"
#include "log_capture.h"
#include "webrtc/webrtc.h"
#include "webrtc/codec.h"
#include "webrtc/sdp_edit.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <condition_variable>
#include <thread>

namespace wr = vxr::core::webrtc;
namespace rt = vxr::core::runtime;
namespace asio = boost::asio;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

// Enters the namespace before any thread exists (GoogleTest runs global
// environments first).
class LoopbackNetns : public testing::Environment {
 public:
  void SetUp() override {
    if (auto r = vxr::test::enter_loopback_netns(); !r) error = r.error();
  }
  std::string error;
};
LoopbackNetns* const kNetns = static_cast<LoopbackNetns*>(testing::AddGlobalTestEnvironment(new LoopbackNetns));

class Recorder final : public wr::PeerObserver {
 public:
  explicit Recorder(vxr::test::BrowserViewer& viewer) : viewer_(viewer) {}

  void on_data_channel(std::shared_ptr<wr::DataChannel> channel) override {
    std::lock_guard lock(mutex_);
    channels_.push_back(std::move(channel));
    cv_.notify_all();
  }
  void on_ice_candidate(wr::IceCandidate c) override {
    ++local_candidates;
    viewer_.signal({{"candidate", {{"candidate", c.candidate}, {"sdpMid", "0"}, {"sdpMLineIndex", 0}}}});
  }
  void on_connection_state(wr::ConnectionState s) override {
    std::lock_guard lock(mutex_);
    states_.push_back(s);
    cv_.notify_all();
  }
  void on_keyframe_request() override { ++keyframe_requests; }

  std::shared_ptr<wr::DataChannel> channel(const std::string& label, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    std::shared_ptr<wr::DataChannel> found;
    cv_.wait_for(lock, timeout, [&] {
      for (auto& c : channels_)
        if (c->label() == label) found = c;
      return found != nullptr;
    });
    return found;
  }
  bool saw_state(wr::ConnectionState s, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return std::find(states_.begin(), states_.end(), s) != states_.end(); });
  }

  std::atomic<int> keyframe_requests{0};
  std::atomic<int> local_candidates{0};

 private:
  vxr::test::BrowserViewer& viewer_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::shared_ptr<wr::DataChannel>> channels_;
  std::vector<wr::ConnectionState> states_;
};

// The next event of a channel's queue, polled from the test thread.
std::optional<wr::ChannelEvent> next_event(rt::Receiver<wr::ChannelEvent>& rx, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (auto ev = rx.try_recv()) return ev;
    std::this_thread::sleep_for(5ms);
  }
  return std::nullopt;
}

class WebrtcBrowser : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!kNetns->error.empty()) return;
    auto stack = wr::Stack::create();
    ASSERT_TRUE(stack) << stack.error().text;
    stack_ = *stack;
    auto viewer = vxr::test::BrowserViewer::launch();
    ASSERT_TRUE(viewer) << viewer.error();
    viewer_ = std::move(*viewer);
  }
  static void TearDownTestSuite() {
    viewer_.reset();
    stack_.reset();
  }

  template <class F>
  auto on_io(F make) {
    return asio::co_spawn(strand_, make(), asio::use_future).get();
  }

  void SetUp() override {
    if (!kNetns->error.empty()) GTEST_SKIP() << "needs a private network namespace: " << kNetns->error;
    ASSERT_TRUE(viewer_ && stack_);
    auto reloaded = viewer_->reload();
    ASSERT_TRUE(reloaded) << reloaded.error();
    ASSERT_TRUE(viewer_->wait_for("window.vxr && document.readyState === 'complete'", 10s));
    io_thread_ = std::thread([this] { io_.run(); });
  }
  void TearDown() override {
    stop_pump();
    stop_relay_ = true;
    if (relay_.joinable()) relay_.join();
    if (peer_) on_io([p = peer_]() -> rt::Task<int> { p->close(); co_return 0; });
    peer_.reset();
    work_.reset();
    io_.stop();
    if (io_thread_.joinable()) io_thread_.join();
  }

  // Starts the page's offer, builds the peer and answers; returns the answer text.
  std::string connect(const std::string& start = "vxr.start()", std::shared_ptr<const rt::Clock> clock = nullptr) {
    EXPECT_TRUE(viewer_->eval(start));
    std::string offer;
    std::vector<json> early;
    for (int i = 0; i < 50 && offer.empty(); ++i) {
      auto s = viewer_->next_signal(10s);
      if (!s) break;
      if (s->contains("sdp")) offer = (*s)["sdp"]["sdp"].get<std::string>();
      else early.push_back(*s);
    }
    EXPECT_FALSE(offer.empty()) << "no offer from the page";
    offer_ = offer;
    auto choice = wr::choose_h264(offer).value_or(wr::default_h264());
    choice_ = choice;
    wr::Config config;
    config.local_addresses = {"127.0.0.1"};
    config.video = {choice.payload_type, choice.fmtp, wr::random_u32()};
    if (clock) config.clock = clock;
    ssrc_ = config.video.ssrc;
    recorder_ = std::make_shared<Recorder>(*viewer_);
    auto peer = stack_->create_peer(config, strand_, recorder_);
    EXPECT_TRUE(peer) << (peer ? "" : peer.error().text);
    if (!peer) return {};
    peer_ = *peer;
    // Candidates the page sent so far are held by the adapter until the offer is applied.
    for (auto& s : early) add_candidate(s);
    relay_ = std::thread([this] {
      while (!stop_relay_)
        if (auto s = viewer_->next_signal(100ms); s && s->contains("candidate")) add_candidate(*s);
    });
    auto answer = on_io([p = peer_, offer]() { return p->answer(offer); });
    EXPECT_TRUE(answer) << (answer ? "" : answer.error().text);
    if (!answer) return {};
    std::string to_page = answer_edit_ ? answer_edit_(*answer) : *answer;
    viewer_->signal({{"sdp", {{"type", "answer"}, {"sdp", to_page}}}});
    return *answer;
  }

  void add_candidate(const json& s) {
    const auto& c = s["candidate"];
    wr::IceCandidate cand{c["candidate"].get<std::string>(), std::nullopt, std::nullopt, std::nullopt};
    if (c.contains("sdpMLineIndex") && c["sdpMLineIndex"].is_number()) cand.sdp_mline_index = c["sdpMLineIndex"];
    asio::post(strand_, [p = peer_, cand] { (void)p->add_remote_candidate(cand); });
  }

  // The access unit without its IDR slices (SPS and PPS stay, so the parser
  // passes the following P slices on).
  static std::vector<uint8_t> without_idr_slices(const std::vector<uint8_t>& au) {
    std::vector<size_t> starts;
    for (size_t i = 0; i + 3 < au.size(); ++i)
      if (au[i] == 0 && au[i + 1] == 0 && au[i + 2] == 1) starts.push_back(i + 3);
    std::vector<uint8_t> out;
    for (size_t k = 0; k < starts.size(); ++k) {
      size_t end = k + 1 < starts.size() ? starts[k + 1] - 3 : au.size();
      while (end > starts[k] && au[end - 1] == 0) --end;
      if ((au[starts[k]] & 0x1f) == 5) continue;
      out.insert(out.end(), {0, 0, 0, 1});
      out.insert(out.end(), au.begin() + long(starts[k]), au.begin() + long(end));
    }
    return out;
  }

  // 640x360 at 30 fps. With `withhold_first_idr` the first keyframe's picture
  // is never sent, so the page cannot decode until it asks for a keyframe.
  void start_pump(bool withhold_first_idr) {
    pump_ = std::thread([this, withhold_first_idr] {
      auto enc = vxr::test::TestH264Encoder::create(640, 360, 30);
      if (!enc) return;
      bool withholding = withhold_first_idr;
      int served = 0;
      auto next = std::chrono::steady_clock::now();
      for (int i = 0; !stop_pump_; ++i) {
        bool force = false;
        if (recorder_->keyframe_requests > served) {
          served = recorder_->keyframe_requests;
          force = true;
        }
        bool idr = false;
        auto au = enc->encode(i, force, idr);
        if (withholding && idr && !force) {
          au = without_idr_slices(au);
          idr = false;
        }
        if (!au.empty()) {
          if (force) withholding = false;
          peer_->video().push({au, i * 33'333'333ns, 33'333'333ns, idr});
          if (idr && !withholding) ++idrs_sent_;
        }
        next += 33ms;
        std::this_thread::sleep_until(next);
      }
    });
  }
  void stop_pump() {
    stop_pump_ = true;
    if (pump_.joinable()) pump_.join();
  }

  // What the page saw, for failure messages.
  std::string page_summary() {
    auto state = viewer_->eval("({pc: vxr.state.pcState, frames: vxr.state.frames, errors: vxr.state.errors, open: vxr.state.open})");
    auto in = viewer_->eval("vxr.inbound()");
    std::string logs;
    for (const auto& l : vxr::test::log_lines()) logs += "\n  " + l.target + ": " + l.message;
    return "\npage: " + (state ? state->dump() : state.error()) + "\ninbound: " + (in ? in->dump() : in.error()) + logs;
  }

  double page_number(const std::string& expr) {
    auto r = viewer_->eval(expr);
    return r && r->is_number() ? r->get<double>() : -1;
  }

  static inline std::shared_ptr<wr::Stack> stack_;
  static inline std::unique_ptr<vxr::test::BrowserViewer> viewer_;

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  asio::strand<asio::io_context::executor_type> strand_ = asio::make_strand(io_);
  std::thread io_thread_;
  std::shared_ptr<wr::PeerTransport> peer_;
  std::shared_ptr<Recorder> recorder_;
  std::thread relay_;
  std::atomic<bool> stop_relay_{false};
  std::thread pump_;
  std::atomic<bool> stop_pump_{false};
  std::atomic<int> idrs_sent_{0};
  std::string offer_;
  // Rewrites the answer on its way to the page, as a page could.
  std::function<std::string(const std::string&)> answer_edit_;
  wr::H264Choice choice_;
  uint32_t ssrc_ = 0;
};

TEST_F(WebrtcBrowser, AnswersStreamsH264CarriesChannelsAndReports) {
  std::string answer = connect();
  ASSERT_FALSE(answer.empty());
  // Answer edits: the viewer's own fmtp text for the chosen payload type, our SSRC.
  EXPECT_NE(answer.find("a=fmtp:" + std::to_string(choice_.payload_type) + " " + choice_.fmtp + "\r\n"),
            std::string::npos)
      << answer;
  EXPECT_TRUE(wr::announces_ssrc(answer, ssrc_)) << answer;
  // The codec's feedback, all of which the browser offers.
  const auto feedback = wr::rtcp_feedback(answer, choice_.payload_type);
  for (const auto& f : wr::h264_codec(choice_.fmtp).rtcp_feedback)
    EXPECT_EQ(std::count(feedback.begin(), feedback.end(), f), 1) << f.type << " " << f.parameter << "\n" << answer;
  // The browser's playout-delay extension under the ID it offered: the
  // packets below carry it (a delay of zero) and the page still decodes them.
  const std::string delay_uri = "http://www.webrtc.org/experiments/rtp-hdrext/playout-delay";
  const auto delay_id = wr::video_extmap_id(offer_, delay_uri);
  ASSERT_TRUE(delay_id) << offer_;
  EXPECT_EQ(wr::video_extmap_id(answer, delay_uri), delay_id) << answer;

  start_pump(/*withhold_first_idr=*/true);
  // Without a keyframe the page asks for one; the request reaches the host.
  auto deadline = std::chrono::steady_clock::now() + 15s;
  while (recorder_->keyframe_requests == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  EXPECT_GT(recorder_->keyframe_requests.load(), 0) << "no keyframe request reached the host" << page_summary();
  ASSERT_TRUE(viewer_->wait_for("vxr.state.frames > 10", 20s)) << "the page shows no decoded frames";
  auto inbound = viewer_->eval("vxr.inbound()");
  ASSERT_TRUE(inbound);
  EXPECT_GT((*inbound)["framesDecoded"].get<double>(), 10);
  EXPECT_GT((*inbound)["pliCount"].get<double>() + (*inbound)["firCount"].get<double>(), 0);
  EXPECT_EQ((*inbound)["ssrc"].get<double>(), double(ssrc_));
  EXPECT_GE(idrs_sent_.load(), 1);

  // Channels: the page's hello is the first message on "control".
  auto control = recorder_->channel("control", 10s);
  auto clip = recorder_->channel("clip-bin", 10s);
  ASSERT_TRUE(control && clip);
  auto control_rx = control->take_events();
  auto clip_rx = clip->take_events();
  auto hello = next_event(control_rx, 5s);
  ASSERT_TRUE(hello && std::holds_alternative<wr::TextMessage>(*hello));
  auto hello_json = json::parse(std::get<wr::TextMessage>(*hello).text);
  EXPECT_EQ(hello_json["t"], "hello");
  EXPECT_EQ(hello_json["pake"], false);

  // Host to page, on both channels; the size limit holds in both forms.
  EXPECT_TRUE(control->send_text(R"({"t":"chat","text":"z hosta é"})"));
  EXPECT_TRUE(clip->send_text("clip-bin: tekst"));
  std::vector<uint8_t> max_size(wr::kMaxChannelMessage, 3);
  max_size.front() = 0xAB;
  EXPECT_TRUE(clip->send_binary(max_size));
  std::vector<uint8_t> too_big(wr::kMaxChannelMessage + 1, 4);
  EXPECT_EQ(clip->send_binary(too_big).error(), wr::SendError::TooLarge);
  EXPECT_EQ(control->send_text(std::string(wr::kMaxChannelMessage + 1, 'x')).error(), wr::SendError::TooLarge);
  EXPECT_TRUE(viewer_->wait_for(
      "vxr.state.rx.control.some(m => m.data === '{\"t\":\"chat\",\"text\":\"z hosta é\"}')", 5s));
  EXPECT_TRUE(viewer_->wait_for("vxr.state.rx['clip-bin'].some(m => m.data === 'clip-bin: tekst')", 5s));
  EXPECT_TRUE(viewer_->wait_for("vxr.state.rx['clip-bin'].some(m => m.len === 65536 && m.first === 0xAB)", 5s));
  EXPECT_EQ(page_number("vxr.state.rx['clip-bin'].filter(m => m.kind === 'binary').length"), 1);

  // Page to host, on both channels.
  ASSERT_TRUE(viewer_->eval(R"(vxr.send('control', '{"t":"chat","text":"z przegladarki"}'), true)"));
  ASSERT_TRUE(viewer_->eval("vxr.send('clip-bin', 'clip z przegladarki'), vxr.sendBytes('clip-bin', 65536, 9), true"));
  auto chat = next_event(control_rx, 5s);
  ASSERT_TRUE(chat && std::holds_alternative<wr::TextMessage>(*chat));
  EXPECT_EQ(std::get<wr::TextMessage>(*chat).text, R"({"t":"chat","text":"z przegladarki"})");
  auto clip_text = next_event(clip_rx, 5s);
  ASSERT_TRUE(clip_text && std::holds_alternative<wr::TextMessage>(*clip_text));
  EXPECT_EQ(std::get<wr::TextMessage>(*clip_text).text, "clip z przegladarki");
  auto clip_bin = next_event(clip_rx, 5s);
  ASSERT_TRUE(clip_bin && std::holds_alternative<wr::BinaryMessage>(*clip_bin));
  EXPECT_EQ(std::get<wr::BinaryMessage>(*clip_bin).bytes.size(), 65536u);
  EXPECT_EQ(std::get<wr::BinaryMessage>(*clip_bin).bytes.front(), 9);

  // Statistics: the selected pair resolves to both candidates by id; our
  // stream is counted; the viewer's receiver reports arrive.
  wr::StatsReport report;
  deadline = std::chrono::steady_clock::now() + 10s;
  do {
    report = on_io([p = peer_]() { return p->stats(); });
    if (!report.remote_inbound.empty()) break;
    std::this_thread::sleep_for(250ms);
  } while (std::chrono::steady_clock::now() < deadline);
  ASSERT_FALSE(report.transports.empty());
  const auto& transport = report.transports.back();
  const auto* pair = report.pair(transport.selected_candidate_pair_id);
  ASSERT_NE(pair, nullptr) << "selected pair '" << transport.selected_candidate_pair_id << "'";
  const auto* local = report.candidate(pair->local_candidate_id);
  const auto* remote = report.candidate(pair->remote_candidate_id);
  ASSERT_TRUE(local && remote);
  EXPECT_EQ(local->address, "127.0.0.1");
  EXPECT_EQ(local->type, "host");
  EXPECT_FALSE(remote->type.empty());
  EXPECT_EQ(local->protocol, "udp");
  bool counted = false;
  for (const auto& o : report.outbound) counted |= o.ssrc == ssrc_ && o.packets_sent > 0;
  EXPECT_TRUE(counted);
  ASSERT_FALSE(report.remote_inbound.empty());
  EXPECT_TRUE(report.remote_inbound.front().round_trip_time.has_value());
  EXPECT_TRUE(transport.dtls_cipher.empty() && transport.srtp_cipher.empty() && transport.tls_version.empty());
  EXPECT_TRUE(recorder_->saw_state(wr::ConnectionState::Connected, 1s));
  EXPECT_GT(recorder_->local_candidates.load(), 0);

  double first = page_number("vxr.state.firstFrameAt - vxr.state.offerAt");
  std::printf("offer -> first shown frame, first keyframe withheld until the PLI: %.0f ms\n", first);
  RecordProperty("offer_to_first_frame_with_pli_ms", std::to_string(int(first)));
}

// The answer announces the host's limit; a page that raises it in its copy
// of the answer gets bigger messages through this stack, and the adapter
// drops them on arrival, once warned per channel.
TEST_F(WebrtcBrowser, ReceivedMessagesOverTheAnnouncedLimitAreDropped) {
  vxr::test::clear_log();
  answer_edit_ = [](const std::string& a) { return wr::with_max_message_size(a, 262144); };
  std::string answer = connect();
  ASSERT_FALSE(answer.empty());
  EXPECT_NE(answer.find("a=max-message-size:65536\r\n"), std::string::npos) << answer;

  auto control = recorder_->channel("control", 10s);
  auto clip = recorder_->channel("clip-bin", 10s);
  ASSERT_TRUE(control && clip);
  auto control_rx = control->take_events();
  auto clip_rx = clip->take_events();
  auto hello = next_event(control_rx, 5s);
  ASSERT_TRUE(hello && std::holds_alternative<wr::TextMessage>(*hello));
  ASSERT_TRUE(viewer_->wait_for("vxr.state.open['clip-bin'] === true", 5s)) << page_summary();

  // Over 65,536 bytes this stack may hand a message over whole or in pieces
  // (a piece may be 65,536 bytes itself); what reaches the reader is never
  // above the limit, and the rest arrives. The message of exactly the limit
  // is told apart by its letter ('e'), the binary one by its fill (2).
  auto sent = viewer_->eval(
      "(() => { for (const n of [65537, 66000]) { vxr.send('control', 'c'.repeat(n)); vxr.send('clip-bin', 'h'.repeat(n)); }"
      " vxr.send('control', 'e'.repeat(65536)); vxr.send('clip-bin', 'e'.repeat(65536));"
      " vxr.sendBytes('clip-bin', 65537, 1); vxr.sendBytes('clip-bin', 65536, 2);"
      " vxr.send('control', 'end'); vxr.send('clip-bin', 'end'); return true; })()");
  ASSERT_TRUE(sent) << sent.error() << page_summary();
  auto sizes_until_end = [&](rt::Receiver<wr::ChannelEvent>& rx) {
    std::vector<std::pair<char, size_t>> got;
    while (auto e = next_event(rx, 10s)) {
      if (auto* t = std::get_if<wr::TextMessage>(&*e)) {
        if (t->text == "end") return got;
        got.emplace_back(t->text.empty() ? '?' : t->text.front(), t->text.size());
      } else if (auto* b = std::get_if<wr::BinaryMessage>(&*e)) {
        got.emplace_back(b->bytes.front() == 2 ? '2' : 'b', b->bytes.size());
      } else {
        break;
      }
    }
    ADD_FAILURE() << "no end marker" << page_summary();
    return got;
  };
  using Sizes = std::vector<std::pair<char, size_t>>;
  for (auto [label, rx] : {std::pair{"control", &control_rx}, std::pair{"clip-bin", &clip_rx}}) {
    SCOPED_TRACE(label);
    auto got = sizes_until_end(*rx);
    for (auto [kind, size] : got) EXPECT_LE(size, 65536u) << kind;
    EXPECT_TRUE(std::count(got.begin(), got.end(), Sizes::value_type{'e', 65536}) == 1) << ::testing::PrintToString(got);
    EXPECT_TRUE(std::none_of(got.begin(), got.end(), [](auto m) { return m.first == 'e' && m.second != 65536; }))
        << ::testing::PrintToString(got);
    if (std::string(label) == "clip-bin")
      EXPECT_TRUE(std::count(got.begin(), got.end(), Sizes::value_type{'2', 65536}) == 1) << ::testing::PrintToString(got);
  }
  for (std::string label : {"control", "clip-bin"}) {
    size_t warnings = 0;
    for (const auto& l : vxr::test::log_lines())
      warnings += l.message.starts_with("webrtc: wiadomosc na " + label + " ponad 65536 bajtow");
    EXPECT_EQ(warnings, 1u) << label;
  }
}

// Flow control against a real receiver: what the stack has not passed on
// yet shows as the buffered amount, and the low-water signal comes when it
// has fallen to the level watched (0: every byte has left). A burst far
// faster than the stack sends fills the buffer.
TEST_F(WebrtcBrowser, BufferedAmountAndTheLowWaterSignal) {
  ASSERT_FALSE(connect().empty());
  auto clip = recorder_->channel("clip-bin", 10s);
  ASSERT_TRUE(clip);
  ASSERT_TRUE(viewer_->wait_for("vxr.state.open['clip-bin'] === true", 10s)) << page_summary();
  EXPECT_EQ(clip->buffered_amount(), 0u);
  EXPECT_FALSE(clip->ended());

  const std::vector<uint8_t> piece(wr::kMaxChannelMessage, 5);
  size_t sent = 0;
  auto burst = [&](uint64_t until) {
    for (int k = 0; k < 4096 && clip->buffered_amount() < until; ++k, ++sent) {
      if (!clip->send_binary(piece)) return false;
    }
    return clip->buffered_amount() >= until;
  };
  auto heard = [&](const rt::WakerPtr& waker) {
    return on_io([waker]() -> rt::Task<bool> {
      co_return co_await waker->wait_until(*rt::system_clock(), rt::system_clock()->now() + 20s);
    });
  };
  struct Case {
    const char* name;
    uint64_t level;
  } cases[] = {{"down to the low mark", 256 << 10}, {"empty", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(burst(2 << 20)) << "the stack took " << sent << " pieces at once" << page_summary();
    EXPECT_LE(clip->buffered_amount(), sent * piece.size());
    auto waker = rt::make_waker(strand_);
    auto watch = clip->watch_buffered(c.level, waker);
    ASSERT_GT(clip->buffered_amount(), c.level);
    // A signal of an earlier fall may still come first: wake, read again.
    int wakes = 0;
    while (clip->buffered_amount() > c.level && wakes < 100) {
      ASSERT_TRUE(heard(waker)) << "no low-water signal at " << c.level << ", " << clip->buffered_amount()
                                << " B buffered" << page_summary();
      ++wakes;
    }
    EXPECT_LE(clip->buffered_amount(), c.level);
  }
  const double bytes = double(sent * piece.size());
  EXPECT_TRUE(viewer_->wait_for("vxr.state.rx['clip-bin'].reduce((n, m) => n + (m.len || 0), 0) === " +
                                    std::to_string(bytes),
                                30s))
      << page_summary();
  EXPECT_EQ(clip->buffered_amount(), 0u);
}

TEST_F(WebrtcBrowser, FirstFrameChannelClosesAndVanishedViewer) {
  // Silence limit of 30 s on a clock ten times faster: 3 s of real time.
  auto clock = std::make_shared<rt::ScaledClock>(10.0);
  ASSERT_FALSE(connect("vxr.start({extraChannels: ['files']})", clock).empty());
  start_pump(/*withhold_first_idr=*/false);
  ASSERT_TRUE(viewer_->wait_for("vxr.state.frames > 0", 10s)) << page_summary();
  double first = page_number("vxr.state.firstFrameAt - vxr.state.offerAt");
  std::printf("offer -> first shown frame: %.0f ms\n", first);
  RecordProperty("offer_to_first_frame_ms", std::to_string(int(first)));

  // A channel the host closes is closed on the page; one the page closes ends
  // the host's event queue.
  auto files = recorder_->channel("files", 5s);
  auto clip = recorder_->channel("clip-bin", 5s);
  ASSERT_TRUE(files && clip);
  files->close();
  EXPECT_TRUE(viewer_->wait_for("vxr.state.open.files === false", 5s));
  auto clip_rx = clip->take_events();
  ASSERT_TRUE(viewer_->eval("vxr.closeChannel('clip-bin'), true"));
  auto closed = next_event(clip_rx, 5s);
  ASSERT_TRUE(closed);
  EXPECT_TRUE(std::holds_alternative<wr::ChannelClosed>(*closed));
  EXPECT_EQ(clip->send_text("late"), std::unexpected(wr::SendError::NotOpen));
  EXPECT_TRUE(clip->ended());

  // Streaming for longer than the (scaled) silence limit does not count as
  // silence: the viewer's receiver reports keep the connection alive.
  std::this_thread::sleep_for(4s);
  EXPECT_FALSE(recorder_->saw_state(wr::ConnectionState::Failed, 0ms)) << page_summary();
  EXPECT_TRUE(viewer_->wait_for("vxr.state.frames > 60", 5s));

  // The viewer goes away without a word on the signalling path: the host ends
  // up in failed (or closed), never stuck in connected or disconnected.
  ASSERT_TRUE(viewer_->eval("vxr.hangUp(), true"));
  auto hung_up = std::chrono::steady_clock::now();
  bool ended = recorder_->saw_state(wr::ConnectionState::Failed, 10s) ||
               recorder_->saw_state(wr::ConnectionState::Closed, 0ms);
  EXPECT_TRUE(ended) << page_summary();
  std::printf("viewer hang-up -> %s after %lld ms (silence limit 3 s real)\n",
              recorder_->saw_state(wr::ConnectionState::Failed, 0ms) ? "failed" : "closed",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::steady_clock::now() - hung_up)
                                         .count()));
}

}  // namespace
