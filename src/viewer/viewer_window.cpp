/*
 * Turns a request to open a remote computer into a plan, without touching any window. plan_open
 * drives the rest: it normalises the typed target, looks for an open window whose label starts
 * with a prefix of that machine, and otherwise builds a label, page address and title for a new
 * one. Finding windows rests on the label format, so the prefix used to create a label and the one
 * used to search must come from the same function. Text is read as UTF-8 one character at a time,
 * so blanks outside ASCII are recognised and cuts fall between characters.
 */
#include "viewer/viewer_window.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

namespace vxr::app::viewer {

namespace {

// Unicode White_Space.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// The character at `pos` and its length in bytes; a malformed sequence is
// one byte that is no white space.
std::pair<char32_t, size_t> decode_at(std::string_view s, size_t pos) {
  // `pos` must be below s.size(); the callers' loops check that first.
  const auto b = static_cast<unsigned char>(s[pos]);
  if (b < 0x80) return {b, 1};
  size_t len = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 0;
  // A stray continuation byte (0x80 to 0xBF) gives length 0, and a sequence cut off by the end of
  // the text would read past it. Both advance by one byte, so every loop over the text makes
  // progress.
  if (len == 0 || pos + len > s.size()) return {0xFFFD, 1};
  // The mask keeps the payload bits of the lead byte: 0x1F, 0x0F or 0x07 for two, three or four
  // bytes. E2 80 83 starts as 2, becomes 0x80, then 0x2003, which is a white space character.
  char32_t c = b & (0x3F >> (len - 1));
  for (size_t k = 1; k < len; ++k) {
    const auto cb = static_cast<unsigned char>(s[pos + k]);
    if ((cb & 0xC0) != 0x80) return {0xFFFD, 1};
    c = (c << 6) | (cb & 0x3F);
  }
  return {c, len};
}

std::string_view trim_white(std::string_view s) {
  size_t begin = 0;
  while (begin < s.size()) {
    auto [c, len] = decode_at(s, begin);
    if (!is_white_space(c)) break;
    begin += len;
  }
  // Walk forward remembering the end of the last non-blank character.
  size_t end = begin;
  // UTF-8 is decoded from the front, so the end is found without stepping backwards. Blanks inside
  // the text are kept because a later non-blank moves `end` past them.
  for (size_t pos = begin; pos < s.size();) {
    auto [c, len] = decode_at(s, pos);
    pos += len;
    if (!is_white_space(c)) end = pos;
  }
  return s.substr(begin, end - begin);
}

bool ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool ascii_lower_or_digit(char c) { return ascii_digit(c) || (c >= 'a' && c <= 'z'); }

// Letters and digits as they are, every other byte as "_" and two hex
// digits: two names never share a label part ("office.pc" and "officepc"
// would if "." were dropped), and the part holds no "-", so the "-" after it
// always ends it.
std::string escape_label_part(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (char ch : text) {
    // Plain char may be signed; without the cast a byte such as 0xC5 could give a negative index
    // into kHex.
    const auto c = static_cast<unsigned char>(ch);
    if (ascii_lower_or_digit(ch) || (c >= 'A' && c <= 'Z')) {
      out += ch;
    } else {
      out += '_';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

std::string first_chars(std::string_view s, size_t count) {
  size_t pos = 0;
  // Advances by whole characters, so a multi-byte one is never split; a malformed byte counts as
  // one character.
  for (size_t n = 0; n < count && pos < s.size(); ++n) pos += decode_at(s, pos).second;
  return std::string(s.substr(0, pos));
}

const std::string kIdFormat = "err.id_format";

}  // namespace

std::string strip_separators(std::string_view text) {
  std::string out;
  for (size_t pos = 0; pos < text.size();) {
    auto [c, len] = decode_at(text, pos);
    // Copies the original bytes, not the decoded character, so malformed input stays in the result
    // and fails the later checks.
    if (!is_white_space(c) && c != '-') out.append(text.substr(pos, len));
    pos += len;
  }
  return out;
}

bool is_device_id(std::string_view target) {
  return target.size() == 9 && std::all_of(target.begin(), target.end(), ascii_digit);
}

std::expected<std::string, std::string> normalize_target(std::string_view typed) {
  // Must come before the digit check below, which would reject "123-456-789". The stripped text is
  // used for IDs only: an alias with a blank inside, such as "off ice", keeps it and fails.
  if (auto id = strip_separators(typed); is_device_id(id)) return id;
  std::string text(trim_white(typed));
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (text.empty()) return std::unexpected(kIdFormat);
  // Tested after lower-casing, so "Office@QV" counts as having the suffix.
  const bool has_suffix = text.ends_with("@qv");
  if (!has_suffix) {
    // A run of digits of another length is a mistyped ID, never an alias.
    bool id_like = true;
    // Without this, "1234567890" would pass the alias rules and become "1234567890@qv". Text with
    // the suffix skips the check, so an all-digit alias can still be typed in full.
    for (size_t pos = 0; pos < text.size() && id_like;) {
      auto [c, len] = decode_at(text, pos);
      id_like = (c < 0x80 && ascii_digit(static_cast<char>(c))) || c == '-' || is_white_space(c);
      pos += len;
    }
    if (id_like) return std::unexpected(kIdFormat);
  }
  std::string_view name = text;
  if (has_suffix) name.remove_suffix(3);
  // The length test comes first because "@qv" alone leaves an empty name, on which front() is not
  // allowed. Only one suffix was removed, so the second "@" of "office@qv@qv" fails the character
  // test.
  if (name.size() < 3 || name.size() > 25 || !ascii_lower_or_digit(name.front()) ||
      !std::all_of(name.begin(), name.end(),
                   [](char c) { return ascii_lower_or_digit(c) || c == '.' || c == '_' || c == '-'; })) {
    return std::unexpected(kIdFormat);
  }
  return fmt::format("{}@qv", name);
}

std::string viewer_label_prefix(std::string_view name) {
  return "viewer-" + escape_label_part(name) + "-";
}

std::vector<std::string> viewer_labels(const std::vector<std::string>& names) {
  std::vector<std::string> out;
  out.reserve(names.size());
  for (const auto& n : names) out.push_back(viewer_label_prefix(n));
  return out;
}

std::string window_label(std::string_view target, uint16_t n) {
  return viewer_label_prefix(target) + std::to_string(n);
}

std::string page_address(std::string_view target, const std::optional<std::string>& quality,
                         bool no_fit) {
  std::string page = "/viewer.html?target=";
  for (char c : target) {
    // Only "@" is encoded, which suffices for a normalised target: its other characters are a-z,
    // 0-9, ".", "_" and "-". Other text must not be passed here unencoded.
    if (c == '@') page += "%40";
    else page += c;
  }
  static constexpr std::array<std::string_view, 4> kModes = {"auto", "best", "balanced", "speed"};
  if (quality && std::find(kModes.begin(), kModes.end(), *quality) != kModes.end()) {
    page += "&q=" + *quality;
  }
  if (no_fit) page += "&fit=0";
  return page;
}

std::string window_title(std::string_view target) {
  if (is_device_id(target)) {
    return fmt::format("{} {} {} - Orvane", target.substr(0, 3), target.substr(3, 3),
                       target.substr(6, 3));
  }
  return fmt::format("{} - Orvane", target);
}

std::vector<std::string> related_names(const std::map<std::string, std::string>& aliases,
                                       const std::string& target) {
  // An alias yields just its device; the scan below serves a device ID, and gives an empty list
  // when nothing is pinned to it.
  if (auto it = aliases.find(target); it != aliases.end()) return {it->second};
  std::vector<std::string> out;
  for (const auto& [alias, id] : aliases) {
    if (id == target) out.push_back(alias);
  }
  return out;
}

std::optional<std::string> find_window(const std::vector<std::string>& labels,
                                       const std::map<std::string, std::string>& aliases,
                                       const std::string& target) {
  std::vector<std::string> names{target};
  for (auto& n : related_names(aliases, target)) names.push_back(std::move(n));
  const auto prefixes = viewer_labels(names);
  // Labels form the outer loop, so their order decides between several matches, not whether the
  // target or a related name matched.
  for (const auto& label : labels) {
    for (const auto& p : prefixes) {
      if (label.starts_with(p)) return label;
    }
  }
  return std::nullopt;
}

std::optional<std::string> hand_over_message(const std::optional<std::string>& message) {
  if (!message) return std::nullopt;
  // Trimming first keeps leading blanks from using up the character limit.
  auto text = first_chars(trim_white(*message), kMaxMessageChars);
  if (text.empty()) return std::nullopt;
  return text;
}

std::expected<OpenPlan, std::string> plan_open(const OpenRequest& request,
                                               const std::vector<std::string>& labels,
                                               const std::map<std::string, std::string>& aliases,
                                               uint16_t random, bool no_fit) {
  auto target = normalize_target(request.target);
  if (!target) return std::unexpected(target.error());
  OpenPlan plan;
  // Set before the search, so a reused window gets the password as well as a new one.
  if (request.password && !request.password->empty()) plan.password = request.password;
  if (auto existing = find_window(labels, aliases, *target)) {
    plan.label = *existing;
    plan.reuse = true;
    return plan;
  }
  // No open label can equal this one: any label with the target's prefix would have been found
  // above, whatever its number.
  plan.label = window_label(*target, random);
  plan.message = hand_over_message(request.message);
  plan.window = NewWindow{plan.label, page_address(*target, request.quality, no_fit),
                          window_title(*target)};
  return plan;
}

}  // namespace vxr::app::viewer
