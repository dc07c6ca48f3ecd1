// The adapter's pure parts: H.264 choice, SDP readers and edits, ICE server
// URL forms, statistics look-ups.
#include "webrtc/webrtc.h"
#include "webrtc/codec.h"
#include "webrtc/ice_servers.h"
#include "webrtc/sdp_edit.h"
#include "webrtc/impl/peer_core.h"

#include "log_capture.h"

#include <gtest/gtest.h>

#include <set>

namespace wr = vxr::core::webrtc;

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
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(wr::with_fmtp(c.in, 102, fmtp), c.want);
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
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(wr::with_max_message_size(c.in, 65536), c.want);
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

}  // namespace
