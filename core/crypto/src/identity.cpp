#include "identity.h"

#include "encoding.h"
#include "fs/private_file.h"
#include "text.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <vector>

namespace vxr::crypto::identity {

struct HostIdentity::Keys {
  std::array<std::uint8_t, 32> public_key{};
  std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> secret_key{};  // seed ‖ public key

  explicit Keys(const std::uint8_t* seed) {
    crypto_sign_seed_keypair(public_key.data(), secret_key.data(), seed);
  }
  Keys(const Keys&) = delete;
  Keys& operator=(const Keys&) = delete;
  ~Keys() { sodium_memzero(secret_key.data(), secret_key.size()); }
};

namespace {

constexpr std::string_view kKeyFile = "identity.key";
constexpr std::string_view kDamaged = "uszkodzony identity.key";
constexpr std::size_t kSeedBytes = crypto_sign_SEEDBYTES;

// Wipes a buffer that held key material when the scope ends.
class Wipe {
 public:
  Wipe(void* p, std::size_t n) : p_(p), n_(n) {}
  Wipe(const Wipe&) = delete;
  Wipe& operator=(const Wipe&) = delete;
  ~Wipe() { sodium_memzero(p_, n_); }

 private:
  void* p_;
  std::size_t n_;
};

// Closes a descriptor when the scope ends (errors on close are reported
// separately where they matter).
struct Fd {
  int fd = -1;
  explicit Fd(int d) : fd(d) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

std::string system_error_text(const std::filesystem::path& path, int err) {
  return fmt::format("{}: {}", path.string(), std::system_category().message(err));
}

// Reads the whole file into `out`, or gives errno. The buffer grows by hand
// so that no stray copy of the seed text is left in freed memory.
int read_whole(const std::filesystem::path& path, std::vector<char>& out) {
  Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (f.fd < 0) return errno;
  out.assign(256, '\0');
  std::size_t len = 0;
  while (true) {
    if (len == out.size()) {
      std::vector<char> bigger(out.size() * 2, '\0');
      std::copy(out.begin(), out.end(), bigger.begin());
      sodium_memzero(out.data(), out.size());
      out.swap(bigger);
    }
    const ssize_t n = ::read(f.fd, out.data() + len, out.size() - len);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      sodium_memzero(out.data(), out.size());
      return err;
    }
    if (n == 0) break;
    len += static_cast<std::size_t>(n);
  }
  out.resize(len);  // keeps the allocation; the caller wipes the capacity
  return 0;
}

// Writes the seed as 64 lower-case hex digits through the private writer, so
// a crash at any point leaves either no key file or a complete one.
std::expected<void, std::string> write_key_file(const std::filesystem::path& path,
                                                const std::uint8_t* seed) {
  char hex[kSeedBytes * 2 + 1];
  Wipe wipe_hex(hex, sizeof hex);
  sodium_bin2hex(hex, sizeof hex, seed, kSeedBytes);
  return vxr::fs::write_private(path, std::string_view(hex, kSeedBytes * 2), {.make_folder = false});
}

// True for the names of the key's temporary files: the private writer's
// (written by another process; this one's may be being written now), and
// those of older versions, the prefix ".identity.key." and six letters or
// digits from mkostemp.
bool is_seed_leftover(std::string_view name) {
  if (auto temp = vxr::fs::parse_temp_name(name)) {
    return temp->target == kKeyFile && temp->writer != ::getpid();
  }
  constexpr std::string_view kPrefix = ".identity.key.";
  if (name.size() != kPrefix.size() + 6 || !name.starts_with(kPrefix)) return false;
  return std::all_of(name.begin() + kPrefix.size(), name.end(),
                     [](unsigned char c) { return std::isalnum(c) != 0; });
}

// A crash between creating a temporary key file and renaming it leaves a
// complete seed behind under a name nothing reads again; remove them. Only
// one instance uses the directory, so none of them is being written now.
void remove_seed_leftovers(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    if (!is_seed_leftover(it->path().filename().native())) continue;
    std::error_code type_ec;
    if (it->symlink_status(type_ec).type() == std::filesystem::file_type::regular) {
      ::unlink(it->path().c_str());
    }
  }
}

// Parses the key file's text; the seed goes to `seed`.
bool parse_seed(std::string_view content, std::uint8_t* seed) {
  if (!text::valid_utf8(content)) return false;
  const std::string_view digits = text::trim(content);
  if (digits.size() != kSeedBytes * 2) return false;
  // sodium_hex2bin accepts both cases and refuses any other character.
  std::size_t len = 0;
  const char* end = nullptr;
  return sodium_hex2bin(seed, kSeedBytes, digits.data(), digits.size(), nullptr, &len, &end) == 0 &&
         len == kSeedBytes && end == digits.data() + digits.size();
}

// One normalised entry from the value of a fingerprint line, or none.
std::optional<std::string> normalise_entry(std::string_view value) {
  value = text::trim(value);
  const std::size_t space = value.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  return text::ascii_lower(value.substr(0, space)) + ' ' +
         text::ascii_upper(text::trim(value.substr(space + 1)));
}

std::string join_sorted(std::vector<std::string> entries) {
  std::sort(entries.begin(), entries.end());
  entries.erase(std::unique(entries.begin(), entries.end()), entries.end());
  std::string out;
  for (const auto& e : entries) {
    if (!out.empty()) out += ',';
    out += e;
  }
  return out;
}

std::string signed_text(std::string_view session, std::string_view role, std::string_view fp) {
  return fmt::format("{}|{}|{}|{}", kDtlsLabel, session, role, fp);
}

// The claimed list of an attestation, normalised the same way as SDP lines.
std::string normalise_list(std::string_view list) {
  std::vector<std::string> entries;
  std::size_t start = 0;
  while (true) {
    const std::size_t comma = list.find(',', start);
    const std::string_view piece = list.substr(start, comma - start);
    if (auto e = normalise_entry(piece)) entries.push_back(std::move(*e));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return join_sorted(std::move(entries));
}

}  // namespace

HostIdentity::HostIdentity(std::shared_ptr<const Keys> keys) : keys_(std::move(keys)) {}

std::expected<HostIdentity, std::string> HostIdentity::load_or_create(
    const std::filesystem::path& dir, const InfoLog& info) {
  const std::filesystem::path path = dir / kKeyFile;
  remove_seed_leftovers(dir);
  std::vector<char> content;
  const int read_err = read_whole(path, content);
  Wipe wipe_content(content.data(), content.capacity());
  if (read_err == 0) {
    std::uint8_t seed[kSeedBytes];
    Wipe wipe_seed(seed, sizeof seed);
    if (!parse_seed(std::string_view(content.data(), content.size()), seed))
      return std::unexpected(std::string(kDamaged));
    return HostIdentity(std::make_shared<const Keys>(seed));
  }
  // Only a missing file means "first start"; any other failure (permissions,
  // I/O) must not cost the installation its key.
  if (read_err != ENOENT) return std::unexpected(system_error_text(path, read_err));

  std::uint8_t seed[kSeedBytes];
  Wipe wipe_seed(seed, sizeof seed);
  randombytes_buf(seed, sizeof seed);
  if (auto written = write_key_file(path, seed); !written)
    return std::unexpected(fmt::format("{}: {}", path.string(), written.error()));
  HostIdentity id(std::make_shared<const Keys>(seed));
  if (info) info(fmt::format("nowy klucz tozsamosci: {}", fingerprint_of(id.public_key_text())));
  return id;
}

HostIdentity HostIdentity::generate() {
  std::uint8_t seed[kSeedBytes];
  Wipe wipe_seed(seed, sizeof seed);
  randombytes_buf(seed, sizeof seed);
  return HostIdentity(std::make_shared<const Keys>(seed));
}

std::string HostIdentity::public_key_text() const { return b64url_encode(keys_->public_key); }

const std::array<std::uint8_t, 32>& HostIdentity::public_key() const { return keys_->public_key; }

nlohmann::json HostIdentity::sign_sdp(std::string_view session, std::string_view role,
                                      std::string_view sdp) const {
  const std::string fp = fingerprints(sdp);
  const std::string text = signed_text(session, role, fp);
  std::array<std::uint8_t, crypto_sign_BYTES> sig{};
  crypto_sign_detached(sig.data(), nullptr, reinterpret_cast<const unsigned char*>(text.data()),
                       text.size(), keys_->secret_key.data());
  nlohmann::json out = nlohmann::json::object();
  out["fp"] = fp;
  out["sig"] = b64url_encode(sig);
  out["v"] = 1;
  return out;
}

std::string fingerprint_of(std::string_view public_key_text) {
  const auto bytes = b64url_decode(public_key_text).value_or(std::vector<std::uint8_t>{});
  std::array<std::uint8_t, crypto_hash_sha256_BYTES> digest{};
  crypto_hash_sha256(digest.data(), bytes.data(), bytes.size());
  return hex_encode(std::span(digest).first(8));
}

std::string fingerprints(std::string_view sdp) {
  constexpr std::string_view kPrefix = "a=fingerprint:";
  std::vector<std::string> entries;
  std::size_t start = 0;
  while (start <= sdp.size()) {
    const std::size_t lf = sdp.find('\n', start);
    std::string_view line = sdp.substr(start, lf == std::string_view::npos ? sdp.npos : lf - start);
    // A CR before the LF is white space and goes with the trim.
    line = text::trim(line);
    if (line.starts_with(kPrefix)) {
      if (auto e = normalise_entry(line.substr(kPrefix.size()))) entries.push_back(std::move(*e));
    }
    if (lf == std::string_view::npos) break;
    start = lf + 1;
  }
  return join_sorted(std::move(entries));
}

std::string_view to_string(VerifyError e) {
  switch (e) {
    case VerifyError::Missing: return "Missing";
    case VerifyError::NoKey: return "NoKey";
    case VerifyError::KeyChanged: return "KeyChanged";
    case VerifyError::BadSignature: return "BadSignature";
    case VerifyError::NoFingerprint: return "NoFingerprint";
  }
  return "?";
}

std::expected<std::string, VerifyError> verify_sdp(std::optional<std::string_view> pinned,
                                                   std::optional<std::string_view> reported,
                                                   std::string_view session, std::string_view role,
                                                   const nlohmann::json* attestation,
                                                   std::string_view sdp) {
  if (!pinned && !reported) return std::unexpected(VerifyError::NoKey);
  if (pinned && reported && *pinned != *reported) return std::unexpected(VerifyError::KeyChanged);
  const std::string_view key_text = pinned ? *pinned : *reported;

  if (attestation == nullptr || !attestation->is_object())
    return std::unexpected(VerifyError::Missing);
  const std::string expected = fingerprints(sdp);
  if (expected.empty()) return std::unexpected(VerifyError::NoFingerprint);

  const auto fp = attestation->find("fp");
  if (fp == attestation->end() || !fp->is_string()) return std::unexpected(VerifyError::BadSignature);
  const auto& claimed = fp->get_ref<const std::string&>();
  if (normalise_list(claimed) != expected) return std::unexpected(VerifyError::BadSignature);

  const auto key = b64url_decode(key_text);
  if (!key || key->size() != crypto_sign_PUBLICKEYBYTES)
    return std::unexpected(VerifyError::BadSignature);
  const auto sig_member = attestation->find("sig");
  if (sig_member == attestation->end() || !sig_member->is_string())
    return std::unexpected(VerifyError::BadSignature);
  const auto sig = b64url_decode(sig_member->get_ref<const std::string&>());
  if (!sig || sig->size() != crypto_sign_BYTES) return std::unexpected(VerifyError::BadSignature);

  // libsodium also refuses non-canonical and small-order keys here.
  const std::string text = signed_text(session, role, claimed);
  if (crypto_sign_verify_detached(sig->data(), reinterpret_cast<const unsigned char*>(text.data()),
                                  text.size(), key->data()) != 0)
    return std::unexpected(VerifyError::BadSignature);
  return std::string(key_text);
}

}  // namespace vxr::crypto::identity
