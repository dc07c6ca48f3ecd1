#include "updater/minisign.h"

#include "encoding.h"

#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

namespace vxr::app::updater::minisign {
namespace {

// The program's one strict base64 reader: a byte >= 0x80 or a stray
// character is never read as a letter.
std::optional<std::vector<uint8_t>> from_base64(std::string_view text) {
  auto raw = crypto::b64_padded_decode(text);
  if (!raw) return std::nullopt;
  return std::move(*raw);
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

std::string fmt_errno(std::string_view what) { return std::string(what) + ": " + std::strerror(errno); }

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

namespace {

// A signature file's parts, checked for form and key.
struct Parsed {
  bool prehashed = false;
  std::vector<uint8_t> sig;     // algorithm, key id, signature
  std::vector<uint8_t> global;  // the signature over signature and trusted comment
  std::string comment;
  const uint8_t* signature() const { return sig.data() + 10; }
};

std::expected<Parsed, std::string> parse_signature(const PublicKey& key, std::string_view signature) {
  if (sodium_init() < 0) return std::unexpected("libsodium nie działa");
  auto ls = lines(file_text(signature));
  if (ls.size() < 4 || !ls[0].starts_with("untrusted comment:") || !ls[2].starts_with(kTrusted))
    return std::unexpected("podpis: to nie jest plik podpisu minisign");
  auto sig = from_base64(ls[1]);
  if (!sig || sig->size() != 74) return std::unexpected("podpis: zły format podpisu");
  Parsed p;
  if ((*sig)[0] == 'E' && (*sig)[1] == 'D')
    p.prehashed = true;
  else if ((*sig)[0] == 'E' && (*sig)[1] == 'd')
    p.prehashed = false;
  else
    return std::unexpected("podpis: nieznany algorytm");
  if (!std::equal(key.key_id.begin(), key.key_id.end(), sig->begin() + 2))
    return std::unexpected("podpis: inny klucz niż skonfigurowany");
  auto global = from_base64(ls[3]);
  p.sig = std::move(*sig);
  if (!global || global->size() != crypto_sign_BYTES) p.global.clear();
  else p.global = std::move(*global);
  p.comment = ls[2].substr(kTrusted.size());
  return p;
}

// The trusted comment's signature, checked after the message's.
std::expected<void, std::string> check_comment(const PublicKey& key, const Parsed& p) {
  if (p.global.empty()) return std::unexpected("podpis: zły format podpisu komentarza");
  std::vector<uint8_t> signed_part(p.signature(), p.signature() + crypto_sign_BYTES);
  signed_part.insert(signed_part.end(), p.comment.begin(), p.comment.end());
  if (crypto_sign_verify_detached(p.global.data(), signed_part.data(), signed_part.size(), key.key.data()) != 0)
    return std::unexpected("podpis zaufanego komentarza się nie zgadza");
  return {};
}

std::expected<void, std::string> check_message(const PublicKey& key, const Parsed& p,
                                               std::span<const uint8_t> message) {
  int ok;
  if (p.prehashed) {
    std::array<uint8_t, crypto_generichash_BYTES_MAX> hash{};
    crypto_generichash(hash.data(), hash.size(), message.data(), message.size(), nullptr, 0);
    ok = crypto_sign_verify_detached(p.signature(), hash.data(), hash.size(), key.key.data());
  } else {
    ok = crypto_sign_verify_detached(p.signature(), message.data(), message.size(), key.key.data());
  }
  if (ok != 0) return std::unexpected("podpis się nie zgadza");
  return check_comment(key, p);
}

// Reads the whole file by offset, piece by piece, into `take`.
template <class Take>
std::expected<void, std::string> read_through(int fd, uint64_t size, Take take) {
  std::vector<uint8_t> buf(256 * 1024);
  for (uint64_t at = 0; at < size;) {
    const ssize_t n = pread(fd, buf.data(), buf.size(), static_cast<off_t>(at));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::unexpected(fmt_errno("podpis: odczyt paczki"));
    take(buf.data(), static_cast<size_t>(n));
    at += static_cast<uint64_t>(n);
  }
  return {};
}

// Ed25519 verification as libsodium's crypto_sign_verify_detached does it
// ([S]B == R + [SHA-512(R || A || M)]A, S below the group order, neither R
// nor A of small order), but with the message hashed as it is read: the
// signature needs the whole message, its hash does not. Built from
// libsodium's group operations, which also refuse what is not a point of the
// prime-order group (stricter than the one-shot check only for points an
// honest signer never makes).
std::expected<void, std::string> check_whole_message(const PublicKey& key, const Parsed& p, int fd,
                                                     uint64_t size) {
  const uint8_t* r = p.signature();
  const uint8_t* s = p.signature() + 32;
  std::array<uint8_t, 64> wide{};
  std::copy_n(s, 32, wide.begin());
  std::array<uint8_t, 32> canonical{};
  crypto_core_ed25519_scalar_reduce(canonical.data(), wide.data());
  if (sodium_memcmp(canonical.data(), s, 32) != 0 || crypto_core_ed25519_is_valid_point(r) != 1 ||
      crypto_core_ed25519_is_valid_point(key.key.data()) != 1)
    return std::unexpected("podpis się nie zgadza");

  crypto_hash_sha512_state state;
  crypto_hash_sha512_init(&state);
  crypto_hash_sha512_update(&state, r, 32);
  crypto_hash_sha512_update(&state, key.key.data(), key.key.size());
  auto read = read_through(fd, size, [&](const uint8_t* at, size_t n) { crypto_hash_sha512_update(&state, at, n); });
  if (!read) return read;
  std::array<uint8_t, crypto_hash_sha512_BYTES> digest{};
  crypto_hash_sha512_final(&state, digest.data());
  std::array<uint8_t, 32> k{}, sb{}, ka{}, check{};
  crypto_core_ed25519_scalar_reduce(k.data(), digest.data());
  if (crypto_scalarmult_ed25519_base_noclamp(sb.data(), s) != 0 ||
      crypto_scalarmult_ed25519_noclamp(ka.data(), k.data(), key.key.data()) != 0 ||
      crypto_core_ed25519_sub(check.data(), sb.data(), ka.data()) != 0 || sodium_memcmp(check.data(), r, 32) != 0)
    return std::unexpected("podpis się nie zgadza");
  return check_comment(key, p);
}

}  // namespace

std::expected<void, std::string> verify(const PublicKey& key, std::string_view signature,
                                        std::span<const uint8_t> message) {
  auto p = parse_signature(key, signature);
  if (!p) return std::unexpected(p.error());
  return check_message(key, *p, message);
}

std::expected<void, std::string> verify_file(const PublicKey& key, std::string_view signature, int fd) {
  auto p = parse_signature(key, signature);
  if (!p) return std::unexpected(p.error());
  struct stat st{};
  if (fstat(fd, &st) != 0) return std::unexpected(fmt_errno("podpis: odczyt paczki"));
  const auto size = static_cast<uint64_t>(st.st_size);
  // Either form reads the package piece by piece: it is never in memory whole.
  if (!p->prehashed) return check_whole_message(key, *p, fd, size);
  crypto_generichash_state state;
  std::array<uint8_t, crypto_generichash_BYTES_MAX> hash{};
  crypto_generichash_init(&state, nullptr, 0, hash.size());
  auto read = read_through(fd, size, [&](const uint8_t* at, size_t n) { crypto_generichash_update(&state, at, n); });
  if (!read) return read;
  crypto_generichash_final(&state, hash.data(), hash.size());
  if (crypto_sign_verify_detached(p->signature(), hash.data(), hash.size(), key.key.data()) != 0)
    return std::unexpected("podpis się nie zgadza");
  return check_comment(key, *p);
}

}  // namespace vxr::app::updater::minisign
