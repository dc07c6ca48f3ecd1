/*
 * Tests the host's signing identity in two parts: the key file on disk, and the signed statement
 * that ties an SDP's fingerprints to a session and a role. The file tests work in a fresh
 * directory, load the key through a shared fixture, and compare the result, the log lines and the
 * bytes left on disk. The attestation tests sign with newly generated keys and then alter the
 * inputs case by case. Fingerprint functions are checked against fixed expected texts.
 */
#include "identity.h"

#include "crypto.h"
#include "encoding.h"

#include <sodium.h>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <sstream>

namespace vxr::crypto::identity {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// RFC 8032, test 1.
constexpr std::string_view kSeedHex = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
// The public key that belongs to the seed above, as unpadded base64url.
constexpr std::string_view kPubText = "11qYAYKxCrfVS_7TyWQHOg7hcvPapiMlrwIaaPcHURo";
// The first 8 bytes of the SHA-256 of the decoded key, as 16 hex digits.
constexpr std::string_view kPubShort = "21fe31dfa154a261";

class KeyFile : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(init());
    // Process id plus a random number keep test processes running in parallel out of each other's
    // directories.
    dir_ = fs::temp_directory_path() /
           ("vxr-identity-" + std::to_string(::getpid()) + "-" + std::to_string(std::random_device{}()));
    fs::create_directories(dir_);
  }
  // Runs even after a failed ASSERT in the test body, so the directory does not outlive the test.
  void TearDown() override { fs::remove_all(dir_); }

  fs::path key_path() const { return dir_ / "identity.key"; }
  // The stream is a temporary that closes at the end of the statement, so the content is on file
  // before the next load. Opening it truncates, which lets the loops below reuse one path. Binary
  // mode keeps "\r\n" unchanged.
  void write(std::string_view content) const {
    std::ofstream(key_path(), std::ios::binary) << content;
  }
  std::string read() const {
    std::ifstream in(key_path(), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  std::expected<HostIdentity, std::string> load() {
    return HostIdentity::load_or_create(dir_, [this](const std::string& line) { lines_.push_back(line); });
  }

  fs::path dir_;
  // Gathers the log lines of every load() in one test and is not cleared between them, so the
  // sizes checked below are totals.
  std::vector<std::string> lines_;
};

TEST_F(KeyFile, AcceptsTheSeedInAnyCaseWithSurroundingWhiteSpace) {
  const std::string upper = [] {
    std::string s(kSeedHex);
    for (auto& c : s) c = static_cast<char>(std::toupper(c));
    return s;
  }();
  // All variants hold the same seed, so each must lead to the same public key.
  const std::string contents[] = {std::string(kSeedHex), std::string(kSeedHex) + "\n",
                                  "  " + std::string(kSeedHex) + " \t", upper,
                                  "\r\n" + std::string(kSeedHex) + "\r\n"};
  for (const auto& content : contents) {
    SCOPED_TRACE(content);
    write(content);
    auto id = load();
    ASSERT_TRUE(id.has_value()) << id.error();
    EXPECT_EQ(id->public_key_text(), kPubText);
    EXPECT_EQ(read(), content) << "a loaded file is never rewritten";
  }
  // Loading an existing key logs nothing; a line is expected just when a key is created.
  EXPECT_TRUE(lines_.empty());
}

TEST_F(KeyFile, DamagedFileIsReportedAndKeptByteForByte) {
  const std::string seed(kSeedHex);
  // The "g", inner space and "+" cases are still 64 characters long, so a length check alone would
  // let them through. The empty file matters too: it exists, so it must count as damaged and not
  // as a first start.
  const std::string contents[] = {
      seed.substr(1),                           // 63 digits
      seed + "0",                               // 65 digits
      seed.substr(0, 63) + "g",                 // not hex
      seed.substr(0, 30) + " " + seed.substr(31),
      std::string("+") + seed.substr(1),
      "",
      // Not UTF-8: kept as damaged, never replaced by a new key.
      std::string("\xff\xfe") + seed,
      seed + "\xc3",
  };
  for (const auto& content : contents) {
    SCOPED_TRACE(testing::PrintToString(content));
    write(content);
    auto id = load();
    // This has to be an ASSERT, because calling error() on a result that holds a value is
    // undefined.
    ASSERT_FALSE(id.has_value());
    EXPECT_EQ(id.error(), "uszkodzony identity.key");
    EXPECT_EQ(read(), content);
    // Every later start fails the same way.
    EXPECT_FALSE(load().has_value());
  }
  EXPECT_TRUE(lines_.empty());
}

TEST_F(KeyFile, MissingFileIsCreatedPrivateAndReported) {
  auto id = load();
  ASSERT_TRUE(id.has_value()) << id.error();

  struct stat st{};
  ASSERT_EQ(::stat(key_path().c_str(), &st), 0);
  // st_mode also carries the file type, so the mask keeps the permission bits alone: read and
  // write for the owner, nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600);
  const std::string content = read();
  // A 32-byte seed is 64 hex digits, which leaves no room for a trailing line feed.
  ASSERT_EQ(content.size(), 64u);
  EXPECT_EQ(content.find_first_not_of("0123456789abcdef"), std::string::npos);

  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_EQ(lines_[0], "nowy klucz tozsamosci: " + fingerprint_of(id->public_key_text()));
  EXPECT_EQ(fingerprint_of(id->public_key_text()).size(), 16u);

  // No temporary file is left beside it, and the next start loads the same key.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
  auto again = load();
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->public_key_text(), id->public_key_text());
  // Still one line, as the second load found the file and announced nothing.
  EXPECT_EQ(lines_.size(), 1u);
}

TEST_F(KeyFile, SeedsLeftByAnInterruptedCreationAreRemovedOnLoadAndOnCreate) {
  // Two shapes count as leftovers: ".identity.key." with six letters or digits, and
  // "identity.key.tmp" with a number, optionally followed by a dot and a suffix.
  const std::string leftovers[] = {".identity.key.a1B2c3", ".identity.key.ZZZZZZ", ".identity.key.000000",
                                   "identity.key.tmp4711", "identity.key.tmp1", "identity.key.tmp4711.Ab12Cd"};
  // This process's own may be being written by another start of the host.
  const std::string others[] = {".identity.key.abc", ".identity.key.abcdefg", "identity.key.a1B2c3",
                                ".identity.key.ab-d_f", ".other.key.a1B2c3", "identity.key.tmp",
                                "identity.key.tmp12a", "identity.json.tmp4711",
                                "identity.key.tmp" + std::to_string(::getpid()) + ".Ab12Cd"};
  // Clean-up is due both when a key is created and when one is loaded. Each pass writes the
  // leftovers again because the load before it removed them.
  for (bool existing : {false, true}) {
    SCOPED_TRACE(existing ? "key present" : "first start");
    for (const auto& name : leftovers) std::ofstream(dir_ / name) << kSeedHex;
    for (const auto& name : others) std::ofstream(dir_ / name) << "keep";
    // "dir123" fits the six-character pattern, so this entry survives only if the clean-up looks
    // at the file type as well as the name. On the second pass it already exists, which
    // create_directory accepts.
    fs::create_directory(dir_ / ".identity.key.dir123");
    if (existing) write(kSeedHex);
    auto id = load();
    ASSERT_TRUE(id.has_value()) << id.error();
    for (const auto& name : leftovers) EXPECT_FALSE(fs::exists(dir_ / name)) << name;
    for (const auto& name : others) EXPECT_TRUE(fs::exists(dir_ / name)) << name;
    EXPECT_TRUE(fs::is_directory(dir_ / ".identity.key.dir123"));
    // The two extra entries are the key and the directory: 9 + 2 = 11. An exact count also shows
    // that creation left no temporary file of its own.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()),
              static_cast<std::ptrdiff_t>(std::size(others)) + 2);
    fs::remove(key_path());
  }
}

TEST_F(KeyFile, UnreadablePathIsReportedAndLeftAlone) {
  // A directory in the key's place cannot be read as a file.
  fs::create_directory(key_path());
  // A file inside shows afterwards that the directory was not emptied or replaced to make room for
  // a key.
  std::ofstream(key_path() / "keep") << "x";
  auto id = load();
  ASSERT_FALSE(id.has_value());
  // The test asks just for the file name, so the rest of the message may vary.
  EXPECT_NE(id.error().find("identity.key"), std::string::npos) << id.error();
  EXPECT_TRUE(fs::exists(key_path() / "keep"));
  EXPECT_TRUE(lines_.empty());
}

TEST_F(KeyFile, PermissionDeniedIsReportedAndLeftAlone) {
  // Permission bits do not stop root, so the load would succeed and the test would fail for no
  // reason.
  if (::geteuid() == 0) GTEST_SKIP() << "root reads any file";
  write(kSeedHex);
  fs::permissions(key_path(), fs::perms::none);
  auto id = load();
  // Restored before the first assertion: a failing ASSERT leaves the function at once, and read()
  // below needs access again.
  fs::permissions(key_path(), fs::perms::owner_read | fs::perms::owner_write);
  ASSERT_FALSE(id.has_value());
  EXPECT_EQ(read(), kSeedHex);
}

TEST_F(KeyFile, MissingDirectoryFailsWithoutCreatingIt) {
  // Also covers the call without a log callback.
  auto id = HostIdentity::load_or_create(dir_ / "absent");
  ASSERT_FALSE(id.has_value());
  EXPECT_FALSE(fs::exists(dir_ / "absent"));
}

TEST(Identity, GeneratedKeysDifferAndHaveTheUrlSafeForm) {
  ASSERT_TRUE(init());
  const auto a = HostIdentity::generate();
  const auto b = HostIdentity::generate();
  EXPECT_NE(a.public_key_text(), b.public_key_text());
  for (const auto& id : {a, b}) {
    const auto text = id.public_key_text();
    // 32 bytes are ten groups of three, giving 40 characters, and two bytes over, giving 3 more.
    EXPECT_EQ(text.size(), 43u);
    EXPECT_EQ(text.find_first_of("+/="), std::string::npos);
  }
}

TEST(Identity, ShortFingerprint) {
  ASSERT_TRUE(init());
  EXPECT_EQ(fingerprint_of(kPubText), kPubShort);
  // Not base64url: zero bytes, i.e. the start of SHA-256("").
  EXPECT_EQ(fingerprint_of("not base64url!"), "e3b0c44298fc1c14");
  // Padding makes the key text undecodable, so it ends in the same value as plain rubbish and not
  // in the key's own fingerprint.
  EXPECT_EQ(fingerprint_of(std::string(kPubText) + "="), "e3b0c44298fc1c14");
}

// The expected form has a lowercase hash name, an uppercase value, entries sorted by bytes,
// repeats dropped and commas between. Case is folded before repeats are compared, so the three
// lines of the duplicates case become one entry.
TEST(Fingerprints, Normalisation) {
  struct Case {
    std::string_view name, sdp, expected;
  };
  // An entry splits at its first space: "sha-256   ab cd" becomes "sha-256" and "AB CD", with the
  // inner space kept. One without a space is left out, even if a tab stands there.
  const Case cases[] = {
      {"case", "a=fingerprint:SHA-256 ab:cd:ef\n", "sha-256 AB:CD:EF"},
      {"crlf equals lf", "v=0\r\na=fingerprint:sha-256 AB:CD\r\na=fingerprint:sha-1 01:02\r\n",
       "sha-1 01:02,sha-256 AB:CD"},
      {"lf", "v=0\na=fingerprint:sha-256 AB:CD\na=fingerprint:sha-1 01:02\n",
       "sha-1 01:02,sha-256 AB:CD"},
      {"session and media duplicates",
       "v=0\na=fingerprint:sha-256 AB:CD\nm=video 9\na=fingerprint:sha-256 ab:cd\nm=application 9\n"
       "a=fingerprint:SHA-256 AB:CD",
       "sha-256 AB:CD"},
      {"no space in the value", "a=fingerprint:sha-256\n", ""},
      {"capital F is not a fingerprint line", "a=Fingerprint:sha-256 AB\n", ""},
      {"space before the colon", "a=fingerprint :sha-256 AB\n", ""},
      {"no line feed at the end", "a=fingerprint:sha-256 AB", "sha-256 AB"},
      {"white space around line and value", "  \ta=fingerprint:  sha-256   ab cd  \t\n",
       "sha-256 AB CD"},
      {"only a space separates", "a=fingerprint:sha-256\tAB\n", ""},
      {"byte order", "a=fingerprint:sha-512 FF\na=fingerprint:sha-256 00\na=fingerprint:sha-1 99\n",
       "sha-1 99,sha-256 00,sha-512 FF"},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(fingerprints(c.sdp), c.expected);
  }
}

// One identity, one SDP and a valid attestation, altered per case.
class Attestation : public testing::Test {
 protected:
  // One fingerprint stands at session level and one under a media line, with sha-256 first, so the
  // expected list shows both gathering and sorting.
  static constexpr std::string_view kSdp =
      "v=0\r\na=fingerprint:sha-256 AA:BB\r\nm=video 9\r\na=fingerprint:sha-1 01:02\r\n";
  void SetUp() override { ASSERT_TRUE(init()); }
  HostIdentity id_ = HostIdentity::generate();
  // A well-formed key that signed nothing here, for the cases with a wrong or changed key.
  HostIdentity other_ = HostIdentity::generate();
};

TEST_F(Attestation, SignsDeterministically) {
  const json a = id_.sign_sdp("s1", "host", kSdp);
  // Ed25519 signatures use no fresh randomness, so the whole JSON values can be compared.
  EXPECT_EQ(a, id_.sign_sdp("s1", "host", kSdp));
  EXPECT_EQ(a["v"], 1);
  EXPECT_EQ(a["fp"], "sha-1 01:02,sha-256 AA:BB");
  // 64 bytes are 21 groups of three, giving 84 characters, and one byte over, giving 2 more.
  EXPECT_EQ(a["sig"].get<std::string>().size(), 86u);
  // nlohmann::json keeps object members sorted by name, so "fp" is written first.
  EXPECT_EQ(a.dump().substr(0, 6), R"({"fp":)");
  // An SDP without fingerprints is signed all the same.
  EXPECT_EQ(id_.sign_sdp("s1", "host", "v=0\n")["fp"], "");
}

TEST_F(Attestation, Verification) {
  const std::string key = id_.public_key_text();
  const std::string other = other_.public_key_text();
  const json good = id_.sign_sdp("s1", "host", kSdp);
  const std::string sig = good["sig"];
  // Copies the valid attestation and sets one member without signing again, so the old signature
  // stays with the changed content.
  auto with = [&](std::string_view member, json value) {
    json a = good;
    a[std::string(member)] = std::move(value);
    return a;
  };
  // Still proper base64url, so it is the length that must get this key refused.
  const std::string short_key = b64url_encode(std::span(id_.public_key()).first(31));
  using O = std::optional<std::string_view>;
  using E = VerifyError;
  // The text members are views, so the key and signature strings they point to must outlive the
  // table. A case may give either key or both; two that differ count as a changed key.
  struct Case {
    std::string_view name;
    O pinned, reported;
    std::string_view session, role;
    std::optional<json> attestation;
    std::string_view sdp;
    std::optional<E> error;  // none: verifies
  };
  const auto sig_bytes = b64url_decode(sig).value();
  // Cut or extended by one byte and encoded again, so these two decode cleanly and fail on length.
  const std::string sig63 = b64url_encode(std::span(sig_bytes).first(63));
  auto longer = sig_bytes;
  longer.push_back(0);
  const std::string sig65 = b64url_encode(longer);
  const json v2 = with("v", 2);
  // Several cases are wrong in more than one way, and the expected error then fixes the order of
  // checks: keys first, next the attestation's presence and type, then fingerprints in the SDP,
  // and the signature last. A version of 2 still verifies, so that member is not covered by the
  // signature.
  const Case cases[] = {
      {"valid, pinned", key, std::nullopt, "s1", "host", good, kSdp, std::nullopt},
      {"valid, reported only", std::nullopt, key, "s1", "host", good, kSdp, std::nullopt},
      {"valid, both equal", key, key, "s1", "host", good, kSdp, std::nullopt},
      {"v is not examined", key, std::nullopt, "s1", "host", v2, kSdp, std::nullopt},
      {"no key before anything", std::nullopt, std::nullopt, "s1", "host", std::nullopt, "", E::NoKey},
      {"changed key before anything", key, other, "s1", "host", std::nullopt, "", E::KeyChanged},
      {"absent attestation", key, std::nullopt, "s1", "host", std::nullopt, "", E::Missing},
      {"array attestation", key, std::nullopt, "s1", "host", json::array({1}), kSdp, E::Missing},
      {"text attestation", key, std::nullopt, "s1", "host", json("x"), kSdp, E::Missing},
      {"no fingerprint in the sdp", key, std::nullopt, "s1", "host", good, "v=0\r\n", E::NoFingerprint},
      {"fp not a text", key, std::nullopt, "s1", "host", with("fp", 5), kSdp, E::BadSignature},
      {"fp absent", key, std::nullopt, "s1", "host", json{{"sig", sig}, {"v", 1}}, kSdp, E::BadSignature},
      {"other session", key, std::nullopt, "s2", "host", good, kSdp, E::BadSignature},
      {"other role", key, std::nullopt, "s1", "viewer", good, kSdp, E::BadSignature},
      {"other key", other, std::nullopt, "s1", "host", good, kSdp, E::BadSignature},
      {"fp reordered after signing", key, std::nullopt, "s1", "host",
       with("fp", "sha-256 AA:BB,sha-1 01:02"), kSdp, E::BadSignature},
      {"fp with another case after signing", key, std::nullopt, "s1", "host",
       with("fp", "SHA-1 01:02,sha-256 aa:bb"), kSdp, E::BadSignature},
      {"fp adds an entry", key, std::nullopt, "s1", "host",
       with("fp", "sha-1 01:02,sha-256 AA:BB,sha-256 CC"), kSdp, E::BadSignature},
      {"fp lacks an entry", key, std::nullopt, "s1", "host", with("fp", "sha-256 AA:BB"), kSdp,
       E::BadSignature},
      {"sig of 63 bytes", key, std::nullopt, "s1", "host", with("sig", sig63), kSdp, E::BadSignature},
      {"sig of 65 bytes", key, std::nullopt, "s1", "host", with("sig", sig65), kSdp, E::BadSignature},
      {"sig padded", key, std::nullopt, "s1", "host", with("sig", sig + "=="), kSdp, E::BadSignature},
      {"sig not a text", key, std::nullopt, "s1", "host", with("sig", 1), kSdp, E::BadSignature},
      {"sig absent", key, std::nullopt, "s1", "host", json{{"fp", good["fp"]}, {"v", 1}}, kSdp,
       E::BadSignature},
      {"key of 31 bytes", short_key, std::nullopt, "s1", "host", good, kSdp, E::BadSignature},
      {"key not base64url", "not a key", std::nullopt, "s1", "host", good, kSdp, E::BadSignature},
      // The identity point: 32 bytes that are no usable Ed25519 key.
      {"small-order key", "AQAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA", std::nullopt, "s1", "host",
       good, kSdp, E::BadSignature},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A null pointer stands for an attestation that was not sent.
    const json* a = c.attestation ? &*c.attestation : nullptr;
    auto r = verify_sdp(c.pinned, c.reported, c.session, c.role, a, c.sdp);
    if (c.error) {
      ASSERT_FALSE(r.has_value());
      // Comparing the names makes a failure print readable words instead of enum numbers.
      EXPECT_EQ(to_string(r.error()), to_string(*c.error));
    } else {
      ASSERT_TRUE(r.has_value()) << to_string(r.error());
      // Success returns the key that was used, also when it was merely reported and not pinned.
      EXPECT_EQ(*r, key);
    }
  }
}

TEST_F(Attestation, ClaimedListIsNormalisedButTheSignatureCoversItAsSent) {
  // A peer that writes its list with other spacing, case and repeats still
  // verifies, as long as it signed exactly the text it sent.
  const auto keys = [] {
    // Raw libsodium keys are used because sign_sdp writes an already normalised list, while this
    // test must sign a text of its own choosing.
    std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> pk{};
    std::array<unsigned char, crypto_sign_SECRETKEYBYTES> sk{};
    crypto_sign_keypair(pk.data(), sk.data());
    return std::pair(pk, sk);
  }();
  // Normalised, this is "sha-1 01:02,sha-256 AA:BB", equal to the list from kSdp: the repeat
  // collapses and "nospace" drops out for want of a value.
  const std::string claimed = " SHA-256 aa:bb , sha-1 01:02,sha-1 01:02,nospace";
  // The signed text is label, session, role and list joined by "|". Signing the normalised list
  // instead would make the check below fail.
  const std::string text = std::string(kDtlsLabel) + "|s1|host|" + claimed;
  std::array<std::uint8_t, crypto_sign_BYTES> sig{};
  crypto_sign_detached(sig.data(), nullptr, reinterpret_cast<const unsigned char*>(text.data()),
                       text.size(), keys.second.data());
  const json a{{"fp", claimed}, {"sig", b64url_encode(sig)}, {"v", 1}};
  const std::string key = b64url_encode(keys.first);
  EXPECT_TRUE(verify_sdp(key, std::nullopt, "s1", "host", &a, kSdp).has_value());
}

}  // namespace
}  // namespace vxr::crypto::identity
