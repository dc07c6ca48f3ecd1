#include "app/text.h"

#include <openssl/evp.h>

#include <climits>
#include <cstring>
#include <stdexcept>

namespace vxr::app {

namespace {
bool ascii_alnum(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// Length of the well-formed UTF-8 sequence starting at `i`, or 1 for a stray byte.
size_t sequence_length(std::string_view s, size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  size_t n = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 1;
  if (i + n > s.size()) return 1;
  for (size_t k = 1; k < n; ++k) {
    if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 1;
  }
  return n;
}
}  // namespace

std::string sanitize_label(std::string_view text) {
  std::string out;
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (ascii_alnum(c) || c == '_' || c == '-') out.push_back(ch);
  }
  return out;
}

std::string percent_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (ascii_alnum(c) || c == '-' || c == '.' || c == '_') {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

std::string truncate_chars(std::string_view text, size_t count) {
  size_t i = 0;
  for (size_t n = 0; n < count && i < text.size(); ++n) i += sequence_length(text, i);
  return std::string(text.substr(0, i));
}

namespace {
bool base64_char(unsigned char c) { return ascii_alnum(c) || c == '+' || c == '/'; }
}  // namespace

std::string encode_base64(std::string_view bytes) {
  if (bytes.empty()) return {};
  if (bytes.size() > static_cast<size_t>(INT_MAX / 4 * 3)) throw std::length_error("base64 input too large");
  // The encoder writes a terminating NUL after the text.
  std::string out((bytes.size() + 2) / 3 * 4 + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

std::optional<std::string> decode_base64(std::string_view text) {
  const size_t n = text.size();
  if (n == 0) return std::string();
  if (n % 4 != 0 || n > static_cast<size_t>(INT_MAX)) return std::nullopt;
  // OpenSSL's block decoder skips blanks at the start and blanks, line
  // breaks and "-" at the end, and reads "=" anywhere as zero bits; a text
  // that begins and ends with characters of the alphabet (or padding) and has
  // padding only at its end leaves it nothing to be lenient about. Every other
  // character outside the alphabet fails it.
  if (!base64_char(static_cast<unsigned char>(text.front())) ||
      !(base64_char(static_cast<unsigned char>(text.back())) || text.back() == '=')) {
    return std::nullopt;
  }
  size_t pad = 0;
  if (const void* eq = std::memchr(text.data(), '=', n)) {
    const size_t at = static_cast<size_t>(static_cast<const char*>(eq) - text.data());
    if (at < n - 2 || text.back() != '=') return std::nullopt;
    pad = n - at;
  }
  std::string out(n / 4 * 3, '\0');
  const int got = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(n));
  if (got < 0 || static_cast<size_t>(got) != out.size()) return std::nullopt;
  out.resize(out.size() - pad);
  return out;
}

}  // namespace vxr::app
