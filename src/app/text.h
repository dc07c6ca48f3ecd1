// Small text helpers of the application: window labels, query encoding,
// character-exact shortening. Pure; any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vxr::app {

// Keeps, in order, only ASCII letters, digits, "_" and "-".
std::string sanitize_label(std::string_view text);

// Every byte that is not an ASCII letter, digit, "-", "." or "_" becomes
// "%" and two upper-case hexadecimal digits.
std::string percent_encode(std::string_view text);

// The first `count` characters (Unicode scalar values) of UTF-8 `text`, the
// whole text when it is shorter. A malformed sequence counts as one character
// per byte, so the cut never splits a well-formed character.
std::string truncate_chars(std::string_view text, size_t count);

}  // namespace vxr::app
