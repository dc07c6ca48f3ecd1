/*
 * Checks the JSON messages exchanged with a signalling service, in both directions.
 * SignalIn::parse turns a text into one of several message types chosen by "t", and
 * SignalOut::to_json writes the outgoing ones. The data of a signal message stays a free JSON
 * value at that level; read_signal_payload then interprets it as a session description or a
 * candidate, and offer_mid picks the media id out of the description text. Most tests are tables
 * in which an empty optional stands for a refusal.
 */
#include "proto/signalling.h"

#include <gtest/gtest.h>

namespace vxr::core::proto {
namespace {

using In = SignalIn;

// The message object is itself one nesting level, so 126 extra brackets make 127 levels, which
// still parse, and 127 make 128, which do not. The limit holds even though the brackets sit in a
// member that is otherwise ignored.
std::string deep_ping(int extra_levels) {
  return R"({"t":"ping","x":)" + std::string(extra_levels, '[') + std::string(extra_levels, ']') +
         "}";
}

TEST(SignalIn, Reading) {
  struct Case {
    std::string text;
    std::optional<In> want;
  };
  In::Incoming bare;
  bare.session = "s1";
  // A copy of the plain message, so the two differ only in via_invite. An empty JSON object there
  // must give a present Invite with default members, not an absent one.
  In::Incoming invited = bare;
  invited.via_invite = Invite{};
  In::Incoming full;
  full.session = "s2";
  full.from = "f";
  full.from_id = "123456789";
  full.from_name = "Ann \"A\"";
  full.from_alias = "ann";
  full.alias_changed_recently = true;
  full.id_restored = true;
  full.same_account = true;
  full.account = "acc";
  full.message = "hi";
  full.from_pub = "pub";
  full.from_pub_changed_at = 1700000000;
  // The JSON for this invite gives only input and files in its perm, plus an unknown member; the
  // two left out read as false. This is more lenient than Perm::deserialize, which refuses a
  // missing clipboard.
  full.via_invite = Invite{"inv", 5, {true, false, true, false}, 3600, true, false, "note"};
  // Unknown members are skipped and "t" may stand anywhere, but a repeated known member is
  // refused. Inside the free data of a signal the last duplicate wins instead, so b becomes 2.
  // Null counts as absent for turn and alias, yet is an error for id, urls, from_name and reason.
  // Data must be present, though it may be null. A timestamp must be a non-negative integer
  // literal: 1.7e9 is refused although it equals 1700000000.
  const Case cases[] = {
      {R"({"t":"ping"})", In{In::Ping{}}},
      {R"({"t":"ping","extra":{"a":[1]}})", In{In::Ping{}}},
      {R"({"t":"pong"})", In{In::Pong{}}},
      {R"({"t":"ping","t":"ping"})", std::nullopt},
      {R"({"t":"Registered","id":"1"})", std::nullopt},
      {R"({"t":3})", std::nullopt},
      {R"({"id":"1"})", std::nullopt},
      {R"("ping")", std::nullopt},
      {R"({"t":"ping"}{"t":"ping"})", std::nullopt},
      {R"({"t":"ping")", std::nullopt},
      {deep_ping(126), In{In::Ping{}}},
      {deep_ping(127), std::nullopt},
      // registered
      {R"({"t":"registered","id":"123"})", In{In::Registered{"123", std::nullopt, std::nullopt}}},
      {R"({"t":"registered","id":"123","turn":null,"alias":null})",
       In{In::Registered{"123", std::nullopt, std::nullopt}}},
      {R"({"t":"registered","id":"123","turn":{},"alias":"desk"})",
       In{In::Registered{"123", TurnInfo{}, "desk"}}},
      {R"({"t":"registered","id":"1","turn":{"urls":["turn:a","turns:b"],"username":"u",)"
       R"("credential":"c","ttl":86400,"x":1}})",
       In{In::Registered{"1", TurnInfo{{"turn:a", "turns:b"}, "u", "c", 86400}, std::nullopt}}},
      {R"({"t":"registered","id":"1","turn":{"urls":null}})", std::nullopt},
      {R"({"t":"registered","id":"1","turn":{"urls":["a",1]}})", std::nullopt},
      {R"({"t":"registered","id":"1","turn":{"ttl":1,"ttl":2}})", std::nullopt},
      {R"({"t":"registered"})", std::nullopt},
      {R"({"t":"registered","id":null})", std::nullopt},
      {R"({"t":"registered","id":"1","id":"1"})", std::nullopt},
      // incoming
      {R"({"t":"incoming","session":"s1"})", In{bare}},
      {R"({"session":"s1","t":"incoming"})", In{bare}},
      {R"({"t":"incoming","session":"s1","via_invite":{}})", In{invited}},
      {R"({"t":"incoming","session":"s2","from":"f","from_id":"123456789",)"
       R"("from_name":"Ann \"A\"","from_alias":"ann","alias_changed_recently":true,)"
       R"("id_restored":true,"same_account":true,"account":"acc","message":"hi",)"
       R"("from_pub":"pub","from_pub_changed_at":1700000000,"via_invite":{"invite_id":"inv",)"
       R"("created_at":5,"perm":{"input":true,"files":true,"other":1},)"
       R"("session_limit_secs":3600,"pin_used":true,"require_accept":false,"note":"note"}})",
       In{full}},
      {R"({"t":"incoming","session":"s1","from_pub_changed_at":1700000000.5})", std::nullopt},
      {R"({"t":"incoming","session":"s1","from_pub_changed_at":1.7e9})", std::nullopt},
      {R"({"t":"incoming","session":"s1","from_pub_changed_at":-5})", std::nullopt},
      {R"({"t":"incoming","session":"s1","from_name":null})", std::nullopt},
      {R"({"t":"incoming","session":"s1","via_invite":{"require_accept":null}})", std::nullopt},
      {R"({"t":"incoming","session":"s1","session":"s1"})", std::nullopt},
      {R"({"t":"incoming"})", std::nullopt},
      // signal
      {R"({"t":"signal","session":"s","data":null})", In{In::Signal{"s", nullptr}}},
      {R"({"t":"signal","session":"s","data":{"b":1,"b":2,"a":[true]}})",
       In{In::Signal{"s", json::Value{{"a", {true}}, {"b", 2}}}}},
      {R"({"t":"signal","session":"s"})", std::nullopt},
      {R"({"t":"signal","session":"s","data":1,"data":1})", std::nullopt},
      // bye, error, update_available
      {R"({"t":"bye","session":"s"})", In{In::Bye{"s", ""}}},
      {R"({"t":"bye","session":"s","reason":"closed"})", In{In::Bye{"s", "closed"}}},
      {R"({"t":"bye","session":"s","reason":null})", std::nullopt},
      {R"({"t":"error"})", In{In::Error{"", ""}}},
      {R"({"t":"error","code":"busy","msg":"m"})", In{In::Error{"busy", "m"}}},
      {R"({"t":"error","code":5})", std::nullopt},
      {R"({"t":"update_available"})", In{In::UpdateAvailable{""}}},
      {R"({"t":"update_available","version":"1.2.3"})", In{In::UpdateAvailable{"1.2.3"}}},
  };
  for (const auto& c : cases) {
    // The nested texts are long: with 126 levels the text has 16 + 252 + 1 = 269 characters, so
    // the trace shows only the start.
    SCOPED_TRACE(c.text.substr(0, 120));
    EXPECT_EQ(In::parse(c.text), c.want);
  }
}

TEST(SignalIn, TrailingCharacters) {
  const std::string msg = R"({"session":"s","t":"bye"})";
  for (const char* tail : {"", " ", "\t", "\n", "\r", " \r\n\t "}) {
    SCOPED_TRACE(testing::PrintToString(tail));
    EXPECT_TRUE(In::parse(msg + tail));
  }
  // Only the four JSON whitespace characters may follow a message. Vertical tab, form feed and the
  // UTF-8 no-break space do not count, so a general "is space" test would accept too much here.
  for (const char* tail : {"x", ",", "}", "\v", "\f", "0", "\xC2\xA0"}) {
    SCOPED_TRACE(testing::PrintToString(tail));
    EXPECT_FALSE(In::parse(msg + tail));
  }
}

TEST(SignalOut, Writing) {
  struct Case {
    SignalOut msg;
    std::string want;
  };
  // Message members have a fixed order with "t" first, but payloads pass through json::Value and
  // come out sorted by key: dtls_sig before sdp, and sdpMLineIndex before sdpMid because 'L' sorts
  // below 'i'. In a register message an absent id is written as null while an absent pub is left
  // out, and v and os have defaults. The candidate's last two fields, "frag" and "u", are not
  // written.
  const Case cases[] = {
      {{SignalOut::Ping{}}, R"({"t":"ping"})"},
      {{SignalOut::Pong{}}, R"({"t":"pong"})"},
      {{SignalOut::Register{1, "123456789", "key", "Desk", "linux", "0.1.0", "PUB"}},
       R"({"t":"register","v":1,"id":"123456789","key":"key","name":"Desk","os":"linux",)"
       R"("app":"0.1.0","pub":"PUB"})"},
      {{SignalOut::Register{.key = "k", .name = "a\"b\nc", .app = "2.0"}},
       R"({"t":"register","v":1,"id":null,"key":"k","name":"a\"b\nc","os":"linux","app":"2.0"})"},
      {{SignalOut::Bye{"s", "rejected"}}, R"({"t":"bye","session":"s","reason":"rejected"})"},
      {{SignalOut::Signal{"s", SdpPayload{SdpType::Answer, "v=0\r\n", json::Value{{"v", 1}}}
                                   .to_value()}},
       R"({"t":"signal","session":"s","data":{"dtls_sig":{"v":1},"sdp":{"sdp":"v=0\r\n",)"
       R"("type":"answer"}}})"},
      {{SignalOut::Signal{"s", CandidatePayload{"candidate:1 1 udp 1 1.2.3.4 5 typ host", "0", 0,
                                                "frag", "u"}
                                   .to_value()}},
       R"({"t":"signal","session":"s","data":{"candidate":{"candidate":"candidate:1 1 udp 1 )"
       R"(1.2.3.4 5 typ host","sdpMLineIndex":0,"sdpMid":"0"}}})"},
      {{SignalOut::Signal{"s", nullptr}}, R"({"t":"signal","session":"s","data":null})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(c.msg.to_json(), c.want);
  }
}

TEST(SignalPayload, Reading) {
  using Payload = std::variant<SdpPayload, CandidatePayload>;
  struct Case {
    const char* data;
    std::optional<Payload> want;
  };
  // A present "sdp" decides the kind: when it is malformed the reader refuses the whole payload
  // and does not fall back to a valid "candidate" beside it. A null dtls_sig, sdpMid or
  // sdpMLineIndex reads as absent. The line index must fit 16 bits, so 65536 is refused.
  // usernameFragment and url are read here even though writing omits them.
  const Case cases[] = {
      {R"({"sdp":{"type":"offer","sdp":"v=0"},"dtls_sig":{"v":1,"fp":"x","sig":"y"}})",
       Payload{SdpPayload{SdpType::Offer, "v=0", json::Value{{"fp", "x"}, {"sig", "y"}, {"v", 1}}}}},
      {R"({"sdp":{"type":"rollback","sdp":"","x":1}})",
       Payload{SdpPayload{SdpType::Rollback, "", std::nullopt}}},
      {R"({"sdp":{"type":"pranswer","sdp":"s"},"dtls_sig":null})",
       Payload{SdpPayload{SdpType::Pranswer, "s", std::nullopt}}},
      {R"({"sdp":{"type":"Offer","sdp":"v=0"}})", std::nullopt},
      {R"({"sdp":{"sdp":"v=0"}})", std::nullopt},
      {R"({"sdp":"v=0","candidate":{"candidate":"candidate:x"}})", std::nullopt},
      {R"({"candidate":{"candidate":"candidate:x","sdpMid":"0","sdpMLineIndex":1,)"
       R"("usernameFragment":"f","url":"u"}})",
       Payload{CandidatePayload{"candidate:x", "0", 1, "f", "u"}}},
      {R"({"candidate":{"candidate":"candidate:x","sdpMid":null,"sdpMLineIndex":null}})",
       Payload{CandidatePayload{"candidate:x"}}},
      {R"({"candidate":{"candidate":"candidate:x","sdpMLineIndex":65536}})", std::nullopt},
      {R"({"candidate":{"sdpMid":"0"}})", std::nullopt},
      {R"({"candidate":"candidate:x"})", std::nullopt},
      {R"({"other":1})", std::nullopt},
      {R"(null)", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data);
    EXPECT_EQ(read_signal_payload(json::Value::parse(c.data)), c.want);
  }
}

TEST(SignalPayload, OfferMid) {
  struct Case {
    const char* sdp;
    std::optional<std::string> want;
  };
  // The first matching line wins, so video0 is returned and not 1. Blanks around the line and
  // around the value are trimmed, and a bare \n ends a line as well. An attribute with nothing
  // after the colon gives an empty string, which differs from no attribute at all; "a=mid:" must
  // start the line, so "b=a=mid:3" does not match.
  const Case cases[] = {
      {"v=0\r\nm=video 9 UDP/TLS/RTP/SAVPF 96\r\na=mid:video0\r\na=mid:1\r\n", "video0"},
      {"v=0\n   a=mid:  2 \t\n", "2"},
      {"v=0\r\na=mid:", ""},
      {"v=0\r\nb=a=mid:3\r\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sdp);
    EXPECT_EQ(offer_mid(c.sdp), c.want);
  }
}

}  // namespace
}  // namespace vxr::core::proto
