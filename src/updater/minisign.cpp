#include "updater/minisign.h"

#include <sodium.h>

#include <algorithm>
#include <optional>
#include <vector>

namespace vxr::app::updater::minisign {
namespace {

std::optional<std::vector<uint8_t>> from_base64(std::string_view text) {
  std::vector<uint8_t> out(text.size() / 4 * 3 + 3);
  size_t len = 0;
  const char* end = nullptr;
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size())
    return std::nullopt;
  out.resize(len);
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.remove_suffix(1);
  while (!s.empty() && (s.front() == '\n' || s.front() == '\r' || s.front() == ' ')) s.remove_prefix(1);
  return s;
}

// The file text behind the configured form: a base64 text that decodes to a
// text beginning "untrusted comment:", else the text itself.
std::string file_text(std::string_view text) {
  text = trim(text);
  if (text.starts_with("untrusted comment:")) return std::string(text);
  if (auto raw = from_base64(text)) {
    std::string decoded(raw->begin(), raw->end());
    if (decoded.starts_with("untrusted comment:")) return decoded;
  }
  return std::string(text);
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    std::string line = text.substr(start, nl - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    out.push_back(std::move(line));
    start = nl + 1;
  }
  return out;
}

constexpr std::string_view kTrusted = "trusted comment: ";

}  // namespace

std::expected<PublicKey, std::string> parse_public_key(std::string_view text) {
  if (sodium_init() < 0) return std::unexpected("libsodium nie działa");
  auto ls = lines(file_text(text));
  if (ls.size() < 2 || !ls[0].starts_with("untrusted comment:"))
    return std::unexpected("klucz publiczny: to nie jest plik klucza minisign");
  auto raw = from_base64(ls[1]);
  if (!raw || raw->size() != 42 || (*raw)[0] != 'E' || (*raw)[1] != 'd')
    return std::unexpected("klucz publiczny: zły format klucza");
  PublicKey key;
  std::copy_n(raw->begin() + 2, 8, key.key_id.begin());
  std::copy_n(raw->begin() + 10, 32, key.key.begin());
  return key;
}

std::expected<void, std::string> verify(const PublicKey& key, std::string_view signature,
                                        std::span<const uint8_t> message) {
  if (sodium_init() < 0) return std::unexpected("libsodium nie działa");
  auto ls = lines(file_text(signature));
  if (ls.size() < 4 || !ls[0].starts_with("untrusted comment:") || !ls[2].starts_with(kTrusted))
    return std::unexpected("podpis: to nie jest plik podpisu minisign");
  auto sig = from_base64(ls[1]);
  if (!sig || sig->size() != 74) return std::unexpected("podpis: zły format podpisu");
  bool prehashed;
  if ((*sig)[0] == 'E' && (*sig)[1] == 'D')
    prehashed = true;
  else if ((*sig)[0] == 'E' && (*sig)[1] == 'd')
    prehashed = false;
  else
    return std::unexpected("podpis: nieznany algorytm");
  if (!std::equal(key.key_id.begin(), key.key_id.end(), sig->begin() + 2))
    return std::unexpected("podpis: inny klucz niż skonfigurowany");
  const uint8_t* sig_bytes = sig->data() + 10;

  int ok;
  if (prehashed) {
    std::array<uint8_t, crypto_generichash_BYTES_MAX> hash{};
    crypto_generichash(hash.data(), hash.size(), message.data(), message.size(), nullptr, 0);
    ok = crypto_sign_verify_detached(sig_bytes, hash.data(), hash.size(), key.key.data());
  } else {
    ok = crypto_sign_verify_detached(sig_bytes, message.data(), message.size(), key.key.data());
  }
  if (ok != 0) return std::unexpected("podpis się nie zgadza");

  auto global = from_base64(ls[3]);
  if (!global || global->size() != crypto_sign_BYTES)
    return std::unexpected("podpis: zły format podpisu komentarza");
  std::string_view comment = std::string_view(ls[2]).substr(kTrusted.size());
  std::vector<uint8_t> signed_part(sig_bytes, sig_bytes + crypto_sign_BYTES);
  signed_part.insert(signed_part.end(), comment.begin(), comment.end());
  if (crypto_sign_verify_detached(global->data(), signed_part.data(), signed_part.size(),
                                  key.key.data()) != 0)
    return std::unexpected("podpis zaufanego komentarza się nie zgadza");
  return {};
}

}  // namespace vxr::app::updater::minisign
