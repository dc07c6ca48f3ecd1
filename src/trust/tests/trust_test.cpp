/*
 * Runs the viewer's trust store against real files in a temporary folder and real keys: the pins
 * of host keys and aliases, the installation's identity, and the password exchange with a host. A
 * check pins on first contact and afterwards compares with the pin, which then changes only by an
 * explicit repin or store. Many tests are sequences in which each step relies on the files or the
 * pending exchange left by the steps before it, so their lines can't be reordered freely. Messages
 * are compared with the captured log, which is cleared where an earlier line could count.
 */
#include "trust/trust.h"

#include "crypto.h"
#include "log_capture.h"
#include "temp_dir.h"

#include <sys/stat.h>

#include <thread>

#include <gtest/gtest.h>

namespace vxr::app::trust {
namespace {

using crypto::identity::HostIdentity;
using test::read_file;
namespace stdfs = std::filesystem;

// The signature tests depend on the fingerprint line: a signature made over this text must fail
// once that line changes.
const std::string kAnswer =
    "v=0\r\na=fingerprint:sha-256 AB:CD:EF\r\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n";

// The pin files lie beside the identity.json path given to `trust_`, while the installation's key
// lies in the data folder. `tmp_` is declared first because `trust_` takes its paths from it; it
// also outlives `trust_`, as members are destroyed in reverse order.
class TrustTest : public testing::Test {
 protected:
  // Runs before any fixture object exists, so the crypto library is ready when the member `host_`
  // generates its key.
  static void SetUpTestSuite() { ASSERT_TRUE(crypto::init()); }
  TrustTest() {
    stdfs::create_directories(tmp_ / "cfg");
    stdfs::create_directories(tmp_ / "data");
  }
  stdfs::path keys() const { return tmp_ / "cfg/host_keys.json"; }
  stdfs::path aliases() const { return tmp_ / "cfg/host_aliases.json"; }

  test::TempDir tmp_;
  Trust trust_{tmp_ / "cfg/identity.json", tmp_ / "data"};
  HostIdentity host_ = HostIdentity::generate();
};

// A missing file is a normal empty start, but a file with no text is damaged. Damage is judged for
// the whole file: {"a":"1","b":2} yields no pins, not just the valid "a".
TEST_F(TrustTest, PinFilesRead) {
  struct Case {
    std::string name;
    std::optional<std::string> text;  // none: no file
    PinMap want;
    bool damaged;
  } cases[] = {
      {"missing", std::nullopt, {}, false},
      {"object", R"({"a":"1","b@qv":"2"})", {{"a", "1"}, {"b@qv", "2"}}, false},
      {"trailing blanks", "{\"a\":\"1\"}\n \t", {{"a", "1"}}, false},
      {"array", R"(["a","b"])", {}, true},
      {"trailing junk", R"({"a":"1"} x)", {}, true},
      {"number value", R"({"a":"1","b":2})", {}, true},
      {"not json", "{", {}, true},
      {"empty", "", {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    stdfs::remove(keys());
    if (c.text) tmp_.write("cfg/host_keys.json", *c.text);
    auto file = read_pin_file(keys());
    EXPECT_EQ(file.pins, c.want);
    EXPECT_EQ(!file.damage.empty(), c.damaged);
    // The short form gives the same pins and leaves out the damage, so a damaged file looks empty
    // to its callers.
    EXPECT_EQ(read_pins(keys()), c.want);
  }
}

// The second store must keep the first entry, and the third replaces K1 with K3 under the same
// name. The exact text also fixes the two-space indent and the absence of a final newline.
TEST_F(TrustTest, StoreWritesPrettyPrivateAndKeepsDamagedFiles) {
  ASSERT_TRUE(trust_.store(keys(), "123456789", "K1"));
  ASSERT_TRUE(trust_.store(keys(), "office@qv", "K2"));
  ASSERT_TRUE(trust_.store(keys(), "123456789", "K3"));
  EXPECT_EQ(read_file(keys()), "{\n  \"123456789\": \"K3\",\n  \"office@qv\": \"K2\"\n}");
  struct stat st{};
  ASSERT_EQ(::stat(keys().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A damaged file is kept aside, not silently replaced.
  tmp_.write("cfg/host_aliases.json", R"(["old pins"])");
  test::clear_log();
  ASSERT_TRUE(trust_.store(aliases(), "a@qv", "111111111"));
  EXPECT_EQ(read_file(tmp_ / "cfg/host_aliases.json.bad"), R"(["old pins"])");
  EXPECT_EQ(read_pins(aliases()), (PinMap{{"a@qv", "111111111"}}));
  EXPECT_TRUE(test::logged_containing("host_aliases.json uszkodzony"));
}

// A file that can't be read is not the same as a damaged one: its pins may be good, so the store
// must fail and neither replace it nor move it to .bad.
TEST_F(TrustTest, UnreadableFileFailsTheStore) {
  if (::geteuid() == 0) {
    // Root reads any file: use a folder in the file's place instead.
    stdfs::create_directories(keys());
  } else {
    tmp_.write("cfg/host_keys.json", R"({"a":"1"})");
    ::chmod(keys().c_str(), 0);
  }
  EXPECT_FALSE(trust_.store(keys(), "b", "2"));
  EXPECT_FALSE(stdfs::exists(tmp_ / "cfg/host_keys.json.bad"));
}

// One host number goes through its whole life: first contact, repeated contact, a changed key, a
// repin by the user, then bad signatures. A second number, never pinned, covers the cases without
// a known key.
TEST_F(TrustTest, HostVerifySequence) {
  const auto k = host_.public_key_text();
  const auto sig = host_.sign_sdp("s1", "host", kAnswer);
  using R = HostCheck::Result;

  // First contact: the server's key verifies and is pinned.
  EXPECT_EQ(trust_.host_verify("123456789", "s1", kAnswer, &sig, k), (HostCheck{R::Ok, true}));
  EXPECT_EQ(read_pins(keys()), (PinMap{{"123456789", k}}));
  const auto before = read_file(keys());
  // Same key again, with or without the server's report.
  EXPECT_EQ(trust_.host_verify("123456789", "s1", kAnswer, &sig, k), (HostCheck{R::Ok, false}));
  EXPECT_EQ(trust_.host_verify("123456789", "s1", kAnswer, &sig, std::nullopt),
            (HostCheck{R::Ok, false}));
  // A repeated check must not alter the file, so its text is compared, not only its pins.
  EXPECT_EQ(read_file(keys()), before);

  // The server reports another key: never pinned here.
  const auto other = HostIdentity::generate();
  const auto k2 = other.public_key_text();
  const auto sig2 = other.sign_sdp("s2", "host", kAnswer);
  // `sig2` is a valid signature by the reported key `k2`, yet the pin `k` decides. The answer
  // carries `k2`, which is what the repin below takes.
  auto changed = trust_.host_verify("123456789", "s2", kAnswer, &sig2, k2);
  EXPECT_EQ(changed, (HostCheck{R::KeyChanged, false, k2}));
  // `first` is false here and is left out of the JSON; it appears only when true.
  EXPECT_EQ(changed.to_json().dump(), R"({"result":"key_changed","key":")" + k2 + "\"}");
  EXPECT_EQ(read_pins(keys()).at("123456789"), k);
  ASSERT_TRUE(trust_.host_repin("123456789", k2));
  EXPECT_TRUE(test::logged("klucz hosta 123456789 zmieniony przez użytkownika"));
  EXPECT_EQ(trust_.host_verify("123456789", "s2", kAnswer, &sig2, k2), (HostCheck{R::Ok, false}));

  // Pinned key but no signature, or a signature of the wrong session,
  // fingerprint or role.
  EXPECT_EQ(trust_.host_verify("123456789", "s2", kAnswer, nullptr, k2).result, R::BadSignature);
  // A JSON null must count as no signature, just like the null pointer above.
  const nlohmann::json null_sig;
  EXPECT_EQ(trust_.host_verify("123456789", "s2", kAnswer, &null_sig, k2).result, R::BadSignature);
  EXPECT_EQ(trust_.host_verify("123456789", "s3", kAnswer, &sig2, k2).result, R::BadSignature);
  // Five characters are swapped, so AB:CD:EF becomes 11:22:EF in a copy, while `sig2` still covers
  // the old fingerprint.
  const auto other_fp = std::string(kAnswer).replace(kAnswer.find("AB:CD"), 5, "11:22");
  EXPECT_EQ(trust_.host_verify("123456789", "s2", other_fp, &sig2, k2).result, R::BadSignature);
  // Right key, session and fingerprint, but signed in the viewer's role: a viewer's signature
  // can't pass for a host's.
  const auto viewer_sig = other.sign_sdp("s2", "viewer", kAnswer);
  EXPECT_EQ(trust_.host_verify("123456789", "s2", kAnswer, &viewer_sig, k2).result,
            R::BadSignature);

  // Nothing known: legacy, whatever the signature.
  EXPECT_EQ(trust_.host_verify("555555555", "s1", kAnswer, &sig, std::nullopt).to_json().dump(),
            R"({"result":"legacy"})");
  EXPECT_EQ(trust_.host_verify("555555555", "s1", kAnswer, nullptr, std::nullopt).result,
            R::Legacy);
  EXPECT_FALSE(read_pins(keys()).contains("555555555"));
  // A first contact with a bad signature pins nothing.
  EXPECT_EQ(trust_.host_verify("555555555", "s9", kAnswer, &sig, k).result, R::BadSignature);
  EXPECT_FALSE(read_pins(keys()).contains("555555555"));
}

// An array is a damaged pin file and holds no pins, so the host counts as a first contact and the
// store writes a proper object in its place.
TEST_F(TrustTest, FirstUseOnAnArrayFileAndAFailedPin) {
  const auto k = host_.public_key_text();
  const auto sig = host_.sign_sdp("s1", "host", kAnswer);
  tmp_.write("cfg/host_keys.json", "[]");
  EXPECT_EQ(trust_.host_verify("123456789", "s1", kAnswer, &sig, k).to_json().dump(),
            R"({"result":"ok","first":true})");
  EXPECT_EQ(read_pins(keys()), (PinMap{{"123456789", k}}));

  // A write that fails still answers ok with first, and says why in the log.
  Trust broken(tmp_ / "cfg/identity.json/x/identity.json", tmp_ / "data");
  tmp_.write("cfg/identity.json", "{}");  // a file where the folder should be
  test::clear_log();
  EXPECT_EQ(broken.host_verify("123456789", "s1", kAnswer, &sig, k),
            (HostCheck{HostCheck::Result::Ok, true}));
  EXPECT_TRUE(test::logged_containing("zapis klucza hosta 123456789: "));
}

// A changed target is only reported: the alias keeps 123456789 until alias_pin moves it, and only
// then does 987654321 count as the same.
TEST_F(TrustTest, AliasSequence) {
  EXPECT_EQ(trust_.alias_check("office@qv", "123456789"), AliasCheck::First);
  EXPECT_EQ(read_pins(aliases()), (PinMap{{"office@qv", "123456789"}}));
  EXPECT_EQ(trust_.alias_check("office@qv", "123456789"), AliasCheck::Same);
  EXPECT_EQ(trust_.alias_check("office@qv", "987654321"), AliasCheck::Changed);
  EXPECT_EQ(read_pins(aliases()).at("office@qv"), "123456789");
  ASSERT_TRUE(trust_.alias_pin("office@qv", "987654321"));
  EXPECT_TRUE(test::logged("alias office@qv przypięty do 987654321 przez użytkownika"));
  EXPECT_EQ(trust_.alias_check("office@qv", "987654321"), AliasCheck::Same);
  EXPECT_EQ(to_string(AliasCheck::Changed), "changed");
}

// Each store adds a member to what the file already holds. If two stores could interleave, one
// would write back a map without the other's entry; the names a0 to a49 and b0 to b49 don't
// overlap, so any loss shows as fewer than 100.
TEST_F(TrustTest, TwoThreadsPinningKeepBothMembers) {
  constexpr int kEach = 50;
  auto pin = [this](char who) {
    for (int k = 0; k < kEach; ++k) {
      ASSERT_TRUE(trust_.store(keys(), std::string(1, who) + std::to_string(k), "K"));
    }
  };
  std::thread a(pin, 'a'), b(pin, 'b');
  a.join();
  b.join();
  EXPECT_EQ(read_pins(keys()).size(), 2u * kEach);
}

// The host side creates the key first and the trust store must then load that same key from the
// data folder, not make its own. The signature check shows that the private half matches too.
TEST_F(TrustTest, IdentityIsTheHostsKey) {
  auto host_side = HostIdentity::load_or_create(tmp_ / "data");
  ASSERT_TRUE(host_side);
  EXPECT_EQ(trust_.identity().public_key_text(), host_side->public_key_text());
  const auto sig = trust_.identity().sign_sdp("s1", "viewer", kAnswer);
  auto ok = crypto::identity::verify_sdp(host_side->public_key_text(), std::nullopt, "s1",
                                         "viewer", &sig, kAnswer);
  EXPECT_TRUE(ok);
}

// The temporary key is kept for the life of the object, so a second call returns the same key and
// doesn't warn again. The damaged file stays as it was.
TEST_F(TrustTest, DamagedKeyFileGivesATemporaryKeyOnce) {
  tmp_.write("data/identity.key", "not a key");
  test::clear_log();
  const auto first = trust_.identity().public_key_text();
  EXPECT_EQ(first.size(), 43u);
  EXPECT_EQ(trust_.identity().public_key_text(), first);
  int warnings = 0;
  for (const auto& line : test::log_lines()) {
    if (line.message == "klucz instalacji: uszkodzony identity.key - tymczasowy") ++warnings;
  }
  EXPECT_EQ(warnings, 1);
  EXPECT_EQ(read_file(tmp_ / "data/identity.key"), "not a key");
}

// Adds the host's side of the password exchange. The password is hashed once for the suite and
// shared by its tests, which only read it.
class PakeTest : public TrustTest {
 protected:
  static void SetUpTestSuite() {
    // This function hides the one in TrustTest, so it has to initialise the crypto library itself.
    ASSERT_TRUE(crypto::init());
    stored_ = new std::string(*crypto::pake::hash_password("correct horse"));
  }
  static void TearDownTestSuite() { delete stored_; }
  // Returns the host's secret state and the offer to send. The state is moved out, since finish()
  // takes it by move and ends that exchange.
  std::pair<crypto::pake::HostPake, nlohmann::json> host_start(const std::string& session) {
    auto started = crypto::pake::HostPake::start(*stored_, session, "V", "H");
    EXPECT_TRUE(started);
    return std::move(*started);
  }
  static std::string* stored_;
};
std::string* PakeTest::stored_ = nullptr;

// The path is offer, reply with `msg` and `confirm`, the host's check of that confirm, then the
// host's own confirm back to the trust store.
TEST_F(PakeTest, RightPasswordConfirmsWrongDoesNot) {
  auto [host, offer] = host_start("s1");
  auto reply = trust_.pake_respond("s1", "correct horse", offer, "V", "H");
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ((*reply)["t"], "pake");
  auto confirm = crypto::pake::HostPake::finish(std::move(host), (*reply)["msg"].get<std::string>(),
                                                (*reply)["confirm"].get<std::string>());
  ASSERT_TRUE(confirm);
  EXPECT_TRUE(trust_.pake_confirmed("s1", *confirm));
  EXPECT_FALSE(trust_.pake_confirmed("s1", *confirm));  // used up

  auto [host2, offer2] = host_start("s2");
  // With a wrong password the reply is still made; it is the host's finish() that finds the
  // mismatch.
  auto wrong = trust_.pake_respond("s2", "wrong horse", offer2, "V", "H");
  ASSERT_TRUE(wrong);
  EXPECT_FALSE(crypto::pake::HostPake::finish(std::move(host2), (*wrong)["msg"].get<std::string>(),
                                              (*wrong)["confirm"].get<std::string>()));
}

// One pending exchange is kept per session. Both hosts finish properly with their own replies, so
// the two refusals below come from the stored state alone.
TEST_F(PakeTest, SecondRespondWinsAndAWrongConfirmUsesItUp) {
  auto [host_a, offer_a] = host_start("s1");
  auto [host_b, offer_b] = host_start("s1");
  auto a = trust_.pake_respond("s1", "correct horse", offer_a, "V", "H");
  auto b = trust_.pake_respond("s1", "correct horse", offer_b, "V", "H");
  ASSERT_TRUE(a && b);
  auto confirm_a = crypto::pake::HostPake::finish(std::move(host_a), (*a)["msg"].get<std::string>(),
                                                  (*a)["confirm"].get<std::string>());
  auto confirm_b = crypto::pake::HostPake::finish(std::move(host_b), (*b)["msg"].get<std::string>(),
                                                  (*b)["confirm"].get<std::string>());
  ASSERT_TRUE(confirm_a && confirm_b);
  EXPECT_FALSE(trust_.pake_confirmed("s1", *confirm_a));  // the first exchange was replaced
  EXPECT_FALSE(trust_.pake_confirmed("s1", *confirm_b));  // and that test used up the second

  // The same rule in a fresh session: a wrong confirm leaves no second try, so even the right one
  // is then refused.
  auto [host_c, offer_c] = host_start("s3");
  auto c = trust_.pake_respond("s3", "correct horse", offer_c, "V", "H");
  ASSERT_TRUE(c);
  auto confirm_c = crypto::pake::HostPake::finish(std::move(host_c), (*c)["msg"].get<std::string>(),
                                                  (*c)["confirm"].get<std::string>());
  ASSERT_TRUE(confirm_c);
  EXPECT_FALSE(trust_.pake_confirmed("s3", "AAAA"));
  EXPECT_FALSE(trust_.pake_confirmed("s3", *confirm_c));
  EXPECT_FALSE(trust_.pake_confirmed("never", *confirm_c));
}

TEST_F(PakeTest, UnusableOfferStoresNothing) {
  auto [host, offer] = host_start("s1");
  offer.erase("msg");
  auto reply = trust_.pake_respond("s1", "correct horse", offer, "V", "H");
  ASSERT_FALSE(reply);
  EXPECT_TRUE(reply.error().starts_with("pake: ")) << reply.error();
  offer = host_start("s1").second;
  // 1u << 30 is 1073741824, above the limit, so the offer is refused with its own message.
  offer["m"] = 1u << 30;
  reply = trust_.pake_respond("s1", "correct horse", offer, "V", "H");
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), "pake: parametry poza limitem");
  EXPECT_FALSE(trust_.pake_confirmed("s1", "AAAA"));
}

}  // namespace
}  // namespace vxr::app::trust
