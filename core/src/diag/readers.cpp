/*
 * Turns small text files and folder listings into strings, numbers and ordered names. The number
 * readers build on read_value and that on read_text, so a file that cannot be opened becomes none
 * at the bottom and passes up unchanged. trim and split_lines return views into the caller's text,
 * which must outlive them.
 */
#include "diag/readers.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <fstream>
#include <sstream>

namespace vxr::core::diag::detail {

std::optional<std::string> read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  // Inserting an empty buffer sets the fail bit of `out`, not of `in`, so an empty file yields an
  // empty string rather than none.
  if (in.bad()) return std::nullopt;
  return std::move(out).str();
}

std::optional<std::string> read_value(const std::filesystem::path& path) {
  auto text = read_text(path);
  if (!text) return std::nullopt;
  auto lines = split_lines(*text);
  // An empty file is a value too, kept apart from none, which means unreadable.
  if (lines.empty()) return std::string();
  return std::string(trim(lines.front()));
}

namespace {
// The whole trimmed text must be the number: "42" parses, while "42 kB", an empty string and a
// value too large for T all give none.
template <class T>
std::optional<T> parse_number(std::string_view s) {
  s = trim(s);
  T v{};
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}
}  // namespace

std::optional<uint64_t> read_u64(const std::filesystem::path& path) {
  auto v = read_value(path);
  return v ? parse_number<uint64_t>(*v) : std::nullopt;
}

std::optional<int64_t> read_i64(const std::filesystem::path& path) {
  auto v = read_value(path);
  return v ? parse_number<int64_t>(*v) : std::nullopt;
}

std::string_view trim(std::string_view s) {
  const char* ws = " \t\r\n\v\f";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    // A final newline starts no further line: "a\nb\n" gives "a" and "b", while "a\n\nb" keeps its
    // empty middle line.
    size_t nl = text.find('\n');
    lines.push_back(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

std::filesystem::path under(const std::filesystem::path& root, const std::filesystem::path& path) {
  // relative_path drops the leading "/"; joining an absolute path would discard `root` altogether.
  return root / path.relative_path();
}

double round1(double v) { return std::round(v * 10.0) / 10.0; }

std::vector<std::string> numbered(const std::filesystem::path& folder, std::string_view prefix) {
  std::vector<std::pair<uint64_t, std::string>> found;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    // The name must be longer than the prefix, so that at least one character is left to parse as
    // the number.
    if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) continue;
    std::string_view digits = std::string_view(name).substr(prefix.size());
    uint64_t n = 0;
    auto [end_ptr, err] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    if (err != std::errc() || end_ptr != digits.data() + digits.size()) continue;
    found.emplace_back(n, std::move(name));
  }
  // Pairs compare by number first, then by name, so the order is fixed even when two names hold
  // the same number.
  std::sort(found.begin(), found.end());
  std::vector<std::string> out;
  for (auto& f : found) out.push_back(std::move(f.second));
  return out;
}

}  // namespace vxr::core::diag::detail
