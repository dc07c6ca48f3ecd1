// Checking minisign signatures of update packages.
//
// The release side publishes its public key and each package's signature as
// the base64 text of the files the minisign tool writes (a key file of two
// lines, a signature file of four). Both forms of the signature are
// accepted: "ED" signs the BLAKE2b-512 hash of the package (minisign's
// default), "Ed" the package itself (older releases). The trusted comment
// is covered by the global signature, so it cannot be edited either.
//
// Plain functions, any thread.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace vxr::app::updater::minisign {

struct PublicKey {
  std::array<uint8_t, 8> key_id{};
  std::array<uint8_t, 32> key{};
};

// The key from the base64 text of a key file (what the configuration holds),
// or from the key file's own text.
std::expected<PublicKey, std::string> parse_public_key(std::string_view text);

// Whether `signature` (the base64 text of a signature file, or the file's
// own text) is a valid signature of `message` by `key`. The error says why
// not.
std::expected<void, std::string> verify(const PublicKey& key, std::string_view signature,
                                        std::span<const uint8_t> message);
// The same for the contents of the open file `fd`, read by offset piece by
// piece in either form: the legacy form's check hashes the message as it is
// read, so the package is never in memory whole.
std::expected<void, std::string> verify_file(const PublicKey& key, std::string_view signature, int fd);

}  // namespace vxr::app::updater::minisign
