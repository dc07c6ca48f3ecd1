#include "encoding.h"

#include <sodium.h>

namespace vxr::crypto {
namespace {

std::string encode(std::span<const std::uint8_t> bytes, int variant) {
  std::string out(sodium_base64_encoded_len(bytes.size(), variant), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(), variant);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

bool in_alphabet(unsigned char c, int variant) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  if (variant == sodium_base64_VARIANT_URLSAFE_NO_PADDING) return c == '-' || c == '_';
  return c == '+' || c == '/';
}

std::expected<std::vector<std::uint8_t>, std::string> decode(std::string_view text, int variant,
                                                              std::string_view name) {
  // libsodium 1.0.18 reads every byte >= 0x80 as the 63rd letter, so one
  // value would have many accepted texts: refuse them (and anything else
  // outside the alphabet) first.
  for (char c : text) {
    if (!in_alphabet(static_cast<unsigned char>(c), variant)) {
      return std::unexpected(std::string(name) + ": invalid encoding");
    }
  }
  std::vector<std::uint8_t> out(text.size() / 4 * 3 + 3);
  std::size_t len = 0;
  const char* end = nullptr;
  // libsodium refuses padding for the NO_PADDING variants and any non-zero
  // bits left over in the last character; `end` catches stray characters.
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, &end,
                        variant) != 0 ||
      end != text.data() + text.size()) {
    return std::unexpected(std::string(name) + ": invalid encoding");
  }
  out.resize(len);
  return out;
}

}  // namespace

std::string b64url_encode(std::span<const std::uint8_t> bytes) {
  return encode(bytes, sodium_base64_VARIANT_URLSAFE_NO_PADDING);
}

std::expected<std::vector<std::uint8_t>, std::string> b64url_decode(std::string_view text) {
  return decode(text, sodium_base64_VARIANT_URLSAFE_NO_PADDING, "base64url");
}

std::string b64_encode(std::span<const std::uint8_t> bytes) {
  return encode(bytes, sodium_base64_VARIANT_ORIGINAL_NO_PADDING);
}

std::expected<std::vector<std::uint8_t>, std::string> b64_decode(std::string_view text) {
  return decode(text, sodium_base64_VARIANT_ORIGINAL_NO_PADDING, "base64");
}

std::string hex_encode(std::span<const std::uint8_t> bytes) {
  std::string out(bytes.size() * 2 + 1, '\0');
  sodium_bin2hex(out.data(), out.size(), bytes.data(), bytes.size());
  out.resize(bytes.size() * 2);
  return out;
}

}  // namespace vxr::crypto
