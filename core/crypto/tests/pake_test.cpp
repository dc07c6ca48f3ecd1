/*
 * Runs the password exchange between a host that holds a stored Argon2 string and a viewer that
 * holds the typed password, and checks that it ends in matching confirmations or in nothing.
 * HostPake::start gives host state and a JSON offer, ViewerPake::respond turns the offer into the
 * viewer's key and a reply, HostPake::finish consumes the state and answers with a tag, and
 * check_confirm judges that tag on the viewer side. Tests that need just the outcome go through
 * run_exchange, while those that alter or reroute a message call the steps themselves. The hashes
 * come from libargon2, so the code under test is measured against the reference implementation.
 */
#include "pake.h"

#include "crypto.h"
#include "encoding.h"
#include "phc.h"

#include <argon2.h>
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

namespace vxr::crypto::pake {
namespace {

using nlohmann::json;

constexpr std::string_view kViewerList = "sha-256 AA:BB";
constexpr std::string_view kHostList = "sha-256 CC:DD";

// A PHC string made by the reference Argon2 with cheap parameters.
std::string stored_hash(std::string_view password, argon2_type type = Argon2_id,
                        std::uint32_t version = ARGON2_VERSION_13, std::uint32_t lanes = 1,
                        std::size_t len = 32, std::uint32_t passes = 1,
                        std::string_view salt = "0123456789abcdef", std::uint32_t memory_kib = 0) {
  std::vector<std::uint8_t> hash(len);
  std::string encoded(256, '\0');
  // A memory_kib of 0 selects 8 KiB per lane, the least Argon2 allows, so 4 lanes hash with 32
  // KiB. That keeps the many hashes made here cheap.
  EXPECT_EQ(argon2_hash(passes, memory_kib ? memory_kib : 8 * lanes, lanes, password.data(), password.size(), salt.data(),
                        salt.size(), hash.data(), hash.size(), encoded.data(), encoded.size(), type,
                        version),
            ARGON2_OK);
  // argon2_hash ends its text with a NUL inside the 256-character buffer. Without this cut the
  // padding zeros would stay part of the string and reach the parser.
  encoded.resize(encoded.find('\0'));
  return encoded;
}

// A default Outcome means that nobody confirmed. viewer_accepts can turn true only when
// host_confirm is set, because the viewer has no tag to check otherwise.
struct Outcome {
  std::optional<std::string> host_confirm;  // from finish
  bool viewer_accepts = false;              // check_confirm on the viewer side
};

// One exchange; the viewer side may see other inputs than the host side.
Outcome run_exchange(std::string_view stored, std::string_view typed, std::string_view host_session = "s1",
                 std::string_view viewer_session = "s1", std::string_view viewer_vlist = kViewerList,
                 std::string_view viewer_hlist = kHostList, std::string_view host_vlist = kViewerList,
                 std::string_view host_hlist = kHostList) {
  auto started = HostPake::start(stored, host_session, host_vlist, host_hlist);
  EXPECT_TRUE(started.has_value());
  // The ASSERT macros can't be used in a function that returns a value, so each step is an EXPECT
  // followed by an explicit return. A failed start or respond is thus reported as a test failure
  // even when the caller expects no confirmation.
  if (!started) return {};
  auto replied = ViewerPake::respond(typed, started->second, viewer_session, viewer_vlist, viewer_hlist);
  // The streamed error() is evaluated only if the expectation fails, so it isn't read from a
  // result that holds a value.
  EXPECT_TRUE(replied.has_value()) << replied.error();
  if (!replied) return {};
  const auto& reply = replied->second;
  Outcome out;
  // The host state is moved into finish, so one start serves one finish.
  out.host_confirm = HostPake::finish(std::move(started->first), reply["msg"].get<std::string>(),
                                      reply["confirm"].get<std::string>());
  // The viewer checks the tag with its own key and its own session name, not the host's. The role
  // is "host" because the host made this tag.
  if (out.host_confirm)
    out.viewer_accepts = check_confirm(replied->first.key(), "host", viewer_session, *out.host_confirm);
  return out;
}

class Pake : public testing::Test {
 protected:
  // A fatal failure in SetUp makes gtest skip the test body, so no test runs on a library that
  // failed to initialise.
  void SetUp() override { ASSERT_TRUE(init()); }
};

TEST_F(Pake, RightPasswordConfirmsOnBothSides) {
  const auto out = run_exchange(stored_hash("hunter2"), "hunter2");
  ASSERT_TRUE(out.host_confirm.has_value());
  // 32 bytes in unpadded base64url take 43 characters: 30 bytes give 40, and the last 2 bytes give
  // 3 more.
  EXPECT_EQ(out.host_confirm->size(), 43u);
  EXPECT_TRUE(out.viewer_accepts);
}

// No mismatch shows up early: run_exchange itself expects start and respond to succeed, so the
// refusal has to come from finish, when the host checks the viewer's confirmation.
TEST_F(Pake, AnyMismatchGivesNoKey) {
  const std::string stored = stored_hash("hunter2");
  struct Case {
    // In the last four names the first letter is the side that sees the list and the second is
    // whose list it is, so vh is the host list as the viewer saw it.
    std::string_view name, typed, host_session, viewer_session, vv, vh, hv, hh;
  };
  // The "lists swapped" row uses the same two texts as the host but in the other positions, so it
  // is refused only if the exchange binds each list to its place.
  const Case cases[] = {
      {"wrong password", "hunter3", "s1", "s1", kViewerList, kHostList, kViewerList, kHostList},
      {"empty password", "", "s1", "s1", kViewerList, kHostList, kViewerList, kHostList},
      {"viewer saw another viewer list", "hunter2", "s1", "s1", "sha-256 EE", kHostList, kViewerList, kHostList},
      {"viewer saw another host list", "hunter2", "s1", "s1", kViewerList, "sha-256 EE", kViewerList, kHostList},
      {"lists swapped", "hunter2", "s1", "s1", kHostList, kViewerList, kViewerList, kHostList},
      {"reply made for another session", "hunter2", "s2", "s1", kViewerList, kHostList, kViewerList, kHostList},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto out = run_exchange(stored, c.typed, c.host_session, c.viewer_session, c.vv, c.vh, c.hv, c.hh);
    EXPECT_FALSE(out.host_confirm.has_value());
  }
}

TEST_F(Pake, ReplyReplayedIntoAnotherSessionIsRefused) {
  const std::string stored = stored_hash("hunter2");
  auto first = HostPake::start(stored, "s1", kViewerList, kHostList);
  ASSERT_TRUE(first);
  auto reply = ViewerPake::respond("hunter2", first->second, "s1", kViewerList, kHostList);
  ASSERT_TRUE(reply);
  // Password and lists equal those of the first exchange. Among the inputs just the session name
  // differs.
  auto second = HostPake::start(stored, "s2", kViewerList, kHostList);
  ASSERT_TRUE(second);
  // This consumes the state of the second exchange and leaves the first one usable. The acceptance
  // that follows proves the reply itself was good, so the refusal isn't due to a broken message.
  EXPECT_FALSE(HostPake::finish(std::move(second->first), reply->second["msg"].get<std::string>(),
                                reply->second["confirm"].get<std::string>()));
  // The original session still accepts it.
  EXPECT_TRUE(HostPake::finish(std::move(first->first), reply->second["msg"].get<std::string>(),
                               reply->second["confirm"].get<std::string>()));
}

TEST_F(Pake, TamperedReplyIsRefused) {
  const std::string stored = stored_hash("hunter2");
  // Replaces the byte at a position instead of toggling it, so callers that want a one-bit change
  // pass the old byte ^ 1. Decoding and encoding again keeps the text well formed, which makes the
  // changed content the reason for refusal and not the encoding.
  auto flip = [](std::string& text, std::size_t at, std::uint8_t value) {
    auto b = b64url_decode(text).value();
    b[at] = value;
    text = b64url_encode(b);
  };
  struct Case {
    std::string_view name;
    std::function<void(std::string& msg, std::string& confirm, const Key& key)> tamper;
  };
  // The "side B" row rewrites the leading side letter, which is 'A' in a viewer message. The host
  // role row builds its tag with the viewer's real key and the right session, so the role alone
  // makes it wrong.
  const Case cases[] = {
      {"msg changed", [&](auto& m, auto&, auto&) { flip(m, 5, b64url_decode(m).value()[5] ^ 1); }},
      {"msg not base64url", [](auto& m, auto&, auto&) { m += "="; }},
      {"msg from side B", [&](auto& m, auto&, auto&) { flip(m, 0, 'B'); }},
      {"confirm changed", [&](auto&, auto& k, auto&) { flip(k, 0, b64url_decode(k).value()[0] ^ 1); }},
      {"confirm padded", [](auto&, auto& k, auto&) { k += "="; }},
      {"confirm of 31 bytes",
       [](auto&, auto& k, auto&) {
         // The decoded bytes need a named variable because the span only points into them. The 31
         // bytes kept encode to 42 characters of valid base64url.
         const auto b = b64url_decode(k).value();
         k = b64url_encode(std::span(b).first(31));
       }},
      {"confirm of the host role", [](auto&, auto& k, const Key& key) { k = confirm_tag(key, "host", "s1"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs its own exchange, since finish uses up the host state even when it refuses.
    auto started = HostPake::start(stored, "s1", kViewerList, kHostList);
    ASSERT_TRUE(started);
    auto reply = ViewerPake::respond("hunter2", started->second, "s1", kViewerList, kHostList);
    ASSERT_TRUE(reply);
    // These are copies, so the tampering leaves the reply as it was made.
    std::string msg = reply->second["msg"], confirm = reply->second["confirm"];
    c.tamper(msg, confirm, reply->first.key());
    EXPECT_FALSE(HostPake::finish(std::move(started->first), msg, confirm));
  }
}

TEST_F(Pake, OfferAndReplyShapes) {
  auto started = HostPake::start(stored_hash("pw"), "s1", kViewerList, kHostList);
  ASSERT_TRUE(started);
  const json& offer = started->second;
  // nlohmann::json keeps object members sorted by name, so the text of the offer is predictable.
  // The expected prefix is exactly 30 characters long.
  EXPECT_EQ(offer.dump().substr(0, 30), R"({"alg":"argon2id","i":1,"len":)");
  std::vector<std::string> keys;
  for (const auto& [k, _] : offer.items()) keys.push_back(k);
  // Comparing the whole list catches an extra member as well as a missing one.
  EXPECT_EQ(keys, (std::vector<std::string>{"alg", "i", "len", "m", "msg", "p", "salt", "t", "ver"}));
  EXPECT_EQ(offer["t"], "pake");
  // The cost values come from the defaults of stored_hash: one lane gives 8 KiB, and version 19 is
  // 0x13.
  EXPECT_EQ(offer["m"], 8);
  EXPECT_EQ(offer["p"], 1);
  EXPECT_EQ(offer["len"], 32);
  EXPECT_EQ(offer["ver"], 19);
  EXPECT_EQ(offer["salt"], b64url_encode(std::vector<std::uint8_t>{'0', '1', '2', '3', '4', '5', '6', '7',
                                                                    '8', '9', 'a', 'b', 'c', 'd', 'e', 'f'}));
  // 44 characters carry 33 bytes, the first of which is the side letter: 'B' for the host and 'A'
  // for the viewer.
  EXPECT_EQ(offer["msg"].get<std::string>().size(), 44u);
  EXPECT_EQ(b64url_decode(offer["msg"].get<std::string>()).value()[0], 'B');

  auto reply = ViewerPake::respond("pw", offer, "s1", kViewerList, kHostList);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->second.dump().substr(0, 11), R"({"confirm":)");
  EXPECT_EQ(reply->second.size(), 3u);
  EXPECT_EQ(reply->second["t"], "pake");
  EXPECT_EQ(reply->second["msg"].get<std::string>().size(), 44u);
  EXPECT_EQ(b64url_decode(reply->second["msg"].get<std::string>()).value()[0], 'A');
  EXPECT_EQ(reply->second["confirm"].get<std::string>().size(), 43u);
  EXPECT_EQ(reply->first.session(), "s1");
}

// The viewer derives with libsodium where it covers the parameters (version
// 19, one lane, a 16-byte salt, argon2i from 3 passes) and with libargon2
// otherwise; either way its bytes are the reference Argon2's, which made the
// host's hash.
TEST_F(Pake, EveryArgon2VariantAndVersionWorks) {
  // Rows may stop after alg. The defaults then give one pass, the 16-byte salt and 8 KiB per lane.
  struct Case {
    argon2_type type;
    std::uint32_t version, lanes;
    std::size_t len;
    std::string_view alg;
    std::uint32_t passes = 1;
    std::string_view salt = "0123456789abcdef";
    std::uint32_t memory_kib = 0;
  };
  // Each row of the last group misses one of libsodium's conditions: argon2i with 2 passes, a salt
  // of 8 bytes, a salt of 17 bytes, and two lanes.
  const Case cases[] = {{Argon2_d, ARGON2_VERSION_13, 1, 16, "argon2d"},
                        {Argon2_i, ARGON2_VERSION_10, 2, 64, "argon2i"},
                        {Argon2_id, ARGON2_VERSION_10, 4, 24, "argon2id"},
                        // libsodium's ground
                        {Argon2_id, ARGON2_VERSION_13, 1, 16, "argon2id", 3},
                        {Argon2_i, ARGON2_VERSION_13, 1, 32, "argon2i", 3},
                        {Argon2_id, ARGON2_VERSION_13, 1, 32, "argon2id", 2, "0123456789abcdef", 19456},
                        // just outside it
                        {Argon2_i, ARGON2_VERSION_13, 1, 32, "argon2i", 2},
                        {Argon2_id, ARGON2_VERSION_13, 1, 32, "argon2id", 1, "01234567"},
                        {Argon2_id, ARGON2_VERSION_13, 1, 32, "argon2id", 1, "0123456789abcdef0"},
                        {Argon2_id, ARGON2_VERSION_13, 2, 32, "argon2id"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.alg << " v" << c.version << " p" << c.lanes << " t" << c.passes
                                    << " salt " << c.salt.size());
    const std::string stored = stored_hash("pw", c.type, c.version, c.lanes, c.len, c.passes, c.salt, c.memory_kib);
    // This offer is only inspected. run_exchange starts its own exchange from the same stored
    // text.
    auto started = HostPake::start(stored, "s", kViewerList, kHostList);
    ASSERT_TRUE(started);
    EXPECT_EQ(started->second["alg"], c.alg);
    EXPECT_EQ(started->second["ver"], c.version);
    EXPECT_EQ(started->second["p"], c.lanes);
    EXPECT_EQ(started->second["len"], c.len);
    const auto out = run_exchange(stored, "pw");
    EXPECT_TRUE(out.viewer_accepts);
    EXPECT_FALSE(run_exchange(stored, "pW").host_confirm);
  }
}

TEST_F(Pake, StoredTextWithoutVersionOffersVersion19) {
  std::string stored = stored_hash("pw");
  const auto at = stored.find("$v=19");
  ASSERT_NE(at, std::string::npos);
  // Removes the five characters "$v=19" with their dollar sign, so the text goes on directly with
  // "$m=8". The hash was still computed with version 19, so the exchange below succeeds only if
  // the viewer derives with that version.
  stored.erase(at, 5);
  auto started = HostPake::start(stored, "s", kViewerList, kHostList);
  ASSERT_TRUE(started);
  EXPECT_EQ(started->second["ver"], 19);
  EXPECT_TRUE(run_exchange(stored, "pw").viewer_accepts);
}

TEST_F(Pake, UnusableStoredTextGivesNoOffer) {
  const std::string salt = "MDEyMzQ1Njc4OWFiY2RlZg";  // 16 bytes
  const std::string hash = "aGFzaGhhc2hoYXNoaGFzaGhhc2hoYXNoaGFzaGhhc2g";  // 32 bytes
  // The size limits are passed by one byte: 66 characters decode to 49 bytes and 87 characters to
  // 65. With p=2 at least 16 KiB would be needed, so m=8 is refused there although it is enough
  // for one lane.
  const std::string cases[] = {
      "",
      "hunter2",
      "$scrypt$ln=16,r=8,p=1$" + salt + "$" + hash,
      "$2b$12$R9h/cIPz0gi.URNNX3kh2OPST9/PgBkqquzi.Ss7KIUgO2t0jWMUW",
      "$argon2id$v=19$m=8,t=1,p=1",                            // no salt, no hash
      "$argon2id$v=19$m=8,t=1,p=1$" + salt,                    // no hash
      "$argon2id$v=18$m=8,t=1,p=1$" + salt + "$" + hash,       // no such version
      "$argon2id$v=19$m=7,t=1,p=1$" + salt + "$" + hash,       // memory below 8
      "$argon2id$v=19$m=8,t=1,p=2$" + salt + "$" + hash,       // memory below 8 per lane
      "$argon2id$v=19$m=8,t=0,p=1$" + salt + "$" + hash,
      "$argon2id$v=19$m=8,t=1,p=0$" + salt + "$" + hash,
      "$argon2id$v=19$t=1,p=1$" + salt + "$" + hash,           // m missing
      "$argon2id$v=19$m=8,t=1,p=1,data=YWQ$" + salt + "$" + hash,
      "$argon2id$v=19$m=8,t=1,p=1$c2Fs.dA$" + hash,            // salt not decodable
      "$argon2id$v=19$m=8,t=1,p=1$" + std::string(66, 'A') + "$" + hash,  // salt over 48 bytes
      "$argon2id$v=19$m=8,t=1,p=1$" + salt + "$" + std::string(87, 'A'),  // hash over 64 bytes
      "$argon2id$v=19$m=8,t=1,p=1$" + salt + "$AAAA",          // hash of 3 bytes
      "$Argon2id$v=19$m=8,t=1,p=1$" + salt + "$" + hash,
  };
  for (const auto& stored : cases) {
    SCOPED_TRACE(stored);
    EXPECT_FALSE(HostPake::start(stored, "s", kViewerList, kHostList).has_value());
  }
  // The control case: the same salt and hash with valid parameters do give an offer, so the
  // refusals above come from the altered part. The host can't tell at this point whether the hash
  // belongs to any password.
  EXPECT_TRUE(HostPake::start("$argon2id$v=19$m=8,t=1,p=1$" + salt + "$" + hash, "s", kViewerList, kHostList));
}

TEST_F(Pake, CheckConfirm) {
  Key key{};
  key[0] = 7;
  const std::string tag = confirm_tag(key, "host", "s1");
  EXPECT_EQ(tag.size(), 43u);
  EXPECT_TRUE(check_confirm(key, "host", "s1", tag));
  Key other = key;
  // Differs from key in the last byte alone, so a tag that ignored the end of the key would be
  // caught.
  other[31] = 1;
  auto bytes = b64url_decode(tag).value();
  // Shortening the decoded bytes and encoding them again gives valid text of 42 characters, so
  // this case tests the length of the tag and not its encoding.
  bytes.pop_back();
  const std::string short_tag = b64url_encode(bytes);
  struct Case {
    std::string_view name;
    const Key& key;
    std::string_view role, session;
    std::string received;
  };
  const Case cases[] = {{"padded", key, "host", "s1", tag + "="},
                        {"31 bytes", key, "host", "s1", short_tag},
                        {"other role", key, "viewer", "s1", tag},
                        {"other session", key, "host", "s2", tag},
                        {"other key", other, "host", "s1", tag},
                        {"empty", key, "host", "s1", ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(check_confirm(c.key, c.role, c.session, c.received));
  }
}

TEST_F(Pake, HashPasswordWritesTheStandardArgon2idString) {
  const auto a = hash_password("zażółć");
  const auto b = hash_password("zażółć");
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  for (const auto& h : {*a, *b}) {
    SCOPED_TRACE(h);
    EXPECT_TRUE(h.starts_with("$argon2id$v=19$m=19456,t=2,p=1$"));
    const auto p = phc::parse(h);
    ASSERT_TRUE(p);
    // The parser leaves the salt as base64 text but returns the hash as decoded bytes, so only the
    // salt is decoded here.
    EXPECT_EQ(b64_decode(*p->salt).value().size(), 16u);
    EXPECT_EQ(p->hash->size(), 32u);
    // The length is in bytes, not letters: this password has 6 letters but 10 bytes in UTF-8.
    EXPECT_EQ(argon2id_verify(h.c_str(), "zażółć", std::strlen("zażółć")), ARGON2_OK);
  }
  // The prefix checked above is 31 characters long, and the 16-byte salt after it takes 22.
  EXPECT_NE(a->substr(31, 22), b->substr(31, 22));  // fresh salts
  EXPECT_TRUE(run_exchange(*a, "zażółć").viewer_accepts);
  // Letters stripped of their accents are another password.
  EXPECT_FALSE(run_exchange(*a, "zazolc").host_confirm);
}

}  // namespace
}  // namespace vxr::crypto::pake
