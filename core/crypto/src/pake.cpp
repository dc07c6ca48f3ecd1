/*
 * Turns a stored Argon2 hash on the host and a typed password on the viewer into one shared key,
 * and proves to both ends that they hold it. HostPake::start reads the PHC text and builds the
 * offer; ViewerPake::respond checks the offer, repeats the hashing and returns its SPAKE2 message
 * with a tag; HostPake::finish checks that tag and answers with its own. The party lists enter the
 * SPAKE2 identities and the session ID enters the tags, so a difference in either makes the
 * confirmation fail. Hash bytes and keys are wiped as soon as the next step has used them.
 */
#include "pake.h"

#include "encoding.h"
#include "phc.h"

#include <argon2.h>
#include <sodium.h>

#include <fmt/format.h>

#include <vector>

namespace vxr::crypto::pake {
namespace {

// The viewer's ceiling for what an offer may make it spend: 262144 KiB is 256 MiB of memory.
constexpr std::uint32_t kMaxMemoryKib = 262144;
constexpr std::uint32_t kMaxIterations = 16;
constexpr std::uint32_t kMaxLanes = 8;
constexpr std::uint32_t kMinLen = 16;
constexpr std::uint32_t kMaxLen = 64;
constexpr std::size_t kMaxSaltBytes = 48;
// Applied to the stored hash on the host; the viewer's own limit is the much lower kMaxLanes.
constexpr std::uint32_t kArgon2MaxLanes = 0xFFFFFF;

// A view, not a copy: the string behind it must outlive the span.
std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::optional<argon2_type> argon2_variant(std::string_view alg) {
  if (alg == "argon2d") return Argon2_d;
  if (alg == "argon2i") return Argon2_i;
  if (alg == "argon2id") return Argon2_id;
  return std::nullopt;
}

// A non-negative whole JSON number that fits in 32 bits.
std::optional<std::uint32_t> u32_member(const nlohmann::json& offer, const char* name) {
  // The type check comes first because the offer arrives from the peer and may be any JSON value.
  if (!offer.is_object()) return std::nullopt;
  const auto it = offer.find(name);
  if (it == offer.end() || !it->is_number_integer()) return std::nullopt;
  // The library keeps signed and unsigned integers apart, so each kind is range-checked in its own
  // type before narrowing: 4294967295 passes, 4294967296 and -1 do not, and 3.0 is a float and was
  // refused above.
  if (it->is_number_unsigned()) {
    const auto v = it->get<std::uint64_t>();
    if (v > 0xFFFFFFFFu) return std::nullopt;
    return static_cast<std::uint32_t>(v);
  }
  const auto v = it->get<std::int64_t>();
  if (v < 0 || v > 0xFFFFFFFF) return std::nullopt;
  return static_cast<std::uint32_t>(v);
}

// A missing or non-string member reads as empty text, leaving the refusal to the caller's next
// check; an empty "alg", for example, matches no Argon2 variant.
std::string text_member(const nlohmann::json& offer, const char* name) {
  if (!offer.is_object()) return {};
  const auto it = offer.find(name);
  return it != offer.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The role is part of the text, so the viewer's tag cannot be sent back to it as the host's.
std::string tag_text(std::string_view role, std::string_view session) {
  return fmt::format("{}|{}|{}", kPakeLabel, role, session);
}

Key hmac(const Key& key, std::string_view role, std::string_view session) {
  const std::string text = tag_text(role, session);
  Key out{};
  crypto_auth_hmacsha256(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                         text.size(), key.data());
  return out;
}

// The Argon2 checks the viewer makes before running it, in its order.
std::optional<std::string> argon2_parameter_error(std::uint32_t m, std::uint32_t i, std::uint32_t p) {
  // Argon2 needs at least 8 KiB per lane: with p = 4, m = 31 is refused and m = 32 passes. With p
  // = 0 the product is 0, so the fixed minimum still applies and the next line reports the lanes.
  if (m < ARGON2_MIN_MEMORY || static_cast<std::uint64_t>(m) < 8ull * p)
    return argon2_error_message(ARGON2_MEMORY_TOO_LITTLE);
  if (p < 1) return argon2_error_message(ARGON2_LANES_TOO_FEW);
  if (i < 1) return argon2_error_message(ARGON2_TIME_TOO_SMALL);
  return std::nullopt;
}

// The viewer's Argon2 through libsodium where it covers the parameters:
// version 1.3, one lane, its fixed salt size, argon2i from three passes.
// libsodium picks vector code at run time, while libargon2 as packaged here
// is the portable code, two to three times slower at the parameters of our
// own hashes; that derivation is on the way from the viewer's hello to its
// first picture. False when libsodium does not apply or fails (libargon2
// then runs and reports any error).
bool sodium_argon2(argon2_type variant, std::uint32_t version, std::uint32_t m, std::uint32_t i,
                   std::uint32_t p, std::string_view password, std::span<const std::uint8_t> salt,
                   std::span<std::uint8_t> out) {
  if (version != ARGON2_VERSION_13 || p != 1 || salt.size() != crypto_pwhash_SALTBYTES) return false;
  const unsigned long long ops = i;
  // libsodium takes bytes where the offer counts KiB: 19456 becomes 19922944.
  const std::size_t mem = std::size_t(m) * 1024;
  if (variant == Argon2_id) {
    if (ops < crypto_pwhash_argon2id_OPSLIMIT_MIN || mem < crypto_pwhash_argon2id_MEMLIMIT_MIN ||
        out.size() < crypto_pwhash_argon2id_BYTES_MIN)
      return false;
    return crypto_pwhash_argon2id(out.data(), out.size(), password.data(), password.size(), salt.data(), ops,
                                  mem, crypto_pwhash_argon2id_ALG_ARGON2ID13) == 0;
  }
  if (variant == Argon2_i) {
    if (ops < crypto_pwhash_argon2i_OPSLIMIT_MIN || mem < crypto_pwhash_argon2i_MEMLIMIT_MIN ||
        out.size() < crypto_pwhash_argon2i_BYTES_MIN)
      return false;
    return crypto_pwhash_argon2i(out.data(), out.size(), password.data(), password.size(), salt.data(), ops,
                                 mem, crypto_pwhash_argon2i_ALG_ARGON2I13) == 0;
  }
  // Argon2d ends here, as libsodium has no function for it.
  return false;
}

// Everything the offer needs from the PHC text; `t` is the pass count, which the offer calls "i".
struct StoredHash {
  std::string alg;
  std::uint32_t version, m, t, p;
  std::vector<std::uint8_t> salt, hash;
};

std::optional<StoredHash> read_stored(std::string_view stored) {
  const auto phc = phc::parse(stored);
  if (!phc || !argon2_variant(phc->id) || !phc->salt || !phc->hash) return std::nullopt;
  StoredHash out;
  out.alg = phc->id;
  out.version = phc->version.value_or(ARGON2_VERSION_13);
  if (out.version != ARGON2_VERSION_10 && out.version != ARGON2_VERSION_13) return std::nullopt;
  // Only m, t and p: "data" or "keyid" would change the hash in a way the
  // viewer cannot reproduce from the offer.
  for (const auto& [name, value] : phc->params)
    if (name != "m" && name != "t" && name != "p") return std::nullopt;
  const auto m = phc::param_u32(*phc, "m"), t = phc::param_u32(*phc, "t"),
             p = phc::param_u32(*phc, "p");
  // The pass count goes in the second place, where argon2_parameter_error expects `i`.
  if (!m || !t || !p || *p > kArgon2MaxLanes || argon2_parameter_error(*m, *t, *p)) return std::nullopt;
  out.m = *m, out.t = *t, out.p = *p;
  auto salt = b64_decode(*phc->salt);
  if (!salt || salt->empty() || salt->size() > kMaxSaltBytes) return std::nullopt;
  if (phc->hash->size() < ARGON2_MIN_OUTLEN || phc->hash->size() > kMaxLen) return std::nullopt;
  out.salt = std::move(*salt);
  out.hash = *phc->hash;
  return out;
}

}  // namespace

// The order is fixed: the viewer is SPAKE2 side A and the host side B, and both ends must build
// the same pair or their keys differ.
std::pair<std::string, std::string> party_ids(std::string_view viewer_list,
                                              std::string_view host_list) {
  return {fmt::format("{}|{}", kViewerIdPrefix, viewer_list),
          fmt::format("{}|{}", kHostIdPrefix, host_list)};
}

std::string confirm_tag(const Key& key, std::string_view role, std::string_view session) {
  return b64url_encode(hmac(key, role, session));
}

bool check_confirm(const Key& key, std::string_view role, std::string_view session,
                   std::string_view received) {
  const auto tag = b64url_decode(received);
  // crypto_verify_32 reads exactly 32 bytes from each side, so the length must be settled before
  // it runs.
  if (!tag || tag->size() != crypto_auth_hmacsha256_BYTES) return false;
  const Key expected = hmac(key, role, session);
  return crypto_verify_32(expected.data(), tag->data()) == 0;
}

HostPake::HostPake(spake2::State state, std::string session)
    : state_(std::move(state)), session_(std::move(session)) {}

std::optional<std::pair<HostPake, nlohmann::json>> HostPake::start(std::string_view stored,
                                                                  std::string_view session,
                                                                  std::string_view viewer_list,
                                                                  std::string_view host_list) {
  auto hash = read_stored(stored);
  if (!hash) return std::nullopt;
  const auto [id_a, id_b] = party_ids(viewer_list, host_list);
  auto state = spake2::State::start(spake2::Side::B, hash->hash, as_bytes(id_a), as_bytes(id_b));
  // Wiped before the result is tested, so the failure path leaves no hash bytes either. The vector
  // keeps its size, which "len" reads below: a wiped 32-byte hash still gives 32.
  sodium_memzero(hash->hash.data(), hash->hash.size());
  if (!state) return std::nullopt;

  nlohmann::json offer = nlohmann::json::object();
  offer["alg"] = hash->alg;
  // The pass count travels as "i" because "t" holds the message type.
  offer["i"] = hash->t;
  offer["len"] = hash->hash.size();
  offer["m"] = hash->m;
  offer["msg"] = b64url_encode(state->message());
  offer["p"] = hash->p;
  offer["salt"] = b64url_encode(hash->salt);
  offer["t"] = "pake";
  offer["ver"] = hash->version;
  return std::pair(HostPake(std::move(*state), std::string(session)), std::move(offer));
}

// Takes the exchange by value, so each start allows one attempt. The host's tag is computed only
// after the viewer's has matched; a peer with the wrong password gets nothing derived from the
// host's key.
std::optional<std::string> HostPake::finish(HostPake pending, std::string_view msg,
                                            std::string_view confirm) {
  spake2::State state = std::move(pending.state_);
  const auto bytes = b64url_decode(msg);
  if (!bytes) return std::nullopt;
  auto key = std::move(state).finish(*bytes);
  if (!key) return std::nullopt;
  std::optional<std::string> result;
  if (check_confirm(*key, "viewer", pending.session_, confirm))
    result = confirm_tag(*key, "host", pending.session_);
  sodium_memzero(key->data(), key->size());
  return result;
}

ViewerPake::ViewerPake(const Key& key, std::string session) : key_(key), session_(std::move(session)) {}

// Each copy wipes its own key. Declaring the copy operations and this destructor leaves the class
// without a move, so std::move on it copies and the source is wiped when it goes out of scope.
ViewerPake::~ViewerPake() { sodium_memzero(key_.data(), key_.size()); }

// Checks run from cheap to costly, and their order decides which error the caller sees. A wrong
// password is no error here: SPAKE2 still yields a key, just a different one, and the mismatch
// shows when the tags are compared.
std::expected<std::pair<ViewerPake, nlohmann::json>, std::string> ViewerPake::respond(
    std::string_view password, const nlohmann::json& offer, std::string_view session,
    std::string_view viewer_list, std::string_view host_list) {
  const std::string alg = text_member(offer, "alg");
  const auto variant = argon2_variant(alg);
  if (!variant) return std::unexpected(std::string("unsupported algorithm"));

  std::uint32_t values[4];
  // The order must match the names bound from `values` below.
  const char* names[] = {"m", "i", "p", "len"};
  for (int k = 0; k < 4; ++k) {
    const auto v = u32_member(offer, names[k]);
    if (!v) return std::unexpected(fmt::format("pake: brak {}", names[k]));
    values[k] = *v;
  }
  const auto [m, i, p, len] = values;
  // The limits are tested before anything is allocated or hashed from the offer's numbers. Zero
  // for `i` or `p` passes here and is refused by argon2_parameter_error.
  if (m > kMaxMemoryKib || i > kMaxIterations || p > kMaxLanes || len < kMinLen || len > kMaxLen)
    return std::unexpected(std::string("pake: parametry poza limitem"));

  const auto version = u32_member(offer, "ver");
  if (!version) return std::unexpected(std::string("pake: brak ver"));
  // libargon2 itself would run any other number as version 1.3.
  if (*version != ARGON2_VERSION_10 && *version != ARGON2_VERSION_13)
    return std::unexpected(std::string("invalid version"));

  auto salt = b64url_decode(text_member(offer, "salt"));
  if (!salt) return std::unexpected(salt.error());
  auto host_msg = b64url_decode(text_member(offer, "msg"));
  if (!host_msg) return std::unexpected(host_msg.error());
  if (auto err = argon2_parameter_error(m, i, p)) return std::unexpected(*err);

  std::vector<std::uint8_t> secret(len);
  const bool derived = sodium_argon2(*variant, *version, m, i, p, password, *salt, secret);
  // Zero-initialised so that the secret, associated data and allocator callbacks stay unset. The
  // context is filled in either case but used only when libsodium did not derive the bytes.
  argon2_context ctx{};
  ctx.out = secret.data();
  ctx.outlen = len;
  ctx.pwd = reinterpret_cast<std::uint8_t*>(const_cast<char*>(password.data()));
  ctx.pwdlen = static_cast<std::uint32_t>(password.size());
  // A null pointer pairs with length 0; Argon2 then refuses the salt as too short.
  ctx.salt = salt->empty() ? nullptr : salt->data();
  ctx.saltlen = static_cast<std::uint32_t>(salt->size());
  ctx.t_cost = i;
  ctx.m_cost = m;
  ctx.lanes = p;
  // The thread count affects speed only; the lane count is what changes the hash.
  ctx.threads = p;
  ctx.version = *version;
  ctx.flags = ARGON2_DEFAULT_FLAGS;
  if (const int rc = derived ? ARGON2_OK : argon2_ctx(&ctx, *variant); rc != ARGON2_OK) {
    sodium_memzero(secret.data(), secret.size());
    return std::unexpected(std::string(argon2_error_message(rc)));
  }

  const auto [id_a, id_b] = party_ids(viewer_list, host_list);
  auto state = spake2::State::start(spake2::Side::A, secret, as_bytes(id_a), as_bytes(id_b));
  sodium_memzero(secret.data(), secret.size());
  // A failed start carries no reason of its own, so it is reported under the corrupt-message name.
  if (!state) return std::unexpected(fmt::format("pake: {}", to_string(spake2::Failure::CorruptMessage)));
  // Taken before finish, which uses the state up.
  const auto own = state->message();
  auto key = std::move(*state).finish(*host_msg);
  if (!key) return std::unexpected(fmt::format("pake: {}", to_string(key.error())));

  nlohmann::json reply = nlohmann::json::object();
  reply["confirm"] = confirm_tag(*key, "viewer", session);
  reply["msg"] = b64url_encode(own);
  reply["t"] = "pake";
  // The result holds its own copy of the key, so the local one can be wiped right after.
  ViewerPake result(*key, std::string(session));
  sodium_memzero(key->data(), key->size());
  return std::pair(std::move(result), std::move(reply));
}

// The parameters meet the conditions of sodium_argon2 (version 1.3, one lane, 16-byte salt), and
// the 32-byte output lies within the viewer's 16 to 64 range.
std::optional<std::string> hash_password(std::string_view password) {
  char out[crypto_pwhash_STRBYTES];
  if (crypto_pwhash_str_alg(out, password.data(), password.size(), 2, 19456ull * 1024,
                            crypto_pwhash_ALG_ARGON2ID13) != 0)
    return std::nullopt;
  return std::string(out);
}

}  // namespace vxr::crypto::pake
