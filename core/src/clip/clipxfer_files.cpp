/*
 * Hashes data and vets received paths, using only its arguments and the hasher objects the caller
 * holds. The picture fingerprint feeds the dimensions, the length and sampled blocks through the
 * SipHash accumulator, whose result does not depend on how the input was cut into pieces. SHA-256
 * goes through libsodium and leaves as hex text. Path checking runs the whole-text rules first,
 * then splits at slashes and applies the name rules to each part.
 */
#include "clip/clipxfer_files.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace vxr::core::clipxfer {

namespace fs = std::filesystem;

// ---- SipHash-1-3 -------------------------------------------------------------

namespace {

inline void sip_round(uint64_t v[4]) {
  v[0] += v[1];
  v[1] = std::rotl(v[1], 13);
  v[1] ^= v[0];
  v[0] = std::rotl(v[0], 32);
  v[2] += v[3];
  v[3] = std::rotl(v[3], 16);
  v[3] ^= v[2];
  v[0] += v[3];
  v[3] = std::rotl(v[3], 21);
  v[3] ^= v[0];
  v[2] += v[1];
  v[1] = std::rotl(v[1], 17);
  v[1] ^= v[2];
  v[2] = std::rotl(v[2], 32);
}

inline void compress(uint64_t v[4], uint64_t m) {
  v[3] ^= m;
  sip_round(v);  // one compression round
  v[0] ^= m;
}

}  // namespace

void SipHasher13::write(std::span<const uint8_t> bytes) {
  length_ += bytes.size();
  size_t k = 0;
  // Tops up a block left partial by an earlier write. The loop ends with either the tail empty or
  // the input used up, so the whole-block loop below never runs with bytes still pending.
  while (ntail_ != 0 && k < bytes.size()) {
    tail_ |= uint64_t{bytes[k++]} << (8 * ntail_);
    if (++ntail_ == 8) {
      compress(v_, tail_);
      tail_ = 0;
      ntail_ = 0;
    }
  }
  for (; k + 8 <= bytes.size(); k += 8) {
    uint64_t m = 0;
    for (unsigned b = 0; b < 8; ++b) m |= uint64_t{bytes[k + b]} << (8 * b);
    compress(v_, m);
  }
  // At most seven bytes remain here, so the tail never holds a full block between calls.
  for (; k < bytes.size(); ++k) tail_ |= uint64_t{bytes[k]} << (8 * ntail_++);
}

void SipHasher13::write_u64(uint64_t v) {
  uint8_t b[8];
  for (unsigned k = 0; k < 8; ++k) b[k] = static_cast<uint8_t>(v >> (8 * k));
  write(b);
}

// Works on a copy of the state, so writing may go on afterwards. The tail fills at most the low 56
// bits, which leaves the top byte free for the length modulo 256.
uint64_t SipHasher13::finish() const {
  uint64_t v[4] = {v_[0], v_[1], v_[2], v_[3]};
  compress(v, tail_ | (length_ << 56));
  v[2] ^= 0xff;
  for (int r = 0; r < 3; ++r) sip_round(v);
  return v[0] ^ v[1] ^ v[2] ^ v[3];
}

uint64_t image_fingerprint(uint64_t width, uint64_t height, std::span<const uint8_t> rgba) {
  constexpr size_t kBlock = 4096;
  constexpr size_t kStride = 7 * kBlock;
  SipHasher13 h;
  h.write_u64(width);
  h.write_u64(height);
  h.write_u64(rgba.size());
  // For 60,000 bytes the blocks start at 0, 28,672 and 57,344, and the last is cut to 2,656 bytes.
  for (size_t start = 0; start < rgba.size(); start += kStride) {
    auto sample = rgba.subspan(start, std::min(kBlock, rgba.size() - start));
    h.write_u64(sample.size());
    h.write(sample);
  }
  return h.finish();
}

// ---- hex and SHA-256 ---------------------------------------------------------

std::string hex(std::span<const uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

Sha256::Sha256() { crypto_hash_sha256_init(&state_); }

void Sha256::update(std::span<const uint8_t> bytes) {
  crypto_hash_sha256_update(&state_, bytes.data(), bytes.size());
}

// Call once, after the last update: finalizing consumes the state.
std::string Sha256::finish_hex() {
  uint8_t digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256_final(&state_, digest);
  return hex(digest);
}

// ---- received names ------------------------------------------------------------

std::string_view fault_code(PathFault fault) {
  return fault == PathFault::TooLong ? "name_too_long" : "bad_path";
}

std::optional<PathFault> text_fault(std::string_view path) {
  if (path.empty()) return PathFault::Shape;
  if (path.size() > kMaxRelPath) return PathFault::TooLong;
  if (path.front() == '/' || path.back() == '/') return PathFault::Shape;
  for (size_t k = 0; k < path.size(); ++k) {
    const auto c = static_cast<unsigned char>(path[k]);
    if (c < 0x20 || c == 0x7f || c == '\\' || c == ':') return PathFault::Shape;
    // U+0080 to U+009F, the C1 controls, in UTF-8.
    if (c == 0xc2 && k + 1 < path.size()) {
      // The bound check above keeps a final 0xc2 from reading past the end.
      const auto next = static_cast<unsigned char>(path[k + 1]);
      if (next >= 0x80 && next <= 0x9f) return PathFault::Shape;
    }
  }
  return std::nullopt;
}

std::optional<PathFault> name_fault(std::string_view name) {
  if (name.size() > kMaxNameBytes) return PathFault::TooLong;
  // An empty name also matches here, as it has no character other than a dot.
  if (name.find_first_not_of('.') == std::string_view::npos) return PathFault::Shape;
  return std::nullopt;
}

std::expected<fs::path, PathFault> check_rel(std::string_view path) {
  if (auto fault = text_fault(path)) return std::unexpected(*fault);
  fs::path out;
  size_t start = 0;
  for (;;) {
    size_t slash = path.find('/', start);
    auto part = path.substr(start, slash == std::string_view::npos ? path.npos : slash - start);
    // Slashes at either end were refused above, so an empty part means a doubled one.
    if (part.empty()) return std::unexpected(PathFault::Shape);
    if (auto fault = name_fault(part)) return std::unexpected(*fault);
    out /= fs::path(std::string(part));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

}  // namespace vxr::core::clipxfer
