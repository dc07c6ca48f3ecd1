// The fixed vectors shared with the page module's tests: both implementations
// must give exactly these values.
#include "identity.h"
#include "pake.h"
#include "spake2.h"

#include "crypto.h"
#include "encoding.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <unistd.h>

#include <fstream>

namespace vxr::crypto {
namespace {

using nlohmann::json;

// Takes two hex digits per byte, so "0a1b" gives two bytes. A stray character or an odd digit left
// over from "abc" makes sodium_hex2bin return -1, which fails the test but does not stop it.
std::vector<std::uint8_t> unhex(const std::string& h) {
  std::vector<std::uint8_t> out(h.size() / 2);
  if (out.empty()) return out;  // libsodium takes no null buffer, even for zero bytes
  std::size_t len = 0;
  EXPECT_EQ(sodium_hex2bin(out.data(), out.size(), h.data(), h.size(), nullptr, &len, nullptr), 0);
  return out;
}

// Wants exactly 64 hex digits, which fill the 32 bytes.
spake2::Bytes32 unhex32(const std::string& h) {
  spake2::Bytes32 out{};
  const auto v = unhex(h);
  EXPECT_EQ(v.size(), 32u);
  std::copy(v.begin(), v.end(), out.begin());
  return out;
}

std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

class Vectors : public testing::Test {
 protected:
  // Runs once, before the first test of the suite. init() comes first because the tests go on to
  // call libsodium.
  static void SetUpTestSuite() {
    ASSERT_TRUE(init());
    std::ifstream in(VXR_CRYPTO_VECTORS);
    ASSERT_TRUE(in) << VXR_CRYPTO_VECTORS;
    v_ = json::parse(in);
  }
  // Static because gtest builds a new fixture object for each test. Section names must match the
  // file: a missing key reads as null here, and a loop over null runs zero times.
  static json v_;
};
json Vectors::v_;

TEST_F(Vectors, FixedLabelsAreOurs) {
  EXPECT_EQ(v_["labels"]["dtls"], identity::kDtlsLabel);
  EXPECT_EQ(v_["labels"]["pake"], pake::kPakeLabel);
  EXPECT_EQ(v_["labels"]["viewer_prefix"], pake::kViewerIdPrefix);
  EXPECT_EQ(v_["labels"]["host_prefix"], pake::kHostIdPrefix);
}

TEST_F(Vectors, ElementsMAndNAreValidPointsOfThePrimeOrderGroup) {
  EXPECT_EQ(hex_encode(spake2::element_m()), v_["elements"]["M"]);
  EXPECT_EQ(hex_encode(spake2::element_n()), v_["elements"]["N"]);
  // libsodium returns 1 only for a canonical point on the curve that lies in the main subgroup and
  // is not of small order.
  EXPECT_EQ(crypto_core_ed25519_is_valid_point(spake2::element_m().data()), 1);
  EXPECT_EQ(crypto_core_ed25519_is_valid_point(spake2::element_n().data()), 1);
  EXPECT_NE(spake2::element_m(), spake2::element_n());
}

TEST_F(Vectors, Base64Url) {
  for (const auto& c : v_["base64url"]["valid"]) {
    SCOPED_TRACE(c.dump());
    EXPECT_EQ(b64url_encode(unhex(c[0])), c[1]);
    EXPECT_EQ(b64url_decode(c[1].get<std::string>()).value(), unhex(c[0]));
  }
  // Bad text must give no value at all, not the part decoded so far.
  for (const auto& text : v_["base64url"]["invalid"]) {
    SCOPED_TRACE(text.dump());
    EXPECT_FALSE(b64url_decode(text.get<std::string>()).has_value());
  }
}

TEST_F(Vectors, Fingerprints) {
  for (const auto& c : v_["fingerprints"]) {
    SCOPED_TRACE(c["sdp"].dump());
    EXPECT_EQ(identity::fingerprints(c["sdp"].get<std::string>()), c["expected"]);
  }
}

TEST_F(Vectors, AttestationsAreReproducedAndChecked) {
  const auto& a = v_["attestation"];
  const auto dir = std::filesystem::temp_directory_path() / ("vxr-vectors-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // The seed is in place before load_or_create runs, so the identity is the fixed one and not a
  // new one. The unnamed stream closes at the end of this statement, which flushes the file in
  // time.
  std::ofstream(dir / "identity.key") << a["seed"].get<std::string>();
  auto id = identity::HostIdentity::load_or_create(dir);
  // Removed before the assertion, so a failed load leaves no folder behind.
  std::filesystem::remove_all(dir);
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(id->public_key_text(), a["public_key"]);
  EXPECT_EQ(identity::fingerprint_of(a["public_key"].get<std::string>()), a["short_fingerprint"]);

  for (const auto& s : a["signed"]) {
    SCOPED_TRACE(s["session"].dump() + s["role"].dump());
    const std::string session = s["session"], role = s["role"], sdp = s["sdp"];
    EXPECT_EQ(id->sign_sdp(session, role, sdp), s["attestation"]);
    // Signing again must give the same text. Comparing dumps is stricter than comparing values: 1
    // and 1.0 are equal as JSON but print differently.
    EXPECT_EQ(id->sign_sdp(session, role, sdp).dump(), s["attestation"].dump());
  }
  for (const auto& c : a["checks"]) {
    SCOPED_TRACE(c["name"].get<std::string>());
    const std::string key = c["key"];
    // A null attestation in the vectors arrives as a pointer to a JSON null, not as a null
    // pointer.
    const auto r = identity::verify_sdp(key, std::nullopt, c["session"].get<std::string>(),
                                        c["role"].get<std::string>(), &c["attestation"],
                                        c["sdp"].get<std::string>());
    // A null error marks a case that must verify; the others must fail for exactly the named
    // reason.
    if (c["error"].is_null()) {
      EXPECT_TRUE(r.has_value());
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(identity::to_string(r.error()), c["error"]);
    }
  }
}

TEST_F(Vectors, PasswordScalarReadsTheKdfOutputBigEndian) {
  for (const auto& c : v_["password_scalar"]) {
    SCOPED_TRACE(c["password"].dump());
    // Byte order changes the number: 01 00 is 256 read big-endian but 1 read little-endian.
    EXPECT_EQ(hex_encode(spake2::password_scalar(unhex(c["password"]))), c["w"]);
  }
}

TEST_F(Vectors, Spake2BothSidesAndConfirmations) {
  for (const auto& c : v_["spake2"]) {
    SCOPED_TRACE(c["session"].get<std::string>());
    const auto [id_a, id_b] = pake::party_ids(c["viewer_list"].get<std::string>(),
                                              c["host_list"].get<std::string>());
    const auto pw = unhex(c["password"]);
    // Both sides get the identities in the same order, A then B, whichever side they play. The
    // fixed scalars x and y make the messages repeatable.
    auto a = spake2::State::start(spake2::Side::A, pw, bytes(id_a), bytes(id_b), unhex32(c["x"]));
    auto b = spake2::State::start(spake2::Side::B, pw, bytes(id_a), bytes(id_b), unhex32(c["y"]));
    ASSERT_TRUE(a && b);
    EXPECT_EQ(b64url_encode(a->message()), c["msg_a"]);
    EXPECT_EQ(b64url_encode(b->message()), c["msg_b"]);
    // Both messages are copied first, because finish consumes its state and each side needs the
    // other's message.
    const auto ma = a->message(), mb = b->message();
    const auto ka = std::move(*a).finish(mb), kb = std::move(*b).finish(ma);
    ASSERT_TRUE(ka && kb);
    EXPECT_EQ(hex_encode(*ka), c["key"]);
    // With ka already matched to the vector, this pins kb to it too.
    EXPECT_EQ(*ka, *kb);
    const std::string session = c["session"];
    EXPECT_EQ(pake::confirm_tag(*ka, "viewer", session), c["viewer_confirm"]);
    EXPECT_EQ(pake::confirm_tag(*ka, "host", session), c["host_confirm"]);
  }
}

TEST_F(Vectors, RespondRefusesInItsOrder) {
  for (const auto& c : v_["respond_refusals"]) {
    SCOPED_TRACE(c["name"].get<std::string>());
    // Only the offer varies. Where one has several faults, the expected error shows which check
    // comes first.
    const auto r = pake::ViewerPake::respond("password", c["offer"], "sess", "sha-256 AA", "sha-256 BB");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), c["error"]);
  }
}

}  // namespace
}  // namespace vxr::crypto
