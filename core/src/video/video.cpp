#include "video/video.h"

#include <libyuv/scale_argb.h>

#ifdef __SSE2__
#include <immintrin.h>
#endif

#include <bit>
#include <cstring>

namespace vxr::core::video {
namespace {

// ---- BGRX -> I420, BT.709 limited range ---------------------------------------
// The stream announces BT.709, limited range, in its video signal info
// (openh264_params.cpp), so that is the matrix the picture must be converted
// with; libyuv 1857 converts RGB only with BT.601 (limited or full range).
// Coefficients in 15-bit fixed point, so that they fit the 16-bit lanes of a
// multiply-add; the green ones are what is left of the sum, so a grey has
// exactly no chroma and white is exactly 235. A chroma sample is of the sum of
// its 2×2 block, with two more bits shifted away.

static_assert(std::endian::native == std::endian::little, "BGRX pixels are read as 32-bit words");

constexpr int kShift = 15;
constexpr double kKr = 0.2126, kKb = 0.0722;
constexpr double kYRange = 219.0 / 255, kCRange = 224.0 / 255;
constexpr int32_t fixed(double v) { return int32_t(v * (1 << kShift) + 0.5); }

constexpr int32_t kYR = fixed(kKr * kYRange);
constexpr int32_t kYB = fixed(kKb * kYRange);
constexpr int32_t kYG = fixed(kYRange) - kYR - kYB;
constexpr int32_t kYBias = (16 << kShift) + (1 << (kShift - 1));  // offset plus rounding

// Cb = 128 + kCB·B − kCbG·G − kCbR·R; Cr = 128 + kCB·R − kCrG·G − kCrB·B.
constexpr int32_t kCB = fixed(kCRange / 2);
constexpr int32_t kCbR = fixed(kCRange / 2 * kKr / (1 - kKb));
constexpr int32_t kCbG = kCB - kCbR;
constexpr int32_t kCrB = fixed(kCRange / 2 * kKb / (1 - kKr));
constexpr int32_t kCrG = kCB - kCrB;
constexpr int kCShift = kShift + 2;
constexpr int32_t kCBias = (128 << kCShift) + (1 << (kCShift - 1));
static_assert(kYG < (1 << 15) && kCB < (1 << 15), "coefficients fit 16-bit lanes");
static_assert(kCBias - kCB * 1020 > 0, "chroma sums stay positive before the shift");

inline uint32_t pixel(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

#ifdef __SSE2__
// The same sums as the plain loops below (the results are the same to the
// bit), many pixels a step: SSE2, which every x86-64 processor has, and AVX2
// where the processor has it. Each returns how many pixels (chroma samples)
// it did; the plain loops do the rest.

// Four pixels' weighted channel sums, from the two 32-bit halves per pixel
// that a multiply-add of B G R X by (b, g, r, 0) gives (per 128-bit lane).
inline __m128i weighted(__m128i lo, __m128i hi, __m128i k) {
  const __m128 a = _mm_castsi128_ps(_mm_madd_epi16(lo, k)), b = _mm_castsi128_ps(_mm_madd_epi16(hi, k));
  return _mm_add_epi32(_mm_castps_si128(_mm_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0))),
                       _mm_castps_si128(_mm_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1))));
}

uint32_t luma_sse2(const uint8_t* src, uint8_t* y, uint32_t w) {
  const __m128i zero = _mm_setzero_si128(), bias = _mm_set1_epi32(kYBias);
  const __m128i k = _mm_setr_epi16(kYB, kYG, kYR, 0, kYB, kYG, kYR, 0);
  auto four = [&](const uint8_t* p) {
    const __m128i px = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i sum = weighted(_mm_unpacklo_epi8(px, zero), _mm_unpackhi_epi8(px, zero), k);
    return _mm_srai_epi32(_mm_add_epi32(sum, bias), kShift);
  };
  uint32_t x = 0;
  for (; x + 16 <= w; x += 16) {
    const uint8_t* p = src + size_t{x} * 4;
    const __m128i a = _mm_packs_epi32(four(p), four(p + 16)), b = _mm_packs_epi32(four(p + 32), four(p + 48));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(y + x), _mm_packus_epi16(a, b));
  }
  return x;
}

uint32_t chroma_sse2(const uint8_t* row0, const uint8_t* row1, uint8_t* u, uint8_t* v, uint32_t cw) {
  const __m128i zero = _mm_setzero_si128(), bias = _mm_set1_epi32(kCBias);
  const __m128i ku = _mm_setr_epi16(kCB, -kCbG, -kCbR, 0, kCB, -kCbG, -kCbR, 0);
  const __m128i kv = _mm_setr_epi16(-kCrB, -kCrG, kCB, 0, -kCrB, -kCrG, kCB, 0);
  // The channel sums of two 2×2 blocks (four pixels of each row), as 16-bit B G R X.
  auto blocks = [&](size_t at) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row0 + at));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row1 + at));
    const __m128i lo = _mm_add_epi16(_mm_unpacklo_epi8(a, zero), _mm_unpacklo_epi8(b, zero));
    const __m128i hi = _mm_add_epi16(_mm_unpackhi_epi8(a, zero), _mm_unpackhi_epi8(b, zero));
    return _mm_add_epi16(_mm_unpacklo_epi64(lo, hi), _mm_unpackhi_epi64(lo, hi));
  };
  auto scaled = [&](__m128i sum) { return _mm_srai_epi32(_mm_add_epi32(sum, bias), kCShift); };
  uint32_t x = 0;
  for (; x + 8 <= cw; x += 8) {
    const size_t at = size_t{x} * 8;
    const __m128i b0 = blocks(at), b1 = blocks(at + 16), b2 = blocks(at + 32), b3 = blocks(at + 48);
    const __m128i us = _mm_packs_epi32(scaled(weighted(b0, b1, ku)), scaled(weighted(b2, b3, ku)));
    const __m128i vs = _mm_packs_epi32(scaled(weighted(b0, b1, kv)), scaled(weighted(b2, b3, kv)));
    const __m128i both = _mm_packus_epi16(us, vs);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(u + x), both);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(v + x), _mm_unpackhi_epi64(both, both));
  }
  return x;
}

// The AVX2 forms work in two 128-bit lanes as the SSE2 ones do; the packs
// interleave the lanes, which one permutation puts back in order.
#define VXR_AVX2 __attribute__((target("avx2")))

VXR_AVX2 inline __m256i weighted_avx2(__m256i lo, __m256i hi, __m256i k) {
  const __m256 a = _mm256_castsi256_ps(_mm256_madd_epi16(lo, k)), b = _mm256_castsi256_ps(_mm256_madd_epi16(hi, k));
  return _mm256_add_epi32(_mm256_castps_si256(_mm256_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0))),
                          _mm256_castps_si256(_mm256_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1))));
}

// Eight pixels' luma as 32-bit values, in order.
VXR_AVX2 inline __m256i luma8_avx2(const uint8_t* p, __m256i k) {
  const __m256i px = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)), zero = _mm256_setzero_si256();
  const __m256i sum = weighted_avx2(_mm256_unpacklo_epi8(px, zero), _mm256_unpackhi_epi8(px, zero), k);
  return _mm256_srai_epi32(_mm256_add_epi32(sum, _mm256_set1_epi32(kYBias)), kShift);
}

VXR_AVX2 uint32_t luma_avx2(const uint8_t* src, uint8_t* y, uint32_t w) {
  const __m256i k = _mm256_setr_epi16(kYB, kYG, kYR, 0, kYB, kYG, kYR, 0, kYB, kYG, kYR, 0, kYB, kYG, kYR, 0);
  const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
  uint32_t x = 0;
  for (; x + 32 <= w; x += 32) {
    const uint8_t* p = src + size_t{x} * 4;
    const __m256i a = _mm256_packs_epi32(luma8_avx2(p, k), luma8_avx2(p + 32, k));
    const __m256i b = _mm256_packs_epi32(luma8_avx2(p + 64, k), luma8_avx2(p + 96, k));
    const __m256i bytes = _mm256_permutevar8x32_epi32(_mm256_packus_epi16(a, b), order);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(y + x), bytes);
  }
  return x;
}

// The channel sums of four 2×2 blocks (eight pixels of each row), in order,
// as 16-bit B G R X.
VXR_AVX2 inline __m256i blocks_avx2(const uint8_t* row0, const uint8_t* row1) {
  const __m256i zero = _mm256_setzero_si256();
  const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row0));
  const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row1));
  const __m256i lo = _mm256_add_epi16(_mm256_unpacklo_epi8(a, zero), _mm256_unpacklo_epi8(b, zero));
  const __m256i hi = _mm256_add_epi16(_mm256_unpackhi_epi8(a, zero), _mm256_unpackhi_epi8(b, zero));
  return _mm256_add_epi16(_mm256_unpacklo_epi64(lo, hi), _mm256_unpackhi_epi64(lo, hi));
}

// Sixteen chroma samples as 16-bit values, in order, from the blocks b0..b3.
VXR_AVX2 inline __m256i chroma16_avx2(__m256i b0, __m256i b1, __m256i b2, __m256i b3, __m256i k) {
  const __m256i bias = _mm256_set1_epi32(kCBias), order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
  const __m256i lo = _mm256_srai_epi32(_mm256_add_epi32(weighted_avx2(b0, b1, k), bias), kCShift);
  const __m256i hi = _mm256_srai_epi32(_mm256_add_epi32(weighted_avx2(b2, b3, k), bias), kCShift);
  return _mm256_permutevar8x32_epi32(_mm256_packs_epi32(lo, hi), order);
}

VXR_AVX2 uint32_t chroma_avx2(const uint8_t* row0, const uint8_t* row1, uint8_t* u, uint8_t* v, uint32_t cw) {
  const __m256i ku = _mm256_setr_epi16(kCB, -kCbG, -kCbR, 0, kCB, -kCbG, -kCbR, 0, kCB, -kCbG, -kCbR, 0, kCB,
                                       -kCbG, -kCbR, 0);
  const __m256i kv = _mm256_setr_epi16(-kCrB, -kCrG, kCB, 0, -kCrB, -kCrG, kCB, 0, -kCrB, -kCrG, kCB, 0, -kCrB,
                                       -kCrG, kCB, 0);
  uint32_t x = 0;
  for (; x + 16 <= cw; x += 16) {
    const size_t at = size_t{x} * 8;
    const __m256i b0 = blocks_avx2(row0 + at, row1 + at), b1 = blocks_avx2(row0 + at + 32, row1 + at + 32);
    const __m256i b2 = blocks_avx2(row0 + at + 64, row1 + at + 64), b3 = blocks_avx2(row0 + at + 96, row1 + at + 96);
    const __m256i us = chroma16_avx2(b0, b1, b2, b3, ku), vs = chroma16_avx2(b0, b1, b2, b3, kv);
    // Packing keeps the lanes apart: U 0-7, V 0-7 | U 8-15, V 8-15.
    const __m256i both = _mm256_permute4x64_epi64(_mm256_packus_epi16(us, vs), _MM_SHUFFLE(3, 1, 2, 0));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(u + x), _mm256_castsi256_si128(both));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(v + x), _mm256_extracti128_si256(both, 1));
  }
  return x;
}
#undef VXR_AVX2

bool has_avx2() {
  static const bool yes = __builtin_cpu_supports("avx2");
  return yes;
}

uint32_t luma_simd(const uint8_t* src, uint8_t* y, uint32_t w) {
  const uint32_t done = has_avx2() ? luma_avx2(src, y, w) : 0;
  return done + luma_sse2(src + size_t{done} * 4, y + done, w - done);
}

uint32_t chroma_simd(const uint8_t* row0, const uint8_t* row1, uint8_t* u, uint8_t* v, uint32_t cw) {
  const uint32_t done = has_avx2() ? chroma_avx2(row0, row1, u, v, cw) : 0;
  const size_t at = size_t{done} * 8;
  return done + chroma_sse2(row0 + at, row1 + at, u + done, v + done, cw - done);
}
#else
uint32_t luma_simd(const uint8_t*, uint8_t*, uint32_t) { return 0; }
uint32_t chroma_simd(const uint8_t*, const uint8_t*, uint8_t*, uint8_t*, uint32_t) { return 0; }
#endif

void luma_row(const uint8_t* src, uint8_t* y, uint32_t w) {
  for (uint32_t x = luma_simd(src, y, w); x < w; ++x) {
    const uint32_t p = pixel(src + size_t{x} * 4);
    const int32_t b = int32_t(p & 0xff), g = int32_t((p >> 8) & 0xff), r = int32_t((p >> 16) & 0xff);
    y[x] = uint8_t((kYR * r + kYG * g + kYB * b + kYBias) >> kShift);
  }
}

// One row of chroma from two rows of pixels.
void chroma_row(const uint8_t* row0, const uint8_t* row1, uint8_t* u, uint8_t* v, uint32_t cw) {
  for (uint32_t x = chroma_simd(row0, row1, u, v, cw); x < cw; ++x) {
    const size_t at = size_t{x} * 8;
    const uint32_t a = pixel(row0 + at), b = pixel(row0 + at + 4), c = pixel(row1 + at), d = pixel(row1 + at + 4);
    // Blue and red side by side in 16-bit halves: sums of four bytes stay
    // below 1024.
    const uint32_t br = (a & 0xff00ff) + (b & 0xff00ff) + (c & 0xff00ff) + (d & 0xff00ff);
    const int32_t gs = int32_t(((a >> 8) & 0xff) + ((b >> 8) & 0xff) + ((c >> 8) & 0xff) + ((d >> 8) & 0xff));
    const int32_t bs = int32_t(br & 0xffff), rs = int32_t(br >> 16);
    u[x] = uint8_t((kCBias + kCB * bs - kCbG * gs - kCbR * rs) >> kCShift);
    v[x] = uint8_t((kCBias + kCB * rs - kCrG * gs - kCrB * bs) >> kCShift);
  }
}

// `w` and `h` even.
void bgrx_to_i420_bt709(const uint8_t* src, size_t stride, uint32_t w, uint32_t h, uint8_t* y, uint8_t* u,
                        uint8_t* v) {
  const uint32_t cw = w / 2;
  for (uint32_t row = 0; row < h; row += 2) {
    const uint8_t* s0 = src + stride * row;
    const uint8_t* s1 = s0 + stride;
    luma_row(s0, y + size_t{w} * row, w);
    luma_row(s1, y + size_t{w} * (row + 1), w);
    chroma_row(s0, s1, u + size_t{cw} * (row / 2), v + size_t{cw} * (row / 2), cw);
  }
}

// Whether the buffer's bytes hold the picture as it reports itself.
bool readable(const platform::PixelBuffer& b) {
  if (b.width == 0 || b.height == 0 || b.stride < uint64_t{b.width} * 4) return false;
  return b.bgrx.size() >= size_t{b.stride} * (b.height - 1) + size_t{b.width} * 4;
}

void fill(const Frame& frame, uint32_t w, uint32_t h, Frame& out) {
  out.i420.assign(size_t{w} * h * 3 / 2, 16);
  out.captured_at = frame.captured_at;
  out.width = w;
  out.height = h;
  out.pixel_buffer = frame.pixel_buffer;
}

}  // namespace

const Frame& to_i420(const Frame& frame, I420Scratch& scratch) {
  if (!frame.i420.empty()) return frame;
  Frame& out = scratch.frame;
  const uint32_t w = uint32_t(frame.width) & ~1u, h = uint32_t(frame.height) & ~1u;
  const auto* buf = frame.pixel_buffer.get();
  if (!buf || !readable(*buf) || w == 0 || h == 0) {
    fill(frame, w, h, out);
    return out;
  }
  const uint8_t* src = buf->bgrx.data();
  size_t src_stride = buf->stride;
  if (buf->width != w || buf->height != h) {
    // Scaled as BGRX first: the smaller picture is then converted, and the
    // filter works on the colours rather than on subsampled chroma.
    scratch.scaled.resize(size_t{w} * h * 4);
    libyuv::ARGBScale(src, int(src_stride), int(buf->width), int(buf->height), scratch.scaled.data(), int(w) * 4,
                      int(w), int(h), libyuv::kFilterBilinear);
    src = scratch.scaled.data();
    src_stride = size_t{w} * 4;
  }
  const size_t luma = size_t{w} * h;
  out.i420.resize(luma * 3 / 2);
  uint8_t* y = out.i420.data();
  uint8_t* u = y + luma;
  bgrx_to_i420_bt709(src, src_stride, w, h, y, u, u + luma / 4);
  out.captured_at = frame.captured_at;
  out.width = w;
  out.height = h;
  out.pixel_buffer.reset();
  return out;
}

}  // namespace vxr::core::video
