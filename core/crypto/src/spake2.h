// SPAKE2 over the prime-order group of edwards25519, the core of the password
// exchange. Internal to vxr_crypto (and its tests); callers use pake.h.
//
// Side A is the viewer, side B the host. Messages are one side byte ("A" or
// "B") and the compressed 32-byte element. Thread contract: a `State` belongs
// to one caller; the free functions are pure.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

namespace vxr::crypto::spake2 {

using Bytes32 = std::array<std::uint8_t, 32>;
using Message = std::array<std::uint8_t, 33>;

enum class Side : std::uint8_t { A = 0x41, B = 0x42 };

// Why a peer message was refused. Every point the group operations refuse
// (not canonical, outside the prime-order subgroup, small order, a zero
// result) is CorruptMessage.
enum class Failure { WrongLength, BadSide, CorruptMessage };
std::string_view to_string(Failure f);

// The fixed elements M and N, compressed.
const Bytes32& element_m();
const Bytes32& element_n();

// w: HKDF-SHA-256 (empty salt, info "SPAKE2 pw", 48 bytes) of the password,
// read big-endian and reduced modulo the group order; little-endian result as
// libsodium takes scalars.
Bytes32 password_scalar(std::span<const std::uint8_t> password);

class State {
 public:
  // `secret` fixes the side's scalar (little-endian, already reduced) for
  // reproducible tests; otherwise it comes from 64 random bytes. Absent only
  // when a scalar is zero (chance about 2^-252).
  static std::optional<State> start(Side side, std::span<const std::uint8_t> password,
                                    std::span<const std::uint8_t> id_a,
                                    std::span<const std::uint8_t> id_b,
                                    std::optional<Bytes32> secret = std::nullopt);

  Message message() const;

  // The shared 32-byte key: SHA-256 over SHA-256(password), SHA-256(idA),
  // SHA-256(idB), X, Y, K. The state's secrets are wiped afterwards.
  std::expected<Bytes32, Failure> finish(std::span<const std::uint8_t> peer_message) &&;

  State(State&&) noexcept;
  State& operator=(State&&) noexcept;
  ~State();

 private:
  struct Secrets;
  explicit State(std::unique_ptr<Secrets> s);
  std::unique_ptr<Secrets> s_;
};

}  // namespace vxr::crypto::spake2
