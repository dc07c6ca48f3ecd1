// The installation's long-term Ed25519 identity key, its text forms, the DTLS
// fingerprint list of an SDP and the attestation that binds that list to the
// key.
//
// Thread contract: every function is a plain call without shared state.
// `HostIdentity` is immutable; copies share one key (reference-counted) and
// may be used from any number of threads at once. The secret seed is wiped
// when the last copy goes.
// `vxr::crypto::init()` must have succeeded before anything here is used.
#pragma once

#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vxr::crypto::identity {

// The label that starts every signed attestation text. Viewer pages use the
// same value; changing it breaks every peer.
inline constexpr std::string_view kDtlsLabel = "vxr-dtls-attest-v1";

// Receives the one information line of a key creation, for the caller's log
// under target "vxr_crypto::identity".
using InfoLog = std::function<void(const std::string&)>;

class HostIdentity {
 public:
  // Loads `dir`/identity.key, or creates it when (and only when) there is no
  // such file. Errors:
  //   "uszkodzony identity.key" — the file exists but is not 64 hex digits
  //     (white space at both ends allowed) or not UTF-8; it is left as it is;
  //   "<path>: <system error>"  — the file cannot be read, or the new key
  //     cannot be written; an existing file is left untouched and a failed
  //     creation leaves nothing behind.
  // A new key is written atomically (temporary file, flush, rename), mode
  // 0600, and reported through `info` as "nowy klucz tozsamosci: <short
  // fingerprint>". The directory is not created.
  static std::expected<HostIdentity, std::string> load_or_create(const std::filesystem::path& dir,
                                                                 const InfoLog& info = {});

  // A fresh key from the system's secure random source; nothing is written.
  static HostIdentity generate();

  // The 32-byte public key in base64url without padding (43 characters).
  std::string public_key_text() const;
  const std::array<std::uint8_t, 32>& public_key() const;

  // The attestation object {"fp", "sig", "v": 1} of `sdp` for this session
  // and role ("host" or "viewer"). Deterministic; never fails.
  nlohmann::json sign_sdp(std::string_view session, std::string_view role,
                          std::string_view sdp) const;

 private:
  struct Keys;
  explicit HostIdentity(std::shared_ptr<const Keys> keys);
  std::shared_ptr<const Keys> keys_;
};

// The first 16 lower-case hex digits of SHA-256 over the decoded public key;
// a text that is not base64url counts as zero bytes.
std::string fingerprint_of(std::string_view public_key_text);

// The normalised DTLS fingerprint list of an SDP: "alg HASH" entries (name in
// lower case, hash in upper case), sorted by bytes, unique, joined by ",";
// empty when the SDP has no usable "a=fingerprint:" line.
std::string fingerprints(std::string_view sdp);

// Why `verify_sdp` refused, in the order the checks run (after the key
// choice): NoKey, KeyChanged, Missing, NoFingerprint, BadSignature.
enum class VerifyError { Missing, NoKey, KeyChanged, BadSignature, NoFingerprint };

// The debug name of the error ("Missing", "NoKey", ...).
std::string_view to_string(VerifyError e);

// Checks that `attestation` proves `sdp` was sent by the holder of the peer's
// key, for this session and the sender's role. `pinned` is the key remembered
// for the peer, `reported` the one the signalling server announced; a null
// `attestation` means none came. Returns the key text used. Logs nothing.
std::expected<std::string, VerifyError> verify_sdp(std::optional<std::string_view> pinned,
                                                   std::optional<std::string_view> reported,
                                                   std::string_view session, std::string_view role,
                                                   const nlohmann::json* attestation,
                                                   std::string_view sdp);

}  // namespace vxr::crypto::identity
