#include "encoding.h"

#include <openssl/evp.h>
#include <sodium.h>

#include <algorithm>
#include <array>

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
  // libsodium refuses padding for the NO_PADDING variants, requires exactly
  // the needed "=" for the padded one, and refuses any non-zero bits left
  // over in the last character; `end` catches stray characters.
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

// The padded form carries raw bodies of a MiB and more across the page
// bridge on the GUI thread, where libsodium's constant-time codec takes
// about nine times as long as OpenSSL's block codec (41 against 5 ms a MiB):
// it is coded with the latter, behind the same strict rules. No secret goes
// through it.
namespace {
// Each character's value in the standard alphabet, -1 outside it.
constexpr std::array<std::int8_t, 256> kStandardValue = [] {
  std::array<std::int8_t, 256> v{};
  v.fill(-1);
  const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (int i = 0; i < 64; ++i) v[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
  return v;
}();
}  // namespace

std::string b64_padded_encode(std::span<const std::uint8_t> bytes) {
  // The block codec counts in int: whole groups of 3 bytes at a time.
  constexpr std::size_t kBlock = std::size_t{3} << 20;
  std::string out((bytes.size() + 2) / 3 * 4 + 1, '\0');
  std::size_t written = 0;
  for (std::size_t at = 0; at < bytes.size(); at += kBlock) {
    const std::size_t n = std::min(kBlock, bytes.size() - at);
    written += static_cast<std::size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data() + written),
                                                        bytes.data() + at, static_cast<int>(n)));
  }
  out.resize(written);
  return out;
}

std::expected<std::vector<std::uint8_t>, std::string> b64_padded_decode(std::string_view text) {
  const auto invalid = [] { return std::unexpected(std::string("base64: invalid encoding")); };
  const std::size_t n = text.size();
  if (n % 4 != 0) return invalid();
  std::size_t pad = 0;
  while (pad < 2 && pad < n && text[n - 1 - pad] == '=') ++pad;
  // OpenSSL's block codec skips blanks and reads "=" anywhere as zero bits:
  // every character but the padding must be of the alphabet.
  bool outside = false;
  for (std::size_t i = 0; i < n - pad; ++i) outside |= kStandardValue[static_cast<unsigned char>(text[i])] < 0;
  if (outside) return invalid();
  if (pad > 0) {
    // Bits of the last character beyond the last byte are zero: 4 with "==", 2 with "=".
    const auto value = static_cast<unsigned>(kStandardValue[static_cast<unsigned char>(text[n - 1 - pad])]);
    if ((value & (pad == 2 ? 0x0Fu : 0x03u)) != 0) return invalid();
  }
  std::vector<std::uint8_t> out(n / 4 * 3);
  constexpr std::size_t kBlock = std::size_t{4} << 20;
  std::size_t got = 0;
  for (std::size_t at = 0; at < n; at += kBlock) {
    const std::size_t len = std::min(kBlock, n - at);
    const int r = EVP_DecodeBlock(out.data() + got, reinterpret_cast<const unsigned char*>(text.data() + at),
                                  static_cast<int>(len));
    if (r < 0 || static_cast<std::size_t>(r) != len / 4 * 3) return invalid();
    got += static_cast<std::size_t>(r);
  }
  out.resize(got - pad);
  return out;
}

std::string hex_encode(std::span<const std::uint8_t> bytes) {
  std::string out(bytes.size() * 2 + 1, '\0');
  sodium_bin2hex(out.data(), out.size(), bytes.data(), bytes.size());
  out.resize(bytes.size() * 2);
  return out;
}

}  // namespace vxr::crypto
