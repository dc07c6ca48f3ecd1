/*
 * Runs one side of a password-based key exchange. Starting derives a scalar from the password and
 * uses it to blind a secret multiple of the base point; the message carries that element behind a
 * side byte; finishing removes the peer's blinding and hashes the transcript into a key. Both ends
 * reach the same key when password and both identities agree. The secrets sit in one heap object
 * that finishing takes away, so the message must be fetched before that.
 */
#include "spake2.h"

#include <openssl/core_names.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <sodium.h>

#include <algorithm>
#include <cstring>

namespace vxr::crypto::spake2 {
namespace {

// Side A blinds with M and side B with N. Both ends need the same bytes here, or removing the
// blinding leaves a wrong point and the keys differ.
constexpr Bytes32 kM = {0x15, 0xcf, 0xd1, 0x8e, 0x38, 0x59, 0x52, 0x98, 0x2b, 0x6a, 0x8f,
                        0x8c, 0x78, 0x54, 0x96, 0x3b, 0x58, 0xe3, 0x43, 0x88, 0xc8, 0xe6,
                        0xda, 0xe8, 0x91, 0xdb, 0x75, 0x64, 0x81, 0xa0, 0x23, 0x12};
constexpr Bytes32 kN = {0xf0, 0x4f, 0x2e, 0x7e, 0xb7, 0x34, 0xb2, 0xa8, 0xf8, 0xb4, 0x72,
                        0xea, 0xf9, 0xc3, 0xc6, 0x32, 0x57, 0x6a, 0xc6, 0x4a, 0xea, 0x65,
                        0x0b, 0x49, 0x6a, 0x8a, 0x20, 0xff, 0x00, 0xe5, 0x83, 0xc3};

// This text enters the derivation of w, so a peer using another one gets a different scalar from
// the same password.
constexpr std::string_view kHkdfInfo = "SPAKE2 pw";

// One deleter covers both OpenSSL handle types by overload, so an early return frees whatever was
// already created.
struct KdfDeleter {
  void operator()(EVP_KDF* k) const { EVP_KDF_free(k); }
  void operator()(EVP_KDF_CTX* c) const { EVP_KDF_CTX_free(c); }
};

// HKDF-SHA-256 with an empty salt. Returns false only when OpenSSL fails.
bool hkdf_sha256(std::span<const std::uint8_t> ikm, std::string_view info,
                 std::span<std::uint8_t> out) {
  std::unique_ptr<EVP_KDF, KdfDeleter> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
  if (!kdf) return false;
  std::unique_ptr<EVP_KDF_CTX, KdfDeleter> ctx(EVP_KDF_CTX_new(kdf.get()));
  if (!ctx) return false;
  char digest[] = "SHA256";
  // OpenSSL takes a null key as "no key set" and refuses it; an empty
  // password must be a zero-length key instead.
  static constexpr std::uint8_t kEmpty = 0;
  // The parameter constructors take mutable pointers although the key is just read, hence the
  // casts.
  std::uint8_t* key = ikm.empty() ? const_cast<std::uint8_t*>(&kEmpty) : const_cast<std::uint8_t*>(ikm.data());
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, key, ikm.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(info.data()),
                                        info.size()),
      OSSL_PARAM_construct_end()};
  return EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) == 1;
}

Bytes32 sha256(std::span<const std::uint8_t> data) {
  Bytes32 out{};
  crypto_hash_sha256(out.data(), data.data(), data.size());
  return out;
}

// `wide` must point to 64 readable bytes. Reducing a number far wider than the group order of
// about 2^252 keeps the result almost uniform.
Bytes32 reduce64(const std::uint8_t* wide) {
  Bytes32 out{};
  crypto_core_ed25519_scalar_reduce(out.data(), wide);
  return out;
}

}  // namespace

std::string_view to_string(Failure f) {
  switch (f) {
    case Failure::WrongLength: return "WrongLength";
    case Failure::BadSide: return "BadSide";
    case Failure::CorruptMessage: return "CorruptMessage";
  }
  return "?";
}

const Bytes32& element_m() { return kM; }
const Bytes32& element_n() { return kN; }

Bytes32 password_scalar(std::span<const std::uint8_t> password) {
  std::uint8_t okm[48];
  if (!hkdf_sha256(password, kHkdfInfo, okm)) {
    // Only a broken OpenSSL set-up gets here. A zero w makes `State::start`
    // fail, so the failure is not silently turned into a weak exchange.
    sodium_memzero(okm, sizeof okm);
  }
  // The 48 bytes are one big-endian number; libsodium reduces 64 little-endian
  // bytes, so reverse and zero-pad.
  std::uint8_t wide[64] = {};
  // The last and least significant byte, okm[47], lands in wide[0]. Bytes 48 to 63 stay zero and
  // do not change the number.
  std::reverse_copy(okm, okm + 48, wide);
  Bytes32 w = reduce64(wide);
  sodium_memzero(okm, sizeof okm);
  sodium_memzero(wide, sizeof wide);
  return w;
}

// What one exchange remembers between start and finish. The destructor does the wiping, so every
// path that drops the object is covered; `own` is sent to the peer and needs none.
struct State::Secrets {
  Side side;
  Bytes32 secret{};  // x or y
  Bytes32 w{};
  Bytes32 own{};     // X for side A, Y for side B
  Bytes32 pw_hash{}, id_a_hash{}, id_b_hash{};
  ~Secrets() {
    sodium_memzero(secret.data(), secret.size());
    sodium_memzero(w.data(), w.size());
    sodium_memzero(pw_hash.data(), pw_hash.size());
  }
};

State::State(std::unique_ptr<Secrets> s) : s_(std::move(s)) {}
// The moves and the destructor are defined here because unique_ptr needs the complete Secrets type
// to destroy it, and the header just declares it.
State::State(State&&) noexcept = default;
State& State::operator=(State&&) noexcept = default;
State::~State() = default;

std::optional<State> State::start(Side side, std::span<const std::uint8_t> password,
                                  std::span<const std::uint8_t> id_a,
                                  std::span<const std::uint8_t> id_b,
                                  std::optional<Bytes32> secret) {
  auto s = std::make_unique<Secrets>();
  s->side = side;
  s->w = password_scalar(password);
  if (secret) {
    s->secret = *secret;
  } else {
    std::uint8_t wide[64];
    randombytes_buf(wide, sizeof wide);
    s->secret = reduce64(wide);
    sodium_memzero(wide, sizeof wide);
  }
  s->pw_hash = sha256(password);
  s->id_a_hash = sha256(id_a);
  s->id_b_hash = sha256(id_b);

  // own = secret·G + w·(M for A, N for B); libsodium refuses a zero scalar.
  Bytes32 base{}, blind{};
  // If one step fails, the rest are skipped and leaving the function destroys `s`, which wipes
  // what was derived so far.
  if (crypto_scalarmult_ed25519_base_noclamp(base.data(), s->secret.data()) != 0 ||
      crypto_scalarmult_ed25519_noclamp(blind.data(), s->w.data(),
                                        (side == Side::A ? kM : kN).data()) != 0 ||
      crypto_core_ed25519_add(s->own.data(), base.data(), blind.data()) != 0)
    return std::nullopt;
  return State(std::move(s));
}

// Reads through s_, so it must not be called on a State that was moved from or finished.
Message State::message() const {
  Message m{};
  // The enum values are the wire bytes: side A sends 0x41, then the element in bytes 1 to 32.
  m[0] = static_cast<std::uint8_t>(s_->side);
  std::copy(s_->own.begin(), s_->own.end(), m.begin() + 1);
  return m;
}

std::expected<Bytes32, Failure> State::finish(std::span<const std::uint8_t> peer_message) && {
  // Taking ownership into a local wipes the secrets on every return, errors included. It also
  // means that a refused message cannot be followed by a second try on the same State.
  const std::unique_ptr<Secrets> s = std::move(s_);
  if (peer_message.size() != 33) return std::unexpected(Failure::WrongLength);
  const Side peer = s->side == Side::A ? Side::B : Side::A;
  // The peer must name the opposite side, so a side's own message sent back to it stops here.
  if (peer_message[0] != static_cast<std::uint8_t>(peer)) return std::unexpected(Failure::BadSide);
  Bytes32 theirs{};
  std::copy(peer_message.begin() + 1, peer_message.end(), theirs.begin());

  // K = secret·(theirs − w·(N for A, M for B)). The scalar multiplication
  // refuses points outside the prime-order subgroup and an identity result.
  Bytes32 blind{}, unblinded{}, k{};
  // With equal w both ends meet: A computes x·(Y − w·N) = x·y·G and B computes y·(X − w·M), the
  // same point.
  if (crypto_core_ed25519_is_valid_point(theirs.data()) != 1 ||
      crypto_scalarmult_ed25519_noclamp(blind.data(), s->w.data(),
                                        (peer == Side::A ? kM : kN).data()) != 0 ||
      crypto_core_ed25519_sub(unblinded.data(), theirs.data(), blind.data()) != 0 ||
      crypto_scalarmult_ed25519_noclamp(k.data(), s->secret.data(), unblinded.data()) != 0)
    return std::unexpected(Failure::CorruptMessage);

  // The elements are ordered by side, not by own and peer, so that both ends hash identical bytes.
  const Bytes32& x = s->side == Side::A ? s->own : theirs;
  const Bytes32& y = s->side == Side::A ? theirs : s->own;
  crypto_hash_sha256_state h;
  crypto_hash_sha256_init(&h);
  // Each part is exactly 32 bytes, so the concatenation is unambiguous without length prefixes.
  for (const Bytes32* part : std::initializer_list<const Bytes32*>{&s->pw_hash, &s->id_a_hash, &s->id_b_hash, &x, &y, &k})
    crypto_hash_sha256_update(&h, part->data(), part->size());
  Bytes32 key{};
  crypto_hash_sha256_final(&h, key.data());
  sodium_memzero(&h, sizeof h);
  sodium_memzero(k.data(), k.size());
  sodium_memzero(unblinded.data(), unblinded.size());
  return key;
}

}  // namespace vxr::crypto::spake2
