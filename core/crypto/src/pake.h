// The password exchange for unattended access: the host holds only an Argon2
// PHC hash of the password; the viewer turns the typed password into the same
// hash bytes with the offer's parameters; both then run SPAKE2 with those
// bytes, bound to the DTLS fingerprint lists of the session, and confirm with
// HMAC tags bound to the session ID.
//
// Thread contract: plain calls on values the caller owns. `respond` runs
// Argon2 with up to 256 MiB and 16 passes: call it off any latency-sensitive
// thread. `hash_password` likewise takes tens of milliseconds. Nothing logs.
// `vxr::crypto::init()` must have succeeded first.
#pragma once

#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "spake2.h"

namespace vxr::crypto::pake {

// Fixed texts shared with every peer (viewer pages use the same values).
inline constexpr std::string_view kPakeLabel = "vxr-pake-confirm-v1";
inline constexpr std::string_view kViewerIdPrefix = "vxr-viewer";
inline constexpr std::string_view kHostIdPrefix = "vxr-host";

using Key = std::array<std::uint8_t, 32>;

// The SPAKE2 identities: (viewer prefix "|" viewer list, host prefix "|" host list).
std::pair<std::string, std::string> party_ids(std::string_view viewer_list,
                                              std::string_view host_list);

// base64url of HMAC-SHA-256(key, label "|" role "|" session), 43 characters.
std::string confirm_tag(const Key& key, std::string_view role, std::string_view session);

// Whether `received` is the tag for this key, role and session; compared in
// constant time. A text that is not base64url of 32 bytes is false.
bool check_confirm(const Key& key, std::string_view role, std::string_view session,
                   std::string_view received);

// The host's pending exchange of one session. Move-only; `finish` uses it up.
class HostPake {
 public:
  // Starts from the stored PHC text. The offer is the control message to
  // send as it is: {alg, i, len, m, msg, p, salt, t: "pake", ver}. Absent when
  // the text is not an Argon2 PHC string with valid parameters, a salt (at
  // most 48 bytes) and a hash value (4 to 64 bytes), or uses Argon2 data or
  // key parameters the viewer cannot reproduce.
  static std::optional<std::pair<HostPake, nlohmann::json>> start(std::string_view stored,
                                                                  std::string_view session,
                                                                  std::string_view viewer_list,
                                                                  std::string_view host_list);

  // The host confirmation tag when the viewer's msg and confirm prove the
  // password for this session and these lists; absent for any failure, with
  // no reason given.
  static std::optional<std::string> finish(HostPake pending, std::string_view msg,
                                           std::string_view confirm);

 private:
  HostPake(spake2::State state, std::string session);
  spake2::State state_;
  std::string session_;
};

// The viewer's result, kept until the host's confirmation arrives.
class ViewerPake {
 public:
  // Runs the viewer's half on the host's offer. The reply {confirm, msg,
  // t: "pake"} goes back to the host. The error is the first failed check:
  // the hash library's "unsupported algorithm", "pake: brak <member>",
  // "pake: parametry poza limitem" (m > 262144 KiB, i > 16, p > 8, len outside
  // 16..64), "invalid version", a base64url decoder text, an Argon2 text
  // (e.g. "Salt is too short"), or "pake: <WrongLength|BadSide|CorruptMessage>".
  static std::expected<std::pair<ViewerPake, nlohmann::json>, std::string> respond(
      std::string_view password, const nlohmann::json& offer, std::string_view session,
      std::string_view viewer_list, std::string_view host_list);

  const Key& key() const { return key_; }
  const std::string& session() const { return session_; }

  ViewerPake(const ViewerPake&) = default;
  ViewerPake& operator=(const ViewerPake&) = default;
  ~ViewerPake();

 private:
  ViewerPake(const Key& key, std::string session);
  Key key_{};
  std::string session_;
};

// A new Argon2id hash of the password (version 19, 19456 KiB, 2 passes, 1
// lane, 16-byte random salt, 32-byte output) as a PHC string
// "$argon2id$v=19$m=19456,t=2,p=1$<salt>$<hash>". Absent when hashing fails.
std::optional<std::string> hash_password(std::string_view password);

}  // namespace vxr::crypto::pake
