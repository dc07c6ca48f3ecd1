// Reader of PHC strings ("$id[$v=N][$name=value,...][$salt[$hash]]"), the form
// in which password hashes are stored. Pure functions, any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vxr::crypto::phc {

struct PhcString {
  std::string id;                                            // e.g. "argon2id"
  std::optional<std::uint32_t> version;                      // the "v=" field
  std::vector<std::pair<std::string, std::string>> params;  // in written order, names unique
  std::optional<std::string> salt;                           // as written (normally B64)
  std::optional<std::vector<std::uint8_t>> hash;             // decoded from B64
};

// Absent when the text breaks the format: an id outside [a-z0-9-]{1,32}, a
// version that is not a plain decimal number, a malformed or repeated
// parameter, characters outside the B64 set, a hash that is not B64 without
// padding, or anything after the hash.
std::optional<PhcString> parse(std::string_view text);

// Reads a parameter as a plain decimal number (no sign, no leading zero);
// absent when missing or not such a number that fits in 32 bits.
std::optional<std::uint32_t> param_u32(const PhcString& phc, std::string_view name);

}  // namespace vxr::crypto::phc
