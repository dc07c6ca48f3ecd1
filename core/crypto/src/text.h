// Small text helpers: the one UTF-8 check and lossy converter, and those the
// identity file reader and the fingerprint normalisation share. Pure
// functions, any thread.
#pragma once

#include <string>
#include <string_view>

namespace vxr::crypto::text {

// Whether the bytes are well-formed UTF-8 (no overlongs, no surrogates,
// nothing above U+10FFFF).
bool valid_utf8(std::string_view s);

// The bytes with each one that does not begin a well-formed sequence
// replaced by U+FFFD (one per byte); well-formed text comes back as it is.
std::string lossy_utf8(std::string_view s);

// Removes Unicode white space (the White_Space property: tab to carriage
// return, space, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029,
// U+202F, U+205F, U+3000) at both ends. Safe on any bytes; the result views
// `s`.
std::string_view trim(std::string_view s);

// Only ASCII letters change; every other byte stays as it is.
std::string ascii_lower(std::string_view s);
std::string ascii_upper(std::string_view s);

}  // namespace vxr::crypto::text
