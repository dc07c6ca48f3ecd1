// Small text helpers of the application: window labels, query encoding,
// character-exact shortening and the base64 of raw bodies crossing the page
// bridge. Pure; any thread.
#pragma once

#include <cstddef>
#include <optional>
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

// Standard base64 (RFC 4648 alphabet with "+" and "/"), padded with "=" to a
// multiple of 4 characters, without line breaks.
std::string encode_base64(std::string_view bytes);
// The bytes of such a text, or nullopt unless it is exactly that form: a
// multiple of 4 characters of the alphabet, "=" only as the last one or two,
// no blanks or line breaks anywhere. A raw body of a MiB is decoded in about
// a millisecond (Qt's decoder takes ten).
std::optional<std::string> decode_base64(std::string_view text);

}  // namespace vxr::app
