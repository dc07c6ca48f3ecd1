// Pure helpers of clipboard and file transfer beside the wire records: the
// picture change fingerprint, lower-case hexadecimal, a SHA-256 accumulator
// and the check of relative paths received from a viewer. Nothing here holds
// state, takes a lock or touches the network; safe from any thread.
#pragma once

#include <sodium/crypto_hash_sha256.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vxr::core::clipxfer {

// Largest picture a blob may carry (20 MiB).
inline constexpr uint64_t kMaxImageBytes = 20'971'520;
// Limits of one file offer in either direction.
inline constexpr size_t kMaxEntries = 10'000;
inline constexpr uint64_t kMaxTotal = 4'294'967'296;  // 4 GiB, inclusive
// Longest relative path accepted from a viewer, in bytes.
inline constexpr size_t kMaxRelPath = 4'096;

// SipHash-1-3 with an all-zero 128-bit key, fed in pieces. Used only to tell
// pictures apart within one process; never sent or stored.
class SipHasher13 {
 public:
  void write(std::span<const uint8_t> bytes);
  void write_u64(uint64_t v);
  uint64_t finish() const;

 private:
  uint64_t v_[4] = {0x736f6d6570736575ull, 0x646f72616e646f6dull, 0x6c7967656e657261ull,
                    0x7465646279746573ull};
  uint64_t tail_ = 0;    // bytes not yet forming a whole 8-byte block
  unsigned ntail_ = 0;
  uint64_t length_ = 0;  // bytes written in all
};

// A cheap change check of a pasteboard picture: width, height, the length of
// `rgba` and one 4,096-byte block in every seven, hashed with SipHash-1-3.
// Pictures of the same size that differ only outside the sampled blocks get
// the same value, which is accepted.
uint64_t image_fingerprint(uint64_t width, uint64_t height, std::span<const uint8_t> rgba);

// Two lower-case hexadecimal digits per byte.
std::string hex(std::span<const uint8_t> bytes);

// Running SHA-256 (libsodium).
class Sha256 {
 public:
  Sha256();
  void update(std::span<const uint8_t> bytes);
  // The digest as 64 lower-case hexadecimal digits; the state is used up.
  std::string finish_hex();

 private:
  crypto_hash_sha256_state state_;
};

// Received names, by the rules both native sides apply (the viewer's own
// splitting aside): a path is refused when it is empty, over kMaxRelPath
// bytes, begins or ends with "/", or holds "\", ":" or a control character
// (C0, DEL or C1); each name in it when it is over kMaxNameBytes or made of
// dots only ("." and ".." included). "~" is a name like any other: nothing
// received is ever expanded.
inline constexpr size_t kMaxNameBytes = 255;
enum class PathFault {
  Shape,    // "bad_path"
  TooLong,  // "name_too_long": a name or the whole path over its limit
};
// The code a peer and the user are told.
std::string_view fault_code(PathFault fault);
// The rules on the whole text.
std::optional<PathFault> text_fault(std::string_view path);
// The rules on one name (a component).
std::optional<PathFault> name_fault(std::string_view name);

// The relative path `path` denotes when it is safe to join below a folder the
// caller owns: the rules above, and no empty component (so "a//b" is refused
// too). A path that passes cannot leave the folder.
std::expected<std::filesystem::path, PathFault> check_rel(std::string_view path);
inline std::optional<std::filesystem::path> safe_rel(std::string_view path) {
  auto rel = check_rel(path);
  if (!rel) return std::nullopt;
  return std::move(*rel);
}

}  // namespace vxr::core::clipxfer
