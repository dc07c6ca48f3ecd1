// Text encodings of binary values: base64url without padding (every base64
// text peers see), standard base64 without padding (the salt and hash fields
// of PHC strings), standard base64 with padding (minisign's key and
// signature files, raw bodies crossing the page bridge) and hex. These are
// the program's only base64 codecs.
//
// Decoders are strict: characters outside the alphabet, white space, padding
// where the form has none or other than exactly the needed "=" at the end,
// and non-zero trailing bits are refused. All functions are pure and may be
// called from any thread once `vxr::crypto::init()` has succeeded.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vxr::crypto {

std::string b64url_encode(std::span<const std::uint8_t> bytes);
// The error text names the fault ("base64url: ...").
std::expected<std::vector<std::uint8_t>, std::string> b64url_decode(std::string_view text);

std::string b64_encode(std::span<const std::uint8_t> bytes);
std::expected<std::vector<std::uint8_t>, std::string> b64_decode(std::string_view text);

// Padded to a multiple of 4 characters with "=".
std::string b64_padded_encode(std::span<const std::uint8_t> bytes);
std::expected<std::vector<std::uint8_t>, std::string> b64_padded_decode(std::string_view text);

// Lower-case hexadecimal, two digits per byte.
std::string hex_encode(std::span<const std::uint8_t> bytes);

}  // namespace vxr::crypto
