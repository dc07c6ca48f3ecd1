#include "png/png.h"

#include <png.h>

#include <cstring>
#include <memory>
#include <new>

// libpng reports errors by longjmp to the last setjmp. Only the small
// functions marked "jump frame" below call setjmp, and every object with a
// destructor lives in their callers, so a longjmp never skips a destructor.

namespace vxr::core::png {
namespace {

// ---- writing -------------------------------------------------------------------

struct WriteTarget {
  std::vector<uint8_t>* out;
};

void write_bytes(png_structp png, png_bytep data, png_size_t length) {
  auto* target = static_cast<WriteTarget*>(png_get_io_ptr(png));
  bool ok = true;
  try {
    target->out->insert(target->out->end(), data, data + length);
  } catch (const std::bad_alloc&) {
    ok = false;
  }
  if (!ok) png_error(png, "out of memory");
}

void flush_nothing(png_structp) {}

// libpng's default handlers print to stderr; these functions log nothing.
[[noreturn]] void on_error(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void on_warning(png_structp, png_const_charp) {}

// Jump frame.
bool write_image(png_structp png, png_infop info, uint32_t width, uint32_t height,
                 png_bytepp rows) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  // A picture is encoded on every clipboard change: favour speed over size.
  png_set_compression_level(png, 1);
  png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_SUB);
  png_write_info(png, info);
  png_write_image(png, rows);
  png_write_end(png, nullptr);
  return true;
}

// ---- reading -------------------------------------------------------------------

struct ReadSource {
  const uint8_t* data;
  size_t size;
  size_t pos;
};

void read_bytes(png_structp png, png_bytep out, png_size_t length) {
  auto* src = static_cast<ReadSource*>(png_get_io_ptr(png));
  if (src->size - src->pos < length) png_error(png, "truncated");
  std::memcpy(out, src->data + src->pos, length);
  src->pos += length;
}

struct Layout {
  png_uint_32 width = 0;
  png_uint_32 height = 0;
  int channels = 0;
  int bit_depth = 0;
  size_t rowbytes = 0;
};

// Jump frame. Reads the header and sets the transformations to 8-bit grey
// with alpha or RGBA.
bool read_header(png_structp png, png_infop info, Layout* layout) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_read_info(png, info);
  png_set_expand(png);  // palette → RGB, grey < 8 bits → 8, tRNS → alpha
  png_set_strip_16(png);
  png_set_add_alpha(png, 0xff, PNG_FILLER_AFTER);  // only where no alpha exists
  png_set_interlace_handling(png);
  png_read_update_info(png, info);
  layout->width = png_get_image_width(png, info);
  layout->height = png_get_image_height(png, info);
  layout->channels = png_get_channels(png, info);
  layout->bit_depth = png_get_bit_depth(png, info);
  layout->rowbytes = png_get_rowbytes(png, info);
  return true;
}

// Jump frame.
bool read_rows(png_structp png, png_bytepp rows) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_read_image(png, rows);
  return true;
}

struct ReadStruct {
  png_structp png = nullptr;
  png_infop info = nullptr;
  ~ReadStruct() { png_destroy_read_struct(&png, info ? &info : nullptr, nullptr); }
};

struct WriteStruct {
  png_structp png = nullptr;
  png_infop info = nullptr;
  ~WriteStruct() { png_destroy_write_struct(&png, info ? &info : nullptr); }
};

// Grey-with-alpha rows (g, a) widened in place to (g, g, g, a), from the end
// so no pixel is overwritten before it is read.
void widen_grey_alpha(std::vector<uint8_t>& pixels, uint64_t count) {
  for (uint64_t i = count; i-- > 0;) {
    uint8_t g = pixels[2 * i];
    uint8_t a = pixels[2 * i + 1];
    pixels[4 * i] = g;
    pixels[4 * i + 1] = g;
    pixels[4 * i + 2] = g;
    pixels[4 * i + 3] = a;
  }
}

}  // namespace

std::optional<std::vector<uint8_t>> png_encode(uint32_t width, uint32_t height,
                                               std::span<const uint8_t> rgba) {
  if (width == 0 || height == 0) return std::nullopt;
  const uint64_t row = uint64_t{width} * 4;
  // width·height·4 fits in 64 bits (2^32 · 2^32 · 4 does not, hence the division).
  if (height > rgba.size() / row) return std::nullopt;

  WriteStruct ws;
  ws.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, on_error, on_warning);
  if (!ws.png) return std::nullopt;
  ws.info = png_create_info_struct(ws.png);
  if (!ws.info) return std::nullopt;

  std::vector<uint8_t> out;
  WriteTarget target{&out};
  std::vector<png_bytep> rows;
  try {
    rows.resize(height);
    out.reserve(static_cast<size_t>(row) * height / 4 + 1024);
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
  for (uint32_t y = 0; y < height; ++y) {
    // libpng only reads the rows it is given.
    rows[y] = const_cast<png_bytep>(rgba.data() + y * row);
  }
  png_set_write_fn(ws.png, &target, write_bytes, flush_nothing);
  if (!write_image(ws.png, ws.info, width, height, rows.data())) return std::nullopt;
  return out;
}

namespace {

// True when every chunk up to IEND (or the end of the input) carries the
// data its length declares. libpng treats an over-long ancillary chunk as a
// benign error, only a warning when reading, and allocates what it declares
// (up to 2 GiB) before finding the input too short; the user limits do not
// stop it. Checked here, nothing is allocated beyond the input's own size.
bool chunks_fit(std::span<const uint8_t> png) {
  size_t pos = 8;
  while (png.size() - pos >= 8) {
    const uint8_t* p = png.data() + pos;
    const uint32_t length = uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
    if (length > 0x7fffffffu || length > png.size() - pos - 8) return false;
    if (png.size() - pos - 8 - length < 4) return false;  // the CRC
    if (std::memcmp(p + 4, "IEND", 4) == 0) return true;
    pos += 12 + size_t{length};
  }
  return true;
}

}  // namespace

std::optional<DecodedPng> png_decode(std::span<const uint8_t> png) {
  if (png.size() < 8 || png_sig_cmp(png.data(), 0, 8) != 0) return std::nullopt;
  if (!chunks_fit(png)) return std::nullopt;

  ReadStruct rs;
  rs.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, on_error, on_warning);
  if (!rs.png) return std::nullopt;
  rs.info = png_create_info_struct(rs.png);
  if (!rs.info) return std::nullopt;
  png_set_user_limits(rs.png, kPngMaxSide, kPngMaxSide);
  png_set_chunk_malloc_max(rs.png, kPngDecoderMemory);
  // Ancillary chunks kept in memory (text, unknown) are bounded in number too.
  png_set_chunk_cache_max(rs.png, 1000);

  ReadSource src{png.data(), png.size(), 0};
  png_set_read_fn(rs.png, &src, read_bytes);

  Layout layout;
  if (!read_header(rs.png, rs.info, &layout)) return std::nullopt;
  if (layout.bit_depth != 8 || (layout.channels != 2 && layout.channels != 4)) return std::nullopt;
  const uint64_t pixels = uint64_t{layout.width} * layout.height;
  if (pixels == 0 || pixels > kPngMaxDecodedBytes / 4) return std::nullopt;
  if (layout.rowbytes != uint64_t{layout.width} * layout.channels) return std::nullopt;

  DecodedPng result;
  result.width = layout.width;
  result.height = layout.height;
  std::vector<png_bytep> rows;
  try {
    // Sized for RGBA from the start so grey-with-alpha widens in place.
    result.rgba.resize(pixels * 4);
    rows.resize(layout.height);
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
  for (png_uint_32 y = 0; y < layout.height; ++y) {
    rows[y] = result.rgba.data() + y * layout.rowbytes;
  }
  if (!read_rows(rs.png, rows.data())) return std::nullopt;
  if (layout.channels == 2) widen_grey_alpha(result.rgba, pixels);
  return result;
}

}  // namespace vxr::core::png
