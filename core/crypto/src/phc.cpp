/*
 * Walks the "$"-separated fields of a stored password hash with one cursor, taking each optional
 * field only when its shape fits, so the order of the parts is fixed. Each piece passes a
 * character check before it is stored, and the first mismatch ends the parse with no partial
 * result. Parameters stay text until a caller reads one through the same strict decimal reader
 * that the version uses.
 */
#include "phc.h"

#include "encoding.h"

#include <algorithm>
#include <charconv>

namespace vxr::crypto::phc {
namespace {

bool is_lower_alnum_dash(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; }

bool is_b64_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' ||
         c == '+' || c == '.' || c == '-';
}

bool is_name(std::string_view s) {
  return !s.empty() && s.size() <= 32 && std::all_of(s.begin(), s.end(), is_lower_alnum_dash);
}

bool is_value(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), is_b64_char); }

// "0" passes but "007" does not. The digit test rules out signs; from_chars then reports overflow,
// so "4294967296" gives no value.
std::optional<std::uint32_t> decimal_u32(std::string_view s) {
  if (s.empty() || (s.size() > 1 && s[0] == '0') || !std::all_of(s.begin(), s.end(), [](char c) {
        return c >= '0' && c <= '9';
      }))
    return std::nullopt;
  std::uint32_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
  return v;
}

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (true) {
    const std::size_t at = s.find(sep, start);
    // For the last piece `at` is npos, and substr clamps the huge count to the end. Empty pieces
    // are kept, so the result has at least one element and parse can read fields[0] unchecked.
    out.push_back(s.substr(start, at - start));
    if (at == std::string_view::npos) return out;
    start = at + 1;
  }
}

bool parse_params(std::string_view field, PhcString& out) {
  for (std::string_view pair : split(field, ',')) {
    const std::size_t eq = pair.find('=');
    if (eq == std::string_view::npos) return false;
    const std::string_view name = pair.substr(0, eq), value = pair.substr(eq + 1);
    if (!is_name(name) || !is_value(value)) return false;
    if (std::any_of(out.params.begin(), out.params.end(), [&](const auto& p) { return p.first == name; }))
      return false;
    out.params.emplace_back(name, value);
  }
  return true;
}

}  // namespace

std::optional<PhcString> parse(std::string_view text) {
  if (!text.starts_with('$')) return std::nullopt;
  const auto fields = split(text.substr(1), '$');
  PhcString out;
  std::size_t i = 0;
  if (!is_name(fields[i])) return std::nullopt;
  out.id = fields[i++];
  // A comma means the field is a parameter list that merely begins with "v=", so it is left for
  // the next step.
  if (i < fields.size() && fields[i].starts_with("v=") && fields[i].find(',') == std::string_view::npos) {
    out.version = decimal_u32(fields[i].substr(2));
    if (!out.version) return std::nullopt;
    ++i;
  }
  // "=" is outside the value characters, so a field containing it cannot be a salt.
  if (i < fields.size() && fields[i].find('=') != std::string_view::npos) {
    if (!parse_params(fields[i++], out)) return std::nullopt;
  }
  if (i < fields.size()) {
    if (!is_value(fields[i])) return std::nullopt;
    out.salt = std::string(fields[i++]);
  }
  if (i < fields.size()) {
    auto hash = b64_decode(fields[i++]);
    if (!hash || hash->empty()) return std::nullopt;
    out.hash = std::move(*hash);
  }
  if (i != fields.size()) return std::nullopt;
  return out;
}

std::optional<std::uint32_t> param_u32(const PhcString& phc, std::string_view name) {
  const auto it = std::find_if(phc.params.begin(), phc.params.end(),
                               [&](const auto& p) { return p.first == name; });
  if (it == phc.params.end()) return std::nullopt;
  return decimal_u32(it->second);
}

}  // namespace vxr::crypto::phc
