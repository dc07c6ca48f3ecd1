// The adapter's pure parts (H.264 choice, SDP readers and edits, ICE server
// URL forms, statistics look-ups), and on the real GStreamer stack what needs
// no connection: answers to offers of other WebRTC stacks, and what the video
// payloader emits.
#include "webrtc/webrtc.h"
#include "webrtc/codec.h"
#include "webrtc/ice_servers.h"
#include "webrtc/sdp_edit.h"
#include "webrtc/impl/peer_core.h"
#include "webrtc/impl/video_chain.h"

#include "h264_test_encoder.h"
#include "log_capture.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/use_future.hpp>
#include <gst/app/gstappsrc.h>
#include <gst/rtp/rtp.h>
#include <gst/video/video.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

namespace wr = vxr::core::webrtc;

namespace vxr::core::webrtc {
void PrintTo(const RtcpFeedback& f, std::ostream* os) {
  *os << '"' << f.type << (f.parameter.empty() ? "" : " ") << f.parameter << '"';
}
}  // namespace vxr::core::webrtc

namespace {

// An offer's video section with the given rtpmap/fmtp lines.
std::string offer_with(const std::string& lines) {
  return "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\nm=video 9 UDP/TLS/RTP/SAVPF 96 102 106 108 127\r\n"
         "a=mid:0\r\n" +
         lines;
}

TEST(ChooseH264, PicksTheBestAcceptableEntry) {
  using P = wr::Profile;
  struct Case {
    const char* name;
    std::string lines;
    std::optional<wr::H264Choice> want;
  };
  const std::string cb = "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f";
  const Case cases[] = {
      {"plain constrained baseline",
       "a=rtpmap:102 H264/90000\r\na=fmtp:102 " + cb + "\r\n",
       wr::H264Choice{cb, 102, P::ConstrainedBaseline}},
      {"high with constraint bits beats constrained baseline",
       "a=rtpmap:102 H264/90000\r\na=fmtp:102 " + cb +
           "\r\na=rtpmap:108 H264/90000\r\na=fmtp:108 packetization-mode=1;profile-level-id=640c1f\r\n",
       wr::H264Choice{"packetization-mode=1;profile-level-id=640c1f", 108, P::High}},
      {"main beats constrained baseline",
       "a=rtpmap:108 H264/90000\r\na=fmtp:108 packetization-mode=1;profile-level-id=4d001f\r\n"
       "a=rtpmap:102 H264/90000\r\na=fmtp:102 " + cb + "\r\n",
       wr::H264Choice{"packetization-mode=1;profile-level-id=4d001f", 108, P::Main}},
      {"constrained baseline beats baseline",
       "a=rtpmap:106 H264/90000\r\na=fmtp:106 packetization-mode=1;profile-level-id=42001f\r\n"
       "a=rtpmap:102 H264/90000\r\na=fmtp:102 " + cb + "\r\n",
       wr::H264Choice{cb, 102, P::ConstrainedBaseline}},
      {"equal scores: the later rtpmap wins",
       "a=rtpmap:102 H264/90000\r\na=rtpmap:106 H264/90000\r\n"
       "a=fmtp:106 packetization-mode=1;profile-level-id=42e01f\r\na=fmtp:102 " + cb + "\r\n",
       wr::H264Choice{"packetization-mode=1;profile-level-id=42e01f", 106, P::ConstrainedBaseline}},
      {"packetization mode 0 or missing is never chosen",
       "a=rtpmap:102 H264/90000\r\na=fmtp:102 packetization-mode=0;profile-level-id=42e01f\r\n"
       "a=rtpmap:106 H264/90000\r\na=fmtp:106 profile-level-id=42e01f\r\n",
       std::nullopt},
      {"rtpmap without fmtp is never chosen", "a=rtpmap:102 H264/90000\r\n", std::nullopt},
      {"lower-case encoding and upper-case profile are read",
       "a=rtpmap:96 h264/90000\r\na=fmtp:96 packetization-mode=1;profile-level-id=42E01F\r\n",
       wr::H264Choice{"packetization-mode=1;profile-level-id=42E01F", 96, P::ConstrainedBaseline}},
      {"three-character profile and unknown profile_idc are rejected",
       "a=rtpmap:96 H264/90000\r\na=fmtp:96 packetization-mode=1;profile-level-id=42e\r\n"
       "a=rtpmap:97 H264/90000\r\na=fmtp:97 packetization-mode=1;profile-level-id=f4001f\r\n",
       std::nullopt},
      {"payload type 256 or not a number is ignored",
       "a=rtpmap:256 H264/90000\r\na=fmtp:256 " + cb + "\r\na=rtpmap:x H264/90000\r\na=fmtp:x " + cb + "\r\n",
       std::nullopt},
      {"a later fmtp for the same payload type replaces the earlier one; LF line ends",
       "a=rtpmap:+102 H264/90000\na=fmtp:102 packetization-mode=0\na=fmtp:102 " + cb + "\n",
       wr::H264Choice{cb, 102, P::ConstrainedBaseline}},
      {"VP8 only", "a=rtpmap:96 VP8/90000\r\n", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(wr::choose_h264(offer_with(c.lines)), c.want);
  }
}

TEST(ChooseH264, DefaultAndCodecRecord) {
  auto d = wr::default_h264();
  EXPECT_EQ(d.payload_type, 102);
  EXPECT_EQ(d.fmtp, "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f");
  EXPECT_EQ(wr::profile_name(d.profile), "H264 Constrained Baseline");
  EXPECT_EQ(wr::profile_name(wr::Profile::High), "H264 High");
  auto codec = wr::h264_codec(d.fmtp);
  EXPECT_EQ(codec.mime_type, "video/H264");
  EXPECT_EQ(codec.clock_rate, 90000u);
  EXPECT_EQ(codec.channels, 0);
  EXPECT_EQ(codec.sdp_fmtp_line, d.fmtp);
  std::vector<wr::RtcpFeedback> fb{{"nack", ""}, {"nack", "pli"}, {"ccm", "fir"}, {"goog-remb", ""}};
  EXPECT_EQ(codec.rtcp_feedback, fb);
  std::set<uint32_t> seen;
  for (int i = 0; i < 8; ++i) seen.insert(wr::random_u32());
  EXPECT_GT(seen.size(), 6u);
}

TEST(FirstMid, ReadsTheFirstMediaId) {
  EXPECT_EQ(wr::first_mid(offer_with("")), "0");
  EXPECT_EQ(wr::first_mid("v=0\r\na=mid:  video1 \r\na=mid:1\r\n"), "video1");
  EXPECT_EQ(wr::first_mid("v=0\r\nm=video 9 UDP 96\r\n"), std::nullopt);
}

TEST(SdpEdit, AnswerGetsTheOfferedFmtpText) {
  const std::string fmtp = "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f";
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"replaces the generated line",
       "m=video 9 X 102\r\na=rtpmap:102 H264/90000\r\na=fmtp:102 packetization-mode=1\r\na=ssrc:1 cname:x\r\n",
       "m=video 9 X 102\r\na=rtpmap:102 H264/90000\r\na=fmtp:102 " + fmtp + "\r\na=ssrc:1 cname:x\r\n"},
      {"inserts after rtpmap when missing; leaves other payload types alone",
       "a=rtpmap:102 H264/90000\r\na=rtpmap:103 rtx/90000\r\na=fmtp:103 apt=102\r\n",
       "a=rtpmap:102 H264/90000\r\na=fmtp:102 " + fmtp + "\r\na=rtpmap:103 rtx/90000\r\na=fmtp:103 apt=102\r\n"},
      {"a duplicate line is dropped", "a=rtpmap:102 H264/90000\na=fmtp:102 a\na=fmtp:102 b\n",
       "a=rtpmap:102 H264/90000\na=fmtp:102 " + fmtp + "\n"},
      {"no rtpmap for the payload type: unchanged", "a=rtpmap:96 VP8/90000\r\n", "a=rtpmap:96 VP8/90000\r\n"},
      {"prefix of another payload type is not matched",
       "a=rtpmap:102 H264/90000\r\na=fmtp:1020 x\r\n",
       "a=rtpmap:102 H264/90000\r\na=fmtp:102 " + fmtp + "\r\na=fmtp:1020 x\r\n"},
      {"a last line cut short after its CRs ends", "a=rtpmap:102 H264/90000\na=x\r\r",
       "a=rtpmap:102 H264/90000\na=fmtp:102 " + fmtp + "\na=x\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string once = wr::with_fmtp(c.in, 102, fmtp);
    EXPECT_EQ(once, c.want);
    EXPECT_EQ(wr::with_fmtp(once, 102, fmtp), once);
  }
  EXPECT_TRUE(wr::announces_ssrc("a=x\r\na=ssrc:4000000000 cname:a\r\n", 4000000000u));
  EXPECT_FALSE(wr::announces_ssrc("a=ssrc:40000000001 cname:a\r\n", 4000000000u));
}

TEST(SdpEdit, AnswerAnnouncesTheLargestMessageTheHostAccepts) {
  const std::string video = "m=video 9 UDP/TLS/RTP/SAVPF 102\r\na=mid:0\r\n";
  const std::string app = "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=mid:1\r\na=sctp-port:5000\r\n";
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"added at the end of the data section", "v=0\r\n" + video + app,
       "v=0\r\n" + video + app + "a=max-message-size:65536\r\n"},
      {"a larger value replaced, sections after it kept",
       "v=0\r\n" + app + "a=max-message-size:262144\r\n" + video,
       "v=0\r\n" + app + "a=max-message-size:65536\r\n" + video},
      {"no data section: unchanged", "v=0\r\n" + video, "v=0\r\n" + video},
      {"a media section's own line is left alone", "v=0\r\n" + video + "a=max-message-size:1\r\n" + app,
       "v=0\r\n" + video + "a=max-message-size:1\r\n" + app + "a=max-message-size:65536\r\n"},
      {"a line cut short after its CR ends as the text's other lines",
       "v=0\nm=application 9 X\nm=video 9 X 102\r",
       "v=0\nm=application 9 X\na=max-message-size:65536\nm=video 9 X 102\n"},
      {"a last data line cut short after its CR", "v=0\r\n" + app + "a=max-message-size:1\r",
       "v=0\r\n" + app + "a=max-message-size:65536\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string once = wr::with_max_message_size(c.in, 65536);
    EXPECT_EQ(once, c.want);
    EXPECT_EQ(wr::with_max_message_size(once, 65536), once);
  }
}

TEST(SdpEdit, PlayoutDelayExtensionKeepsTheOfferedIdInTheVideoSection) {
  const std::string uri = "http://www.webrtc.org/experiments/rtp-hdrext/playout-delay";
  const std::string audio = "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=mid:0\r\n";
  const std::string video = "m=video 9 UDP/TLS/RTP/SAVPF 102\r\na=mid:1\r\n";
  const std::string app = "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=mid:2\r\n";
  struct Case {
    const char* name;
    std::string offer;
    std::optional<uint8_t> id;
  };
  const Case offers[] = {
      {"the video section's line", "v=0\r\n" + video + "a=extmap:4 urn:x\r\na=extmap:6 " + uri + "\r\n" + app, 6},
      {"with a direction", "v=0\r\n" + video + "a=extmap:12/recvonly " + uri + "\r\n", 12},
      {"a two-byte ID", "v=0\r\n" + video + "a=extmap:200 " + uri + "\r\n", 200},
      {"only in another section", "v=0\r\n" + audio + "a=extmap:6 " + uri + "\r\n" + video + app, std::nullopt},
      {"a longer URI is another extension", "v=0\r\n" + video + "a=extmap:6 " + uri + "-2\r\n", std::nullopt},
      {"an ID out of range", "v=0\r\n" + video + "a=extmap:256 " + uri + "\r\n", std::nullopt},
      {"no video section", "v=0\r\n" + app + "a=extmap:6 " + uri + "\r\n", std::nullopt},
  };
  for (const auto& c : offers) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(wr::video_extmap_id(c.offer, uri), c.id);
  }

  const std::string line = "a=extmap:6 " + uri + "\r\n";
  struct Edit {
    const char* name;
    std::string answer;
    std::string want;
  };
  const Edit answers[] = {
      {"added at the end of the video section", "v=0\r\n" + audio + video + app, "v=0\r\n" + audio + video + line + app},
      {"the video section last, without a final line end", "v=0\r\n" + video + "a=x",
       "v=0\r\n" + video + "a=x\r\n" + line},
      {"already named: unchanged", "v=0\r\n" + video + "a=extmap:6/sendonly " + uri + "\r\n" + app,
       "v=0\r\n" + video + "a=extmap:6/sendonly " + uri + "\r\n" + app},
      {"no video section: unchanged", "v=0\r\n" + app, "v=0\r\n" + app},
  };
  for (const auto& c : answers) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(wr::with_video_extmap(c.answer, 6, uri), c.want);
  }
}

// What the stack's message callbacks hand to the channel's reader: a message
// over the limit the answer announces never gets there, whichever stack let
// it through, and each channel warns once.
TEST(ChannelSink, ReceivedMessagesOverTheLimitAreDroppedWithOneWarningPerChannel) {
  vxr::test::clear_log();
  struct Channel {
    std::string label;
    vxr::core::runtime::Receiver<wr::ChannelEvent> rx;
    std::unique_ptr<wr::impl::ChannelSink> sink;
  };
  std::vector<Channel> channels;
  for (std::string label : {"control", "clip-bin"}) {
    auto [tx, rx] = vxr::core::runtime::make_queue<wr::ChannelEvent>();
    channels.push_back({label, std::move(rx), std::make_unique<wr::impl::ChannelSink>(std::move(tx), label)});
  }
  const size_t sizes[] = {65536, 65537, size_t{1} << 20, 65536};
  for (auto& c : channels) {
    for (size_t size : sizes) {
      c.sink->push(wr::TextMessage{std::string(size, 't')});
      c.sink->push(wr::BinaryMessage{std::vector<uint8_t>(size, 'b')});
    }
    c.sink->finish();
  }
  for (auto& c : channels) {
    SCOPED_TRACE(c.label);
    std::vector<std::pair<char, size_t>> got;
    while (auto ev = c.rx.try_recv()) {
      if (auto* t = std::get_if<wr::TextMessage>(&*ev)) got.emplace_back('t', t->text.size());
      if (auto* b = std::get_if<wr::BinaryMessage>(&*ev)) got.emplace_back('b', b->bytes.size());
      if (std::holds_alternative<wr::ChannelClosed>(*ev)) got.emplace_back('c', 0);
    }
    EXPECT_EQ(got, (std::vector<std::pair<char, size_t>>{
                       {'t', 65536}, {'b', 65536}, {'t', 65536}, {'b', 65536}, {'c', 0}}));
    size_t warnings = 0;
    for (const auto& l : vxr::test::log_lines())
      warnings += l.message.starts_with("webrtc: wiadomosc na " + c.label + " ponad 65536 bajtow");
    EXPECT_EQ(warnings, 1u);
  }
}

// The stack's SCTP receiver hands a message of the partial-delivery point or
// more up in pieces, each but the last at least that long, and nothing marks
// them as pieces: no piece of an oversized message gets through (its last,
// short one included), and a message at the limit is taken whole, also
// right after an oversized one.
TEST(ChannelSink, EveryPieceOfAnOversizedMessageIsDroppedUpToItsLast) {
  using Seq = std::vector<std::pair<char, size_t>>;  // 't' text, 'b' binary, 'c' closed
  struct Case {
    const char* name;
    Seq delivered;
    Seq passed;
  };
  const Case cases[] = {
      {"70,000 bytes as the stack hands them, then a chat", {{'t', 66584}, {'t', 3416}, {'t', 28}}, {{'t', 28}}},
      {"140,000 in three pieces", {{'t', 66120}, {'t', 65564}, {'t', 8316}, {'t', 28}}, {{'t', 28}}},
      {"a middle piece is dropped like the first", {{'b', 66000}, {'b', 65600}, {'b', 1000}, {'b', 28}},
       {{'b', 28}}},
      // A piece is never that long unless its sender cut it so.
      {"after an oversized message, one of exactly the limit is a message",
       {{'t', 66000}, {'t', 65536}, {'t', 28}}, {{'t', 65536}, {'t', 28}}},
      {"a message at the limit is whole", {{'t', 65536}, {'t', 28}}, {{'t', 65536}, {'t', 28}}},
      // It cannot be told from a first piece: the next short one goes with it.
      {"an oversized message handed up whole", {{'t', 65537}, {'t', 28}, {'t', 30}}, {{'t', 30}}},
      {"a message of the other kind ends the run", {{'t', 66000}, {'b', 100}, {'t', 50}},
       {{'b', 100}, {'t', 50}}},
      {"the close ends the run", {{'t', 66000}, {'c', 0}}, {{'c', 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [tx, rx] = vxr::core::runtime::make_queue<wr::ChannelEvent>();
    wr::impl::ChannelSink sink(std::move(tx), "control");
    for (auto [kind, size] : c.delivered) {
      if (kind == 't') sink.push(wr::TextMessage{std::string(size, 't')});
      if (kind == 'b') sink.push(wr::BinaryMessage{std::vector<uint8_t>(size, 'b')});
      if (kind == 'c') sink.push(wr::ChannelClosed{});
    }
    Seq got;
    while (auto ev = rx.try_recv()) {
      if (auto* t = std::get_if<wr::TextMessage>(&*ev)) got.emplace_back('t', t->text.size());
      if (auto* b = std::get_if<wr::BinaryMessage>(&*ev)) got.emplace_back('b', b->bytes.size());
      if (std::holds_alternative<wr::ChannelClosed>(*ev)) got.emplace_back('c', 0);
    }
    EXPECT_EQ(got, c.passed);
  }
}

// A stand-in for the stack's data channel: the stack's own class, which is
// abstract, with nothing added. Its signals are emitted by the test.
GType test_channel_type() {
  static const GType type = [] {
    GTypeQuery q{};
    g_type_query(GST_TYPE_WEBRTC_DATA_CHANNEL, &q);
    GTypeInfo info{};
    info.class_size = static_cast<guint16>(q.class_size);
    info.instance_size = static_cast<guint16>(q.instance_size);
    return g_type_register_static(GST_TYPE_WEBRTC_DATA_CHANNEL, "VxrTestDataChannel", &info, GTypeFlags(0));
  }();
  return type;
}

// An error on a channel that stays open is not its end: messages after it
// still arrive, and only the close ends the events.
TEST(GstChannel, AnErrorIsNotACloseButTheCloseIs) {
  gst_init(nullptr, nullptr);
  boost::asio::io_context io;
  auto core = std::make_shared<wr::impl::PeerCore>(io.get_executor(), nullptr, vxr::core::runtime::system_clock());
  auto* raw = static_cast<GstWebRTCDataChannel*>(g_object_new(test_channel_type(), "label", "control", nullptr));
  auto gst_channel = wr::impl::GRef<GstWebRTCDataChannel>::adopt(GST_WEBRTC_DATA_CHANNEL(gst_object_ref_sink(raw)));
  auto channel = wr::impl::wrap_channel(gst_channel.get(), core);
  EXPECT_EQ(channel->label(), "control");
  auto events = channel->take_events();
  auto kinds = [&] {
    std::string out;
    while (auto ev = events.try_recv()) {
      if (std::holds_alternative<wr::TextMessage>(*ev)) out += 't';
      if (std::holds_alternative<wr::ChannelClosed>(*ev)) out += 'c';
    }
    return out;
  };
  GError* error = g_error_new_literal(g_quark_from_static_string("test"), 1, "one bad message");
  g_signal_emit_by_name(gst_channel.get(), "on-error", error);
  g_error_free(error);
  g_signal_emit_by_name(gst_channel.get(), "on-message-string", "after the error");
  EXPECT_EQ(kinds(), "t");
  g_signal_emit_by_name(gst_channel.get(), "on-close");
  g_signal_emit_by_name(gst_channel.get(), "on-message-string", "after the close");
  EXPECT_EQ(kinds(), "c");
}

TEST(IceServers, UrlsInWebrtcbinForm) {
  struct Case {
    std::string url, user, pass;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"turn:turn.example.org:3478?transport=udp", "1700000000:alice", "a/b+c=",
       "turn://1700000000%3Aalice:a%2Fb%2Bc%3D@turn.example.org:3478?transport=udp"},
      {"turns:turn.example.org:443?transport=tcp", "u", "p", "turns://u:p@turn.example.org:443?transport=tcp"},
      {"turn:10.1.2.3", "u", "p", "turn://u:p@10.1.2.3:3478"},
      {"turns:host", "u", "p", "turns://u:p@host:5349"},
      {"TURN:[::1]:3479", "user@x", "p w", "turn://user%40x:p%20w@[::1]:3479"},
      {"turn:host:0", "u", "p", std::nullopt},
      {"turn:host:99999", "u", "p", std::nullopt},
      {"turn:host:", "u", "p", std::nullopt},
      {"turn:host?foo=bar", "u", "p", std::nullopt},
      {"turn://host:3478", "u", "p", std::nullopt},
      {"stun:host:3478", "u", "p", std::nullopt},
      {"http://host", "u", "p", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(wr::turn_uri(c.url, c.user, c.pass), c.want);
  }
  EXPECT_EQ(wr::stun_uri("stun:stun.example.org:19302"), "stun://stun.example.org:19302");
  EXPECT_EQ(wr::stun_uri("stun:stun.example.org"), "stun://stun.example.org:3478");
  EXPECT_EQ(wr::stun_uri("stun:host?transport=udp"), std::nullopt);
  EXPECT_EQ(wr::percent_encode_userinfo("aZ09-._~:/?#[]@!$&'()*+,;=%"),
            "aZ09-._~%3A%2F%3F%23%5B%5D%40%21%24%26%27%28%29%2A%2B%2C%3B%3D%25");

  auto gst = wr::gst_ice_servers({{{"stun:a:1", "stun:b:2"}, "", ""},
                                  {{"turn:t:3478?transport=udp", "turns:t:443", "ftp:x"}, "u", "p"}});
  EXPECT_EQ(gst.stun, "stun://a:1");
  EXPECT_EQ(gst.turn, (std::vector<std::string>{"turn://u:p@t:3478?transport=udp", "turns://u:p@t:443"}));
  EXPECT_EQ(gst.skipped, std::vector<std::string>{"ftp:x"});
}

// A local relay candidate whose protocol the stack left unnamed: the type
// preference in its priority, then the TURN URIs for its server.
TEST(IceServers, RelayProtocolOfALocalRelayCandidate) {
  const std::string udp = "turn://1700000000%3Aa:p%2F@10.0.0.1:3478?transport=udp";
  const std::string tcp = "turn://1700000000%3Aa:p%2F@10.0.0.1:3478?transport=tcp";
  const std::string tls = "turns://u:p@10.0.0.2:5349";
  const std::string tls6 = "turns://u:p@[fd00::2]:5349";
  const std::string plain = "turn://u:p@10.0.0.1:3478";
  constexpr uint32_t kUdp = 30u << 24 | 0x7f00ff, kStream = 20u << 24 | 0x3f00ff;
  struct Case {
    const char* name;
    uint32_t priority;
    std::string server;
    std::vector<std::string> uris;
    std::string want;
  };
  const Case cases[] = {
      {"over UDP", kUdp, "10.0.0.1", {udp, tcp}, "udp"},
      {"over UDP, whatever is configured", kUdp, "10.9.9.9", {}, "udp"},
      {"over TCP beside a UDP URL of the same server", kStream, "10.0.0.1", {udp, tcp}, "tcp"},
      {"the server's own URL decides", kStream, "10.0.0.2", {tcp, tls}, "tls"},
      {"IPv6 server", kStream, "fd00::2", {tcp, tls6}, "tls"},
      {"a server no URL names: the only stream protocol in use", kStream, "192.0.2.7", {udp, tcp}, "tcp"},
      {"TCP and TLS for one server", kStream, "10.0.0.1", {tcp, "turns://u:p@10.0.0.1:5349"}, "unspecified"},
      {"no stream URL at all", kStream, "10.0.0.1", {udp, plain}, "unspecified"},
      {"not a relay preference", 100u << 24, "10.0.0.1", {tcp}, "unspecified"},
      {"no priority", 0, "10.0.0.1", {tcp}, "unspecified"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(wr::relay_protocol_of(c.priority, c.server, c.uris), c.want);
  }
}

TEST(StatsReport, LooksEntriesUpById) {
  wr::StatsReport r;
  r.candidates = {{"ice-candidate-local_1", "host", "udp", "unspecified", "127.0.0.1", 5000, ""},
                  {"ice-candidate-remote_2", "prflx", "udp", "unspecified", "127.0.0.1", 6000, ""}};
  r.pairs = {{"pair_1", "ice-candidate-local_1", "ice-candidate-remote_2", false}};
  ASSERT_NE(r.pair("pair_1"), nullptr);
  EXPECT_EQ(r.candidate(r.pair("pair_1")->remote_candidate_id)->type, "prflx");
  EXPECT_EQ(r.candidate("missing"), nullptr);
  EXPECT_EQ(r.pair(""), nullptr);
  EXPECT_EQ(wr::state_name(wr::ConnectionState::Disconnected), "disconnected");
  EXPECT_EQ(wr::state_name(wr::ConnectionState::Failed), "failed");
}

TEST(SdpEdit, BundledSectionsGetTheFirstBundledSectionsIceCredentials) {
  const std::string head = "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n";
  auto section = [](const std::string& kind, const std::string& mid, const std::string& ice) {
    return "m=" + kind + " 9 X 1\r\nc=IN IP4 0.0.0.0\r\na=mid:" + mid + "\r\n" + ice + "a=setup:actpass\r\n";
  };
  auto ice = [](const std::string& ufrag, const std::string& pwd) {
    return "a=ice-ufrag:" + ufrag + "\r\na=ice-pwd:" + pwd + "\r\n";
  };
  struct Case {
    const char* name;
    std::string offer;
    std::string want;
  };
  const Case cases[] = {
      {"each section its own (aiortc)",
       head + "a=group:BUNDLE 0 1\r\n" + section("video", "0", ice("aaaa", "pa")) +
           section("application", "1", ice("bbbb", "pb")),
       head + "a=group:BUNDLE 0 1\r\n" + section("video", "0", ice("aaaa", "pa")) +
           section("application", "1", ice("aaaa", "pa"))},
      {"only the password differs",
       head + "a=group:BUNDLE 0 1\r\n" + section("video", "0", ice("aaaa", "pa")) +
           section("application", "1", ice("aaaa", "pb")),
       head + "a=group:BUNDLE 0 1\r\n" + section("video", "0", ice("aaaa", "pa")) +
           section("application", "1", ice("aaaa", "pa"))},
      {"the first bundled section in order, not the group's first name",
       head + "a=group:BUNDLE 1 0\r\n" + section("video", "0", ice("aaaa", "pa")) +
           section("application", "1", ice("bbbb", "pb")),
       head + "a=group:BUNDLE 1 0\r\n" + section("video", "0", ice("aaaa", "pa")) +
           section("application", "1", ice("aaaa", "pa"))},
      {"a section outside the bundle keeps its own",
       head + "a=group:BUNDLE 0 2\r\n" + section("video", "0", ice("aaaa", "pa")) +
           section("audio", "1", ice("cccc", "pc")) + section("application", "2", ice("bbbb", "pb")),
       head + "a=group:BUNDLE 0 2\r\n" + section("video", "0", ice("aaaa", "pa")) +
           section("audio", "1", ice("cccc", "pc")) + section("application", "2", ice("aaaa", "pa"))},
      {"a section without its own gets them; the session's are the first's otherwise",
       head + "a=group:BUNDLE 0 1\r\n" + ice("ssss", "ps") + section("video", "0", "") +
           section("application", "1", ice("bbbb", "pb")),
       head + "a=group:BUNDLE 0 1\r\n" + ice("ssss", "ps") + section("video", "0", "") + ice("ssss", "ps") +
           section("application", "1", ice("ssss", "ps"))},
      {"sections that agree (browsers): unchanged",
       head + "a=group:BUNDLE 0 1\r\n" + section("video", "0", ice("aaaa", "pa")) +
           section("application", "1", ice("aaaa", "pa")),
       head + "a=group:BUNDLE 0 1\r\n" + section("video", "0", ice("aaaa", "pa")) +
           section("application", "1", ice("aaaa", "pa"))},
      {"no bundle: unchanged",
       head + section("video", "0", ice("aaaa", "pa")) + section("application", "1", ice("bbbb", "pb")),
       head + section("video", "0", ice("aaaa", "pa")) + section("application", "1", ice("bbbb", "pb"))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(wr::with_bundle_ice_credentials(c.offer), c.want);
  }
  // Line ends as the offer has them.
  const std::string lf = "v=0\na=group:BUNDLE a b\nm=video 9 X 1\na=mid:a\na=ice-ufrag:u1\na=ice-pwd:p1\n"
                         "m=application 9 X 1\na=mid:b\na=ice-ufrag:u2\na=ice-pwd:p2\n";
  EXPECT_EQ(wr::with_bundle_ice_credentials(lf),
            "v=0\na=group:BUNDLE a b\nm=video 9 X 1\na=mid:a\na=ice-ufrag:u1\na=ice-pwd:p1\n"
            "m=application 9 X 1\na=mid:b\na=ice-ufrag:u1\na=ice-pwd:p1\n");
}

TEST(SdpEdit, AnswerGetsTheFeedbackItLacks) {
  const std::vector<wr::RtcpFeedback> all = wr::h264_codec("").rtcp_feedback;
  const std::string video = "m=video 9 UDP/TLS/RTP/SAVPF 102 103\r\na=mid:0\r\n";
  const std::string app = "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=mid:1\r\n";
  const std::string rtpmap = "a=rtpmap:102 H264/90000\r\n";
  const std::string fmtp = "a=fmtp:102 packetization-mode=1\r\n";
  const std::string rtx = "a=rtpmap:103 rtx/90000\r\na=fmtp:103 apt=102\r\n";
  const std::string four =
      "a=rtcp-fb:102 nack\r\na=rtcp-fb:102 nack pli\r\na=rtcp-fb:102 ccm fir\r\na=rtcp-fb:102 goog-remb\r\n";
  struct Case {
    const char* name;
    std::string answer;
    std::vector<wr::RtcpFeedback> feedback;
    std::string want;
  };
  const Case cases[] = {
      {"what webrtcbin answers: nack and pli kept, fir and remb added after them",
       "v=0\r\n" + video + rtpmap + "a=rtcp-fb:102 nack\r\na=rtcp-fb:102 nack pli\r\n" + fmtp + rtx + app, all,
       "v=0\r\n" + video + rtpmap + "a=rtcp-fb:102 nack\r\na=rtcp-fb:102 nack pli\r\n" + fmtp +
           "a=rtcp-fb:102 ccm fir\r\na=rtcp-fb:102 goog-remb\r\n" + rtx + app},
      {"none yet: after the payload type's lines",
       "v=0\r\n" + video + rtpmap + fmtp + rtx + app, all, "v=0\r\n" + video + rtpmap + fmtp + four + rtx + app},
      {"all there: unchanged", "v=0\r\n" + video + rtpmap + four + app, all,
       "v=0\r\n" + video + rtpmap + four + app},
      {"a wildcard line counts", "v=0\r\n" + video + rtpmap + "a=rtcp-fb:* nack\r\n" + app, {{"nack", ""}},
       "v=0\r\n" + video + rtpmap + "a=rtcp-fb:* nack\r\n" + app},
      {"another payload type's line does not",
       "v=0\r\n" + video + rtpmap + "a=rtcp-fb:1020 nack\r\n" + app, {{"nack", ""}},
       "v=0\r\n" + video + rtpmap + "a=rtcp-fb:102 nack\r\na=rtcp-fb:1020 nack\r\n" + app},
      {"no rtpmap for the payload type: unchanged", "v=0\r\n" + app, all, "v=0\r\n" + app},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(wr::with_rtcp_feedback(c.answer, 102, c.feedback), c.want);
  }
  EXPECT_EQ(wr::rtcp_feedback("v=0\r\n" + video + rtpmap + four + app, 102), all);
  EXPECT_EQ(wr::rtcp_feedback("v=0\r\n" + video + rtpmap + "a=rtcp-fb:* goog-remb\r\na=rtcp-fb:96 nack\r\n", 102),
            (std::vector<wr::RtcpFeedback>{{"goog-remb", ""}}));
  EXPECT_TRUE(wr::rtcp_feedback("v=0\r\n" + video + four, 102).empty());  // no rtpmap line
}

// A feedback entry's parameter is all its line holds after the type, so an
// entry reads back as it was written and an offered "ccm fir <more>" is not
// taken for "ccm fir" (the answer adds nothing the offer did not offer).
TEST(SdpEdit, FeedbackOfSeveralWordsReadsBackWhole) {
  const std::string head = "v=0\r\nm=video 9 UDP/TLS/RTP/SAVPF 96\r\na=mid:0\r\na=rtpmap:96 H264/90000\r\n";
  struct Case {
    const char* name;
    std::string lines;
    std::vector<wr::RtcpFeedback> read;
  };
  const Case cases[] = {
      {"a parameter of two words", "a=rtcp-fb:96 ccm tmmbr smaxpr=120\r\n", {{"ccm", "tmmbr smaxpr=120"}}},
      {"ccm fir with more", "a=rtcp-fb:96 ccm fir 1\r\na=rtcp-fb:96 nack\r\n", {{"ccm", "fir 1"}, {"nack", ""}}},
      {"spaces between the words", "a=rtcp-fb:96  nack   pli \r\n", {{"nack", "pli"}}},
      {"a wildcard line", "a=rtcp-fb:* trr-int 100 x\r\n", {{"trr-int", "100 x"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string sdp = head + c.lines;
    const auto read = wr::rtcp_feedback(sdp, 96);
    EXPECT_EQ(read, c.read);
    EXPECT_EQ(wr::with_rtcp_feedback(sdp, 96, read), sdp);  // nothing added again
    EXPECT_EQ(std::count(read.begin(), read.end(), wr::RtcpFeedback{"ccm", "fir"}), 0);
  }
  // What is written reads back as it was given, each entry once.
  const std::vector<wr::RtcpFeedback> written{{"ccm", "tmmbr smaxpr=120"}, {"nack", ""}, {"ccm", "tmmbr smaxpr=120"}};
  const std::string answer = wr::with_rtcp_feedback(head, 96, written);
  EXPECT_EQ(answer, head + "a=rtcp-fb:96 ccm tmmbr smaxpr=120\r\na=rtcp-fb:96 nack\r\n");
  EXPECT_EQ(wr::rtcp_feedback(answer, 96), (std::vector<wr::RtcpFeedback>{written[0], written[1]}));
}

// ---- the real stack -----------------------------------------------------------------

// An offer as aiortc (Debian 12) makes it for a receive-only video transceiver
// and a data channel: each bundled section has ICE credentials of its own,
// candidates in the offer, the data channel in the older SCTP form.
constexpr const char* kAiortcOffer =
    "v=0\r\n"
    "o=- 3911370561 3911370561 IN IP4 0.0.0.0\r\n"
    "s=-\r\n"
    "t=0 0\r\n"
    "a=group:BUNDLE 0 1\r\n"
    "a=msid-semantic:WMS *\r\n"
    "m=video 46203 UDP/TLS/RTP/SAVPF 97 98 99 100 101 102\r\n"
    "c=IN IP4 127.0.0.1\r\n"
    "a=recvonly\r\n"
    "a=extmap:1 urn:ietf:params:rtp-hdrext:sdes:mid\r\n"
    "a=extmap:2 http://www.webrtc.org/experiments/rtp-hdrext/abs-send-time\r\n"
    "a=mid:0\r\n"
    "a=msid:6a4f7d2e-6f55-4c38-9b1e-0c7f3e1d2a90 0e5c1b7a-2d4f-4a8e-b3c6-9f1d2e3a4b5c\r\n"
    "a=rtcp:9 IN IP4 0.0.0.0\r\n"
    "a=rtcp-mux\r\n"
    "a=ssrc-group:FID 2983407135 1604837216\r\n"
    "a=ssrc:2983407135 cname:{c4a1e0b2-7d3f-4e59-8a61-2b9c0d4e5f70}\r\n"
    "a=ssrc:1604837216 cname:{c4a1e0b2-7d3f-4e59-8a61-2b9c0d4e5f70}\r\n"
    "a=rtpmap:97 VP8/90000\r\n"
    "a=rtcp-fb:97 nack\r\n"
    "a=rtcp-fb:97 nack pli\r\n"
    "a=rtcp-fb:97 goog-remb\r\n"
    "a=rtpmap:98 rtx/90000\r\n"
    "a=fmtp:98 apt=97\r\n"
    "a=rtpmap:99 H264/90000\r\n"
    "a=rtcp-fb:99 nack\r\n"
    "a=rtcp-fb:99 nack pli\r\n"
    "a=rtcp-fb:99 goog-remb\r\n"
    "a=fmtp:99 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42001f\r\n"
    "a=rtpmap:100 rtx/90000\r\n"
    "a=fmtp:100 apt=99\r\n"
    "a=rtpmap:101 H264/90000\r\n"
    "a=rtcp-fb:101 nack\r\n"
    "a=rtcp-fb:101 nack pli\r\n"
    "a=rtcp-fb:101 goog-remb\r\n"
    "a=fmtp:101 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f\r\n"
    "a=rtpmap:102 rtx/90000\r\n"
    "a=fmtp:102 apt=101\r\n"
    "a=candidate:0d8f2b6a4c1e9f3d7b5a2c8e6f4d1a3b 1 udp 2130706431 127.0.0.1 46203 typ host\r\n"
    "a=end-of-candidates\r\n"
    "a=ice-ufrag:Wq4n\r\n"
    "a=ice-pwd:h2Xk9vLpB7cR3tZm8sQe1a\r\n"
    "a=fingerprint:sha-256 5C:1F:8A:3E:92:D4:07:B6:6E:21:F9:4C:A8:3D:5B:E0:17:C2:9F:64:0A:D8:B3:4E:71:2F:C6:95:E8:0B:3A:D7\r\n"
    "a=setup:actpass\r\n"
    "m=application 38744 DTLS/SCTP 5000\r\n"
    "c=IN IP4 127.0.0.1\r\n"
    "a=mid:1\r\n"
    "a=sctpmap:5000 webrtc-datachannel 65535\r\n"
    "a=max-message-size:65536\r\n"
    "a=candidate:7e3a9c1f5b2d8e4a6c0f3b9d1e7a5c2f 1 udp 2130706431 127.0.0.1 38744 typ host\r\n"
    "a=end-of-candidates\r\n"
    "a=ice-ufrag:Jd7s\r\n"
    "a=ice-pwd:Rk5mW2qYn8vT4xB6cL0pZe\r\n"
    "a=fingerprint:sha-256 5C:1F:8A:3E:92:D4:07:B6:6E:21:F9:4C:A8:3D:5B:E0:17:C2:9F:64:0A:D8:B3:4E:71:2F:C6:95:E8:0B:3A:D7\r\n"
    "a=setup:actpass\r\n";

class Quiet final : public wr::PeerObserver {
 public:
  void on_data_channel(std::shared_ptr<wr::DataChannel>) override {}
  void on_ice_candidate(wr::IceCandidate) override {}
  void on_connection_state(wr::ConnectionState) override {}
  void on_keyframe_request() override {}
};

class RealStack : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto stack = wr::Stack::create();
    ASSERT_TRUE(stack) << stack.error().text;
    stack_ = *stack;
  }
  static void TearDownTestSuite() { stack_.reset(); }

  void SetUp() override {
    ASSERT_TRUE(stack_);
    io_thread_ = std::thread([this] { io_.run(); });
  }
  void TearDown() override {
    if (peer_) {
      auto close = [](std::shared_ptr<wr::PeerTransport> p) -> vxr::core::runtime::Task<int> {
        p->close();
        co_return 0;
      };
      boost::asio::co_spawn(strand_, close(peer_), boost::asio::use_future).get();
    }
    peer_.reset();
    work_.reset();
    io_thread_.join();
  }

  // The session's way: the offer's H.264 choice, a peer on loopback, its answer.
  std::expected<std::string, wr::Error> answer(const std::string& offer) {
    const auto choice = wr::choose_h264(offer).value_or(wr::default_h264());
    payload_type_ = choice.payload_type;
    wr::Config config;
    config.local_addresses = {"127.0.0.1"};
    config.video = {choice.payload_type, choice.fmtp, wr::random_u32()};
    auto peer = stack_->create_peer(config, strand_, std::make_shared<Quiet>());
    if (!peer) return std::unexpected(peer.error());
    peer_ = *peer;
    auto run = [](std::shared_ptr<wr::PeerTransport> p, std::string sdp)
        -> vxr::core::runtime::Task<std::expected<std::string, wr::Error>> { co_return co_await p->answer(sdp); };
    return boost::asio::co_spawn(strand_, run(peer_, offer), boost::asio::use_future).get();
  }

  static inline std::shared_ptr<wr::Stack> stack_;
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_ =
      boost::asio::make_work_guard(io_);
  boost::asio::strand<boost::asio::io_context::executor_type> strand_ = boost::asio::make_strand(io_);
  std::thread io_thread_;
  std::shared_ptr<wr::PeerTransport> peer_;
  uint8_t payload_type_ = 0;
};

TEST_F(RealStack, AnOfferWhoseBundledSectionsHaveTheirOwnIceCredentialsIsAnswered) {
  auto got = answer(kAiortcOffer);
  ASSERT_TRUE(got) << got.error().text;
  EXPECT_EQ(payload_type_, 101);
  EXPECT_NE(got->find("a=group:BUNDLE 0 1"), std::string::npos) << *got;
  EXPECT_NE(got->find("m=video 9 UDP/TLS/RTP/SAVPF 101"), std::string::npos) << *got;
  EXPECT_NE(got->find("a=sendonly"), std::string::npos) << *got;
  EXPECT_NE(got->find("m=application"), std::string::npos) << *got;
  // The feedback the codec lists, as far as the offer names it: no FIR here.
  EXPECT_EQ(wr::rtcp_feedback(*got, 101),
            (std::vector<wr::RtcpFeedback>{{"nack", ""}, {"nack", "pli"}, {"goog-remb", ""}}))
      << *got;
}

// An offer that names every feedback (as Chromium's does) is answered with
// the codec's whole list.
TEST_F(RealStack, TheAnswerCarriesTheCodecsFeedback) {
  std::string offer = kAiortcOffer;
  const std::string remb = "a=rtcp-fb:101 goog-remb\r\n";
  offer.insert(offer.find(remb) + remb.size(), "a=rtcp-fb:101 ccm fir\r\na=rtcp-fb:101 transport-cc\r\n");
  auto got = answer(offer);
  ASSERT_TRUE(got) << got.error().text;
  const auto fb = wr::rtcp_feedback(*got, 101);
  for (const auto& want : wr::h264_codec("").rtcp_feedback) {
    SCOPED_TRACE(want.type + " " + want.parameter);
    EXPECT_EQ(std::count(fb.begin(), fb.end(), want), 1) << *got;
  }
}

// ---- a closed peer lets go of its webrtcbin ----------------------------------

using namespace std::chrono_literals;

// Tells when the host's webrtcbin has been finalized. Its element is caught
// as the adapter adds it to its pipeline (an emission hook on "element-added"
// sees every bin's additions; the viewer's own pipeline is left out). The
// mark is object data, which GObject frees last in finalization, after the
// element's own finalizer has stopped its threads.
class FinalizeWatch {
 public:
  explicit FinalizeWatch(GstElement* ignored_bin) : ignored_bin_(ignored_bin) {
    signal_ = g_signal_lookup("element-added", GST_TYPE_BIN);
    hook_ = g_signal_add_emission_hook(signal_, 0, &FinalizeWatch::on_added, this, nullptr);
  }
  ~FinalizeWatch() { g_signal_remove_emission_hook(signal_, hook_); }
  FinalizeWatch(const FinalizeWatch&) = delete;
  FinalizeWatch& operator=(const FinalizeWatch&) = delete;

  bool seen() {
    std::lock_guard lock(state_->mutex);
    return state_->watched > 0;
  }
  // True once every webrtcbin seen so far has been finalized; the limit
  // only stops a hang.
  bool await_finalized(std::chrono::seconds limit) {
    std::unique_lock lock(state_->mutex);
    return state_->cv.wait_for(lock, limit, [&] { return state_->watched > 0 && state_->finalized == state_->watched; });
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable cv;
    int watched = 0;
    int finalized = 0;
  };
  using StatePtr = std::shared_ptr<State>;

  static gboolean on_added(GSignalInvocationHint*, guint n, const GValue* values, gpointer data) {
    auto* self = static_cast<FinalizeWatch*>(data);
    if (n < 2 || g_value_get_object(&values[0]) == self->ignored_bin_) return TRUE;
    auto* element = GST_ELEMENT(g_value_get_object(&values[1]));
    GstElementFactory* factory = element ? gst_element_get_factory(element) : nullptr;
    if (!factory || std::string_view(GST_OBJECT_NAME(factory)) != "webrtcbin") return TRUE;
    {
      std::lock_guard lock(self->state_->mutex);
      ++self->state_->watched;
    }
    g_object_set_data_full(G_OBJECT(element), "vxr-test-finalize-watch", new StatePtr(self->state_), [](gpointer d) {
      std::unique_ptr<StatePtr> state(static_cast<StatePtr*>(d));
      std::lock_guard lock((*state)->mutex);
      ++(*state)->finalized;
      (*state)->cv.notify_all();
    });
    return TRUE;
  }

  GstElement* ignored_bin_;
  guint signal_ = 0;
  gulong hook_ = 0;
  StatePtr state_ = std::make_shared<State>();
};

// The host side of a connected pair: candidates go straight to the viewer,
// channels and states are kept for the test to await.
class PairHost final : public wr::PeerObserver {
 public:
  explicit PairHost(GstElement* viewer) : viewer_(viewer) {}
  void on_data_channel(std::shared_ptr<wr::DataChannel> channel) override {
    std::lock_guard lock(mutex_);
    channels_.push_back(std::move(channel));
    cv_.notify_all();
  }
  void on_ice_candidate(wr::IceCandidate c) override {
    g_signal_emit_by_name(viewer_, "add-ice-candidate", guint(c.sdp_mline_index.value_or(0)), c.candidate.c_str());
  }
  void on_connection_state(wr::ConnectionState s) override {
    std::lock_guard lock(mutex_);
    states_.push_back(s);
    cv_.notify_all();
  }
  void on_keyframe_request() override {}

  std::shared_ptr<wr::DataChannel> await_channel(const std::string& label, std::chrono::seconds limit) {
    std::unique_lock lock(mutex_);
    std::shared_ptr<wr::DataChannel> found;
    cv_.wait_for(lock, limit, [&] {
      for (auto& c : channels_)
        if (c->label() == label) found = c;
      return found != nullptr;
    });
    return found;
  }
  bool await_state(wr::ConnectionState s, std::chrono::seconds limit) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, limit, [&] { return std::find(states_.begin(), states_.end(), s) != states_.end(); });
  }

 private:
  GstElement* viewer_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::shared_ptr<wr::DataChannel>> channels_;
  std::vector<wr::ConnectionState> states_;
};

// A viewer on a webrtcbin of its own: receive-only H.264 and a "control"
// data channel, as the browser offers them.
class PairViewer {
 public:
  PairViewer() {
    pipeline_ = wr::impl::GRef<GstElement>::adopt(gst_pipeline_new("viewer"));
    webrtc_ = wr::impl::GRef<GstElement>::adopt(gst_element_factory_make("webrtcbin", "viewer-webrtc"));
    g_object_set(webrtc_.get(), "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, nullptr);
    gst_bin_add(GST_BIN(pipeline_.get()), webrtc_.get());
    // The host's video lands in a sink so the stream has somewhere to go.
    g_signal_connect(webrtc_.get(), "pad-added", G_CALLBACK(&PairViewer::on_pad), nullptr);
    wr::impl::CapsPtr caps(gst_caps_from_string(
        "application/x-rtp,media=video,encoding-name=H264,clock-rate=90000,payload=102,"
        "packetization-mode=(string)1,profile-level-id=(string)42e01f,level-asymmetry-allowed=(string)1"));
    GstWebRTCRTPTransceiver* transceiver = nullptr;
    g_signal_emit_by_name(webrtc_.get(), "add-transceiver", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_RECVONLY, caps.get(),
                          &transceiver);
    if (transceiver) gst_object_unref(transceiver);
  }
  ~PairViewer() {
    channel_.reset();
    gst_element_set_state(pipeline_.get(), GST_STATE_NULL);
  }

  GstElement* webrtc() const { return webrtc_.get(); }
  GstElement* pipeline() const { return pipeline_.get(); }

  // Starts, opens "control" and returns the offer, set as local description.
  std::optional<std::string> offer() {
    if (gst_element_set_state(pipeline_.get(), GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) return std::nullopt;
    GstWebRTCDataChannel* channel = nullptr;
    g_signal_emit_by_name(webrtc_.get(), "create-data-channel", "control", nullptr, &channel);
    channel_ = wr::impl::GRef<GstWebRTCDataChannel>::adopt(channel);
    if (!channel_) return std::nullopt;
    auto reply = run("create-offer", nullptr);
    GstWebRTCSessionDescription* raw = nullptr;
    if (reply) gst_structure_get(reply.get(), "offer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &raw, nullptr);
    wr::impl::DescriptionPtr offer(raw);
    if (!offer) return std::nullopt;
    run("set-local-description", offer.get());
    wr::impl::GText text(gst_sdp_message_as_text(offer->sdp));
    return wr::impl::to_string(text);
  }
  bool take_answer(const std::string& sdp) {
    GstSDPMessage* raw = nullptr;
    if (gst_sdp_message_new_from_text(sdp.c_str(), &raw) != GST_SDP_OK) return false;
    wr::impl::DescriptionPtr answer(gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_ANSWER, raw));
    run("set-remote-description", answer.get());
    return true;
  }

 private:
  // The test thread may wait on the viewer's promises: none of its own
  // callbacks runs here.
  wr::impl::StructurePtr run(const char* signal, gpointer arg) {
    wr::impl::PromisePtr promise(gst_promise_new());
    g_signal_emit_by_name(webrtc_.get(), signal, arg, promise.get());
    if (gst_promise_wait(promise.get()) != GST_PROMISE_RESULT_REPLIED) return nullptr;
    const GstStructure* reply = gst_promise_get_reply(promise.get());
    return wr::impl::StructurePtr(reply ? gst_structure_copy(reply) : nullptr);
  }

  static void on_pad(GstElement* webrtc, GstPad* pad, gpointer) {
    if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC) return;
    auto bin = wr::impl::GRef<GstElement>::adopt(GST_ELEMENT(gst_object_get_parent(GST_OBJECT(webrtc))));
    GstElement* sink = gst_element_factory_make("fakesink", nullptr);
    gst_bin_add(GST_BIN(bin.get()), sink);
    gst_element_sync_state_with_parent(sink);
    auto sink_pad = wr::impl::GRef<GstPad>::adopt(gst_element_get_static_pad(sink, "sink"));
    gst_pad_link(pad, sink_pad.get());
  }

  wr::impl::GRef<GstElement> pipeline_;
  wr::impl::GRef<GstElement> webrtc_;
  wr::impl::GRef<GstWebRTCDataChannel> channel_;
};

// The viewer's candidates reach the host on its strand, as the session's do.
struct ForwardCandidates {
  boost::asio::strand<boost::asio::io_context::executor_type> strand;
  std::shared_ptr<wr::PeerTransport> peer;

  static void on_candidate(GstElement*, guint mline, gchar* candidate, gpointer data) {
    auto* f = static_cast<ForwardCandidates*>(data);
    wr::IceCandidate c{candidate, std::nullopt, uint16_t(mline), std::nullopt};
    boost::asio::post(f->strand, [peer = f->peer, c] { (void)peer->add_remote_candidate(c); });
  }
  static void free(gpointer data, GClosure*) { delete static_cast<ForwardCandidates*>(data); }
};

// Every peer the host closes must take its webrtcbin with it (two threads
// and megabytes each), whoever still holds the peer or its channels: the
// session keeps both until it is gone. Once closed before any connection,
// once connected to a real viewer on loopback with its channel held.
TEST_F(RealStack, AClosedPeersWebrtcbinIsFinalized) {
  auto close_peer = [this] {
    auto close = [](std::shared_ptr<wr::PeerTransport> p) -> vxr::core::runtime::Task<int> {
      p->close();
      co_return 0;
    };
    boost::asio::co_spawn(strand_, close(peer_), boost::asio::use_future).get();
  };
  {
    SCOPED_TRACE("answered, never connected");
    FinalizeWatch watch(nullptr);
    auto got = answer(kAiortcOffer);
    ASSERT_TRUE(got) << got.error().text;
    ASSERT_TRUE(watch.seen());
    close_peer();
    EXPECT_TRUE(watch.await_finalized(30s)) << "the closed peer's webrtcbin was never finalized";
    peer_.reset();
  }
  {
    SCOPED_TRACE("connected, its channel held");
    PairViewer viewer;
    FinalizeWatch watch(viewer.pipeline());
    auto offer = viewer.offer();
    ASSERT_TRUE(offer);
    auto host = std::make_shared<PairHost>(viewer.webrtc());
    wr::Config config;
    config.local_addresses = {"127.0.0.1"};
    const auto choice = wr::choose_h264(*offer).value_or(wr::default_h264());
    config.video = {choice.payload_type, choice.fmtp, wr::random_u32()};
    auto peer = stack_->create_peer(config, strand_, host);
    ASSERT_TRUE(peer) << peer.error().text;
    peer_ = *peer;
    ASSERT_TRUE(watch.seen());
    g_signal_connect_data(viewer.webrtc(), "on-ice-candidate", G_CALLBACK(&ForwardCandidates::on_candidate),
                          new ForwardCandidates{strand_, peer_}, &ForwardCandidates::free, GConnectFlags(0));
    auto run = [](std::shared_ptr<wr::PeerTransport> p, std::string sdp)
        -> vxr::core::runtime::Task<std::expected<std::string, wr::Error>> { co_return co_await p->answer(sdp); };
    auto answered = boost::asio::co_spawn(strand_, run(peer_, *offer), boost::asio::use_future).get();
    ASSERT_TRUE(answered) << answered.error().text;
    ASSERT_TRUE(viewer.take_answer(*answered));
    auto control = host->await_channel("control", 60s);
    ASSERT_TRUE(control) << "the viewer's channel never reached the host";
    ASSERT_TRUE(host->await_state(wr::ConnectionState::Connected, 60s));

    close_peer();
    EXPECT_TRUE(watch.await_finalized(30s)) << "the closed peer's webrtcbin was never finalized";
    g_signal_handlers_disconnect_matched(viewer.webrtc(), G_SIGNAL_MATCH_ID,
                                         g_signal_lookup("on-ice-candidate", G_OBJECT_TYPE(viewer.webrtc())), 0,
                                         nullptr, nullptr, nullptr);
  }
}

// The NAL unit types in one RTP packet's payload: a single unit, each unit of
// an aggregate (STAP-A), a fragmented unit (FU-A) once, at its start.
void nal_types_of(GstBuffer* buffer, std::vector<int>& out) {
  GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
  if (!gst_rtp_buffer_map(buffer, GST_MAP_READ, &rtp)) return;
  const auto* p = static_cast<const uint8_t*>(gst_rtp_buffer_get_payload(&rtp));
  const size_t n = gst_rtp_buffer_get_payload_len(&rtp);
  if (n >= 1) {
    const int type = p[0] & 0x1f;
    if (type == 24) {
      for (size_t at = 1; at + 2 < n;) {
        const size_t len = size_t(p[at]) << 8 | p[at + 1];
        out.push_back(p[at + 2] & 0x1f);
        at += 2 + len;
      }
    } else if (type == 28) {
      if (n >= 2 && (p[1] & 0x80)) out.push_back(p[1] & 0x1f);
    } else {
      out.push_back(type);
    }
  }
  gst_rtp_buffer_unmap(&rtp);
}

GstPadProbeReturn collect_nal_types(GstPad*, GstPadProbeInfo* info, gpointer data) {
  auto* seen = static_cast<std::pair<std::mutex, std::vector<int>>*>(data);
  std::lock_guard lock(seen->first);
  if (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER) {
    nal_types_of(GST_PAD_PROBE_INFO_BUFFER(info), seen->second);
  } else if (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER_LIST) {
    GstBufferList* list = GST_PAD_PROBE_INFO_BUFFER_LIST(info);
    for (guint i = 0; i < gst_buffer_list_length(list); ++i) nal_types_of(gst_buffer_list_get(list, i), seen->second);
  }
  return GST_PAD_PROBE_OK;
}

// The access unit without its SPS and PPS.
std::vector<uint8_t> without_parameter_sets(const std::vector<uint8_t>& au) {
  std::vector<size_t> starts;
  for (size_t i = 0; i + 3 < au.size(); ++i)
    if (au[i] == 0 && au[i + 1] == 0 && au[i + 2] == 1) starts.push_back(i + 3);
  std::vector<uint8_t> out;
  for (size_t k = 0; k < starts.size(); ++k) {
    const size_t end = k + 1 < starts.size() ? starts[k + 1] - 3 : au.size();
    const int type = au[starts[k]] & 0x1f;
    if (type == 7 || type == 8) continue;
    out.insert(out.end(), {0, 0, 1});
    out.insert(out.end(), au.begin() + long(starts[k]), au.begin() + long(end));
  }
  return out;
}

// What the payloader sends: every IDR picture preceded by one SPS and one
// PPS, whether the encoder put them in front of each IDR itself (OpenH264
// does) or only in front of the first, and also when the later IDRs answer
// a keyframe request (the stack asks for all headers on a full intra
// request, not on a picture loss); no parameter sets before other pictures.
TEST(VideoChain, EachIdrCarriesItsSpsAndPpsOnce) {
  gst_init(nullptr, nullptr);
  enum class Ask { None, PictureLoss, FullIntra };
  struct Case {
    const char* name;
    bool strip_later_sets;
    Ask ask;
  } cases[] = {{"sets with each IDR", false, Ask::None},
               {"sets with the first IDR only", true, Ask::None},
               {"IDRs asked for by picture loss", false, Ask::PictureLoss},
               {"IDRs asked for by full intra request", false, Ask::FullIntra},
               {"full intra request, sets with the first IDR only", true, Ask::FullIntra}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto chain = wr::impl::make_video_chain({102, "", 0x1234});
    ASSERT_TRUE(chain) << chain.error().text;
    auto pipeline = wr::impl::GRef<GstElement>::adopt(gst_pipeline_new(nullptr));
    auto sink = wr::impl::GRef<GstElement>::adopt(gst_element_factory_make("fakesink", nullptr));
    ASSERT_TRUE(pipeline && sink);
    g_object_set(sink.get(), "sync", FALSE, nullptr);
    gst_bin_add(GST_BIN(pipeline.get()), sink.get());
    ASSERT_TRUE(wr::impl::add_video_chain(GST_BIN(pipeline.get()), *chain));
    ASSERT_TRUE(gst_element_link(chain->pay.get(), sink.get()));
    std::pair<std::mutex, std::vector<int>> seen;
    auto pad = wr::impl::GRef<GstPad>::adopt(gst_element_get_static_pad(chain->pay.get(), "src"));
    gst_pad_add_probe(pad.get(), GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
                      collect_nal_types, &seen, nullptr);
    ASSERT_NE(gst_element_set_state(pipeline.get(), GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);

    auto enc = vxr::test::TestH264Encoder::create(320, 180, 30);
    ASSERT_NE(enc, nullptr);
    std::vector<std::string> want;
    for (int i = 0; i < 12; ++i) {
      bool idr = false;
      auto au = enc->encode(i, i == 0 || i == 5 || i == 9, idr);
      if (au.empty()) continue;
      if (c.strip_later_sets && idr && i > 0) au = without_parameter_sets(au);
      if (idr && i > 0 && c.ask != Ask::None) {
        // As the stack sends it upstream from the payloader on the request.
        gst_pad_send_event(pad.get(), gst_video_event_new_upstream_force_key_unit(
                                          GST_CLOCK_TIME_NONE, c.ask == Ask::FullIntra, 1));
      }
      want.push_back(idr ? "IDR SP" : "P ");
      GstBuffer* buffer = gst_buffer_new_memdup(au.data(), au.size());
      GST_BUFFER_PTS(buffer) = GST_BUFFER_DTS(buffer) = GstClockTime(i) * 33'333'333;
      if (!idr) GST_BUFFER_FLAG_SET(buffer, GST_BUFFER_FLAG_DELTA_UNIT);
      ASSERT_EQ(gst_app_src_push_buffer(GST_APP_SRC(chain->src.get()), buffer), GST_FLOW_OK);
    }
    ASSERT_EQ(std::count(want.begin(), want.end(), "IDR SP"), 3);
    gst_app_src_end_of_stream(GST_APP_SRC(chain->src.get()));
    auto bus = wr::impl::GRef<GstBus>::adopt(gst_element_get_bus(pipeline.get()));
    GstMessage* end = gst_bus_timed_pop_filtered(bus.get(), 30 * GST_SECOND,
                                                 GstMessageType(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
    ASSERT_NE(end, nullptr);
    EXPECT_EQ(GST_MESSAGE_TYPE(end), GST_MESSAGE_EOS);
    gst_message_unref(end);
    gst_element_set_state(pipeline.get(), GST_STATE_NULL);

    // Per picture: the SPS and PPS that came since the previous one.
    std::vector<std::string> pictures;
    std::string sets;
    for (int type : seen.second) {
      if (type == 7) sets += "S";
      else if (type == 8) sets += "P";
      else if (type == 1 || type == 5) {
        pictures.push_back((type == 5 ? "IDR " : "P ") + sets);
        sets.clear();
      }
    }
    EXPECT_EQ(pictures, want);
  }
}

}  // namespace
