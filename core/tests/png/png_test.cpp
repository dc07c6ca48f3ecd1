#include "png/png.h"

#include <gtest/gtest.h>
#include <png.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <vector>

namespace png = vxr::core::png;

namespace {

std::vector<uint8_t> pattern(uint32_t w, uint32_t h) {
  std::vector<uint8_t> v(size_t{w} * h * 4);
  for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<uint8_t>(i * 7 + i / 13);
  return v;
}

// Writes a PNG of any kind with libpng's full API, for the decoder's inputs.
struct Writer {
  std::vector<uint8_t> out;
  static void write(png_structp p, png_bytep d, png_size_t n) {
    auto* self = static_cast<Writer*>(png_get_io_ptr(p));
    self->out.insert(self->out.end(), d, d + n);
  }
  static void flush(png_structp) {}
};

struct PngSpec {
  uint32_t w, h;
  int depth, color;
  bool interlaced = false;
  std::vector<png_color> palette{};
  std::vector<png_byte> trns{};
};

// `rows` holds the raw row bytes in PNG order (16-bit samples big-endian).
std::vector<uint8_t> make_png(const PngSpec& s, std::vector<std::vector<uint8_t>> rows) {
  Writer w;
  png_structp p = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(p);
  if (setjmp(png_jmpbuf(p))) {
    ADD_FAILURE() << "libpng could not write the fixture";
    png_destroy_write_struct(&p, &info);
    return {};
  }
  png_set_write_fn(p, &w, Writer::write, Writer::flush);
  png_set_IHDR(p, info, s.w, s.h, s.depth, s.color,
               s.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  if (!s.palette.empty()) png_set_PLTE(p, info, s.palette.data(), int(s.palette.size()));
  if (!s.trns.empty()) png_set_tRNS(p, info, s.trns.data(), int(s.trns.size()), nullptr);
  png_write_info(p, info);
  std::vector<png_bytep> ptrs;
  for (auto& r : rows) ptrs.push_back(r.data());
  png_write_image(p, ptrs.data());
  png_write_end(p, nullptr);
  png_destroy_write_struct(&p, &info);
  return w.out;
}

// A valid all-zero RGBA PNG of any size, every row from one shared buffer, so
// pictures beyond the decoder's limits cost no memory to make.
std::vector<uint8_t> zero_png(uint32_t w, uint32_t h) {
  std::vector<uint8_t> row(size_t{w} * 4, 0);
  std::vector<std::vector<uint8_t>> none;
  Writer out;
  png_structp p = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(p);
  png_set_user_limits(p, 0x7fffffff, 0x7fffffff);
  if (setjmp(png_jmpbuf(p))) {
    ADD_FAILURE() << "libpng could not write the fixture";
    png_destroy_write_struct(&p, &info);
    return {};
  }
  png_set_write_fn(p, &out, Writer::write, Writer::flush);
  png_set_IHDR(p, info, w, h, 8, PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_set_compression_level(p, 1);
  png_set_filter(p, PNG_FILTER_TYPE_BASE, PNG_FILTER_NONE);
  png_write_info(p, info);
  for (uint32_t y = 0; y < h; ++y) png_write_row(p, row.data());
  png_write_end(p, nullptr);
  png_destroy_write_struct(&p, &info);
  return out.out;
}

}  // namespace

TEST(PngEncode, RefusesEmptyOrShortInputAndIgnoresExtraBytes) {
  auto px = pattern(10, 10);
  EXPECT_FALSE(png::png_encode(0, 10, px));
  EXPECT_FALSE(png::png_encode(10, 0, px));
  EXPECT_FALSE(png::png_encode(10, 10, std::span(px).first(399)));
  auto exact = png::png_encode(10, 10, px);
  ASSERT_TRUE(exact);
  std::vector<uint8_t> longer = px;
  longer.resize(500, 0xee);
  EXPECT_EQ(png::png_encode(10, 10, longer), exact);
  // A size whose byte count overflows 64 bits is refused, not wrapped.
  EXPECT_FALSE(png::png_encode(0xffffffffu, 0xffffffffu, px));
}

TEST(PngEncode, WritesOnlyTheStandardChunks) {
  auto png = png::png_encode(3, 2, pattern(3, 2));
  ASSERT_TRUE(png);
  const uint8_t sig[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  ASSERT_EQ(std::memcmp(png->data(), sig, 8), 0);
  std::vector<std::string> chunks;
  for (size_t at = 8; at + 8 <= png->size();) {
    uint32_t len = (uint32_t((*png)[at]) << 24) | ((*png)[at + 1] << 16) | ((*png)[at + 2] << 8) |
                   (*png)[at + 3];
    chunks.emplace_back(reinterpret_cast<const char*>(&(*png)[at + 4]), 4);
    at += 12 + len;
  }
  ASSERT_GE(chunks.size(), 3u);
  EXPECT_EQ(chunks.front(), "IHDR");
  EXPECT_EQ(chunks.back(), "IEND");
  for (size_t i = 1; i + 1 < chunks.size(); ++i) EXPECT_EQ(chunks[i], "IDAT");
  // IHDR: 8-bit, colour type 6, no interlacing.
  EXPECT_EQ((*png)[24], 8);
  EXPECT_EQ((*png)[25], 6);
  EXPECT_EQ((*png)[28], 0);
}

TEST(PngRoundTrip, SizesAndBytesSurvive) {
  struct Case {
    uint32_t w, h;
  } cases[] = {{1, 1}, {16, 16}, {3, 7}, {257, 3}, {640, 480}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h);
    auto px = pattern(c.w, c.h);
    auto png = png::png_encode(c.w, c.h, px);
    ASSERT_TRUE(png);
    auto back = png::png_decode(*png);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->width, c.w);
    EXPECT_EQ(back->height, c.h);
    EXPECT_EQ(back->rgba, px);
  }
}

TEST(PngDecode, NormalisesEveryKindToRgba) {
  // 16-bit grey: high byte wins, alpha 255.
  auto grey16 = make_png({2, 1, 16, PNG_COLOR_TYPE_GRAY}, {{0xab, 0xcd, 0x12, 0x34}});
  // Palette with transparency: alpha from tRNS; entries past tRNS are opaque.
  PngSpec pal{3, 1, 8, PNG_COLOR_TYPE_PALETTE};
  pal.palette = {{10, 20, 30}, {40, 50, 60}, {70, 80, 90}};
  pal.trns = {0, 128};
  auto palette = make_png(pal, {{0, 1, 2}});
  // 1-bit grey expanded to 0 / 255.
  auto grey1 = make_png({3, 1, 1, PNG_COLOR_TYPE_GRAY}, {{0b10100000}});
  // 8-bit grey with alpha widened to r = g = b.
  auto grey_alpha = make_png({2, 1, 8, PNG_COLOR_TYPE_GRAY_ALPHA}, {{7, 100, 200, 5}});
  // RGB without alpha gains alpha 255; 16-bit RGBA keeps the high bytes.
  auto rgb = make_png({1, 1, 8, PNG_COLOR_TYPE_RGB}, {{1, 2, 3}});
  auto rgba16 = make_png({1, 1, 16, PNG_COLOR_TYPE_RGB_ALPHA}, {{1, 9, 2, 9, 3, 9, 4, 9}});
  // Interlaced 8-bit RGBA.
  PngSpec inter{5, 5, 8, PNG_COLOR_TYPE_RGB_ALPHA, true};
  auto px = pattern(5, 5);
  std::vector<std::vector<uint8_t>> inter_rows;
  for (int y = 0; y < 5; ++y) inter_rows.emplace_back(px.begin() + y * 20, px.begin() + y * 20 + 20);
  auto interlaced = make_png(inter, inter_rows);

  struct Case {
    const char* name;
    const std::vector<uint8_t>& png;
    uint64_t w, h;
    std::vector<uint8_t> rgba;
  } cases[] = {
      {"grey16", grey16, 2, 1, {0xab, 0xab, 0xab, 255, 0x12, 0x12, 0x12, 255}},
      {"palette+tRNS", palette, 3, 1, {10, 20, 30, 0, 40, 50, 60, 128, 70, 80, 90, 255}},
      {"grey1", grey1, 3, 1, {255, 255, 255, 255, 0, 0, 0, 255, 255, 255, 255, 255}},
      {"grey+alpha", grey_alpha, 2, 1, {7, 7, 7, 100, 200, 200, 200, 5}},
      {"rgb", rgb, 1, 1, {1, 2, 3, 255}},
      {"rgba16", rgba16, 1, 1, {1, 2, 3, 4}},
      {"interlaced", interlaced, 5, 5, px},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = png::png_decode(c.png);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->width, c.w);
    EXPECT_EQ(d->height, c.h);
    EXPECT_EQ(d->rgba, c.rgba);
  }
}

TEST(PngDecode, RefusesBrokenAndOversizedInput) {
  auto good = *png::png_encode(64, 64, pattern(64, 64));
  std::vector<uint8_t> cut(good.begin(), good.begin() + good.size() / 2);
  std::vector<uint8_t> bad_crc = good;
  bad_crc[30] ^= 0xff;  // inside IHDR's CRC
  std::vector<uint8_t> not_png(100, 'x');

  struct Case {
    const char* name;
    std::vector<uint8_t> png;
  } cases[] = {
      {"empty", {}},
      {"cut short", cut},
      {"bad crc", bad_crc},
      {"not a png", not_png},
      {"signature only", std::vector<uint8_t>(good.begin(), good.begin() + 8)},
      // Valid pictures beyond the limits: refused although they would decode.
      {"one row over the byte limit", zero_png(8192, 8193)},
      {"over the side limit", zero_png(png::kPngMaxSide + 1, 1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(png::png_decode(c.png));
  }
}

namespace {

void put32(std::vector<uint8_t>& v, uint32_t x) {
  for (int s = 24; s >= 0; s -= 8) v.push_back(static_cast<uint8_t>(x >> s));
}

// The chunk CRC (CRC-32 of ISO 3309), for hand-made chunks.
uint32_t chunk_crc(const std::vector<uint8_t>& bytes) {
  uint32_t c = 0xffffffffu;
  for (uint8_t b : bytes) {
    c ^= b;
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xedb88320u & (0u - (c & 1)));
  }
  return c ^ 0xffffffffu;
}

// 44 bytes: signature, a 1x1 RGBA header, then a chunk of `type` that
// declares 2 GiB - 1 of data and carries 3 bytes.
std::vector<uint8_t> lying_chunk_png(const char* type) {
  std::vector<uint8_t> v{0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  std::vector<uint8_t> ihdr{'I', 'H', 'D', 'R'};
  put32(ihdr, 1);
  put32(ihdr, 1);
  ihdr.insert(ihdr.end(), {8, 6, 0, 0, 0});
  put32(v, 13);
  v.insert(v.end(), ihdr.begin(), ihdr.end());
  put32(v, chunk_crc(ihdr));
  put32(v, 0x7fffffff);
  v.insert(v.end(), type, type + 4);
  v.insert(v.end(), {'a', 'b', 'c'});
  return v;
}

// The decoder's result and how much the peak resident memory grew, in MiB,
// measured in a child process so earlier tests do not count.
std::pair<bool, long> decode_in_child(const std::vector<uint8_t>& png) {
  int fds[2];
  if (::pipe(fds) != 0) return {false, -1};
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    rusage before{}, after{};
    ::getrusage(RUSAGE_SELF, &before);
    const bool ok = png::png_decode(png).has_value();
    ::getrusage(RUSAGE_SELF, &after);
    long result[2] = {ok, (after.ru_maxrss - before.ru_maxrss) / 1024};
    (void)!::write(fds[1], result, sizeof result);
    ::_exit(0);
  }
  ::close(fds[1]);
  long result[2] = {0, -1};
  (void)!::read(fds[0], result, sizeof result);
  ::close(fds[0]);
  ::waitpid(pid, nullptr, 0);
  return {result[0] != 0, result[1]};
}

}  // namespace

TEST(PngDecode, AChunkLongerThanTheInputIsRefusedBeforeAnythingIsAllocated) {
  for (const char* type : {"tEXt", "zTXt", "iTXt", "abCd", "IDAT", "iCCP"}) {
    SCOPED_TRACE(type);
    auto png = lying_chunk_png(type);
    ASSERT_EQ(png.size(), 44u);
    auto [decoded, grew_mib] = decode_in_child(png);
    EXPECT_FALSE(decoded);
    EXPECT_GE(grew_mib, 0);
    EXPECT_LT(grew_mib, 64) << "the decoder's memory limit did not hold";
  }
  // Ordinary pictures with ancillary chunks of their own still decode.
  auto good = *png::png_encode(64, 64, pattern(64, 64));
  EXPECT_TRUE(png::png_decode(good));
  auto [decoded, grew_mib] = decode_in_child(good);
  EXPECT_TRUE(decoded);
}
