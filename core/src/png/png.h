// PNG encoding and decoding of pictures (the clipboard's, the plain desktop
// picture). Pictures are 8-bit RGBA: rows from the top, 4 bytes per pixel in
// the order red, green, blue, alpha, rows packed without gaps.
//
// Both functions are pure, hold no state and log nothing; failure is none and
// the caller decides what to report. They may take long for large pictures,
// so callers run them on the pool for blocking work. Safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace vxr::core::png {

// Memory the decoder may use for its own work (metadata chunks, zlib state).
inline constexpr size_t kPngDecoderMemory = 64ull << 20;
// Largest decoded picture, width·height·4 bytes (an 8192×8192 picture). A PNG
// header announcing more is refused before anything is allocated, so a small
// compressed file cannot make the host allocate gigabytes.
inline constexpr uint64_t kPngMaxDecodedBytes = 256ull << 20;
// Largest width or height the decoder accepts.
inline constexpr uint32_t kPngMaxSide = 65535;

// A standard PNG (IHDR, IDAT, IEND only; 8-bit RGBA, not interlaced) of the
// first width·height·4 bytes of `rgba`; bytes beyond are ignored. None when a
// side is 0, when `rgba` is shorter, or when encoding fails.
std::optional<std::vector<uint8_t>> png_encode(uint32_t width, uint32_t height,
                                               std::span<const uint8_t> rgba);

struct DecodedPng {
  uint64_t width = 0;
  uint64_t height = 0;
  std::vector<uint8_t> rgba;  // exactly width·height·4 bytes
};

// The first image of `png` as 8-bit RGBA: palettes and samples below 8 bits
// expanded, a transparency chunk turned into alpha, 16-bit samples reduced to
// their most significant byte, grey widened to r = g = b, a missing alpha
// channel filled with 255; interlaced images accepted. None on any read or
// format error and beyond the limits above.
std::optional<DecodedPng> png_decode(std::span<const uint8_t> png);

}  // namespace vxr::core::png
