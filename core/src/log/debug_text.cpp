/*
 * Escapes text for log lines in one pass over its bytes, matching a few UTF-8 sequences directly
 * instead of decoding. Both public functions share that pass; the quoting one also escapes quotes
 * and backslashes and adds the outer quotes.
 */
#include "log/debug_text.h"

#include <fmt/format.h>

namespace vxr::core {
namespace {

std::string escaped(std::string_view text, bool quoting) {
  std::string out;
  out.reserve(text.size() + 2);
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // Gives 0 past the end, so a sequence cut short matches neither pattern below and is copied
    // byte by byte.
    const auto next = [&](size_t k) { return i + k < text.size() ? static_cast<unsigned char>(text[i + k]) : 0; };
    if (c == 0xC2 && next(1) >= 0x80 && next(1) <= 0x9F) {
      out += fmt::format("\\u{{{:x}}}", next(1));
      i += 1;
      continue;
    }
    if (c == 0xE2 && next(1) == 0x80 && (next(2) == 0xA8 || next(2) == 0xA9)) {
      out += fmt::format("\\u{{{:x}}}", 0x2000 + (next(2) - 0x80));
      i += 2;
      continue;
    }
    switch (c) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '"':
      case '\\':
        if (quoting) out += '\\';
        out += static_cast<char>(c);
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out;
}

}  // namespace

std::string escape_controls(std::string_view text) { return escaped(text, false); }

std::string debug_quoted(std::string_view text) { return "\"" + escaped(text, true) + "\""; }

}  // namespace vxr::core
