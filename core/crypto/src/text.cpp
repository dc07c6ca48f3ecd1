/*
 * Checks, repairs and trims text by looking at raw bytes, without assuming well-formed input.
 * Validation and lossy conversion share one decoder for a single sequence, so they agree on what
 * is bad. Trimming compares both ends with a fixed list of encoded characters.
 */
#include "text.h"

#include <cstdint>

namespace vxr::crypto::text {
namespace {

// Length of the white-space character that starts (or, with `at_end`, ends)
// `s`, or 0. Matching encoded bytes keeps this safe on any input.
std::size_t white_space_len(std::string_view s, bool at_end) {
  static constexpr std::string_view kMulti[] = {
      "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81",
      "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86",
      "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8",
      "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};
  // Returning 0 here guards front() and back() and also ends the loops in trim once everything is
  // removed.
  if (s.empty()) return 0;
  const char edge = at_end ? s.back() : s.front();
  // Bytes from 0x80 up fail both tests whether char is signed or not, so they go on to the table.
  if ((edge >= 0x09 && edge <= 0x0D) || edge == ' ') return 1;
  for (std::string_view w : kMulti)
    if (at_end ? s.ends_with(w) : s.starts_with(w)) return w.size();
  return 0;
}

bool is_continuation(char ch) { return (static_cast<std::uint8_t>(ch) & 0xC0) == 0x80; }


// Length of the well-formed sequence that starts at `i`, or 0.
std::size_t sequence_at(std::string_view s, std::size_t i) {
  const auto b = static_cast<std::uint8_t>(s[i]);
  std::size_t n;
  char32_t min;
  if (b < 0x80) {
    return 1;
  } else if (b >= 0xC2 && b <= 0xDF) {
    // C0 and C1 could only begin overlong forms of ASCII, so the range starts at C2.
    n = 2, min = 0x80;
  } else if (b >= 0xE0 && b <= 0xEF) {
    n = 3, min = 0x800;
  } else if (b >= 0xF0 && b <= 0xF4) {
    n = 4, min = 0x10000;
  } else {
    return 0;
  }
  // Must precede the loops below, which read up to s[i + n - 1].
  if (i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k)
    if (!is_continuation(s[i + k])) return 0;
  // The shift leaves the payload bits of the lead byte: 0x1F, 0x0F or 0x07 for n = 2, 3 or 4. E2
  // 82 AC gives 2, then 0x82, then 0x20AC.
  char32_t c = b & (0x7F >> n);
  for (std::size_t k = 1; k < n; ++k) c = (c << 6) | (static_cast<std::uint8_t>(s[i + k]) & 0x3F);
  // E0 80 AF decodes to 0x2F, below 0x800, and is refused as overlong.
  if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return 0;
  return n;
}

}  // namespace

bool valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t n = sequence_at(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string lossy_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    if (const std::size_t n = sequence_at(s, i)) {
      out.append(s.substr(i, n));
      i += n;
    } else {
      out += "\xEF\xBF\xBD";
      // Advancing by one byte lets a good sequence right after a bad byte survive.
      ++i;
    }
  }
  return out;
}

std::string_view trim(std::string_view s) {
  while (std::size_t n = white_space_len(s, false)) s.remove_prefix(n);
  while (std::size_t n = white_space_len(s, true)) s.remove_suffix(n);
  return s;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& ch : out)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  return out;
}

std::string ascii_upper(std::string_view s) {
  std::string out(s);
  for (char& ch : out)
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
  return out;
}

}  // namespace vxr::crypto::text
