/*
 * Checks how pictures get on and off the clipboard: decode_picture turns PNG, JPEG or TIFF bytes
 * into RGBA pixels, image_set puts a picture on the clipboard and image_get returns it as PNG.
 * Small files with forged dimensions show that a refused picture leaves the clipboard as it was.
 */
#include "clipx/clipx.h"

#include "png/png.h"
#include "memory_clipboard.h"

#include <zlib.h>

#include <QBuffer>
#include <QImage>

#include <gtest/gtest.h>

namespace vxr::app::clipx {
namespace {

std::string encode(const QImage& image, const char* format) {
  QByteArray out;
  QBuffer buf(&out);
  buf.open(QIODevice::WriteOnly);
  EXPECT_TRUE(image.save(&buf, format, 100));
  return out.toStdString();
}

QImage test_image() {
  // Red depends on x and green on y, up to 210 and 180, so swapped axes or channels change the
  // values.
  QImage img(8, 4, QImage::Format_RGBA8888);
  for (int y = 0; y < 4; ++y) {
    for (int x = 0; x < 8; ++x) img.setPixelColor(x, y, QColor(x * 30, y * 60, 128, 255));
  }
  return img;
}

void put_be16(std::string& s, size_t at, uint16_t v) {
  s[at] = static_cast<char>(v >> 8);
  s[at + 1] = static_cast<char>(v & 0xFF);
}
void put_be32(std::string& s, size_t at, uint32_t v) {
  for (int k = 0; k < 4; ++k) s[at + k] = static_cast<char>(v >> (24 - 8 * k));
}

// A small file whose header declares 60,000 x 60,000 pixels.
std::string huge_png() {
  std::vector<uint8_t> px(4 * 4, 255);
  auto png = *core::png::png_encode(2, 2, px);
  std::string s(png.begin(), png.end());
  // Width starts at 16: 8 bytes of signature, 4 of chunk length, 4 of chunk type.
  put_be32(s, 16, 60000);  // IHDR width, height
  put_be32(s, 20, 60000);
  // The checksum covers the type and 13 data bytes, 17 from offset 12, and is stored right after
  // them at 29. Without a new one, the file could be refused as corrupt and not for its size.
  const uLong crc = crc32(0, reinterpret_cast<const Bytef*>(s.data() + 12), 17);
  put_be32(s, 29, static_cast<uint32_t>(crc));
  return s;
}

std::string huge_jpeg() {
  auto s = encode(test_image(), "JPEG");
  // After the two marker bytes come two of length and one of precision, which puts height at 5 and
  // width at 7.
  const auto sof = s.find("\xFF\xC0");
  EXPECT_NE(sof, std::string::npos);
  put_be16(s, sof + 5, 60000);  // height, width
  put_be16(s, sof + 7, 60000);
  return s;
}

TEST(ClipxPicture, DecodesPngJpegAndTiff) {
  const auto img = test_image();
  for (const char* format : {"PNG", "JPEG", "TIFF"}) {
    SCOPED_TRACE(format);
    auto got = decode_picture(encode(img, format));
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->width, 8u);
    EXPECT_EQ(got->height, 4u);
    ASSERT_EQ(got->rgba.size(), 8u * 4 * 4);
    // JPEG is lossy, so exact values are compared for the other two formats.
    if (std::string(format) != "JPEG") {
      EXPECT_EQ(got->rgba[4 * (2 * 8 + 3) + 0], 90);  // x = 3, y = 2: red
      EXPECT_EQ(got->rgba[4 * (2 * 8 + 3) + 1], 120);
    }
  }
  EXPECT_FALSE(decode_picture("not a picture"));
  EXPECT_FALSE(decode_picture(encode(img, "BMP")));  // another format
  EXPECT_FALSE(decode_picture(""));
}

TEST(ClipxPicture, HugeHeadersAreRefusedAndTheClipboardKept) {
  auto board = std::make_shared<test::MemoryClipboard>();
  board->set_clipboard_text("kept");
  ClipX clipx(Options{board});
  for (const auto& bytes : {huge_png(), huge_jpeg()}) {
    EXPECT_LT(bytes.size(), 4096u);
    EXPECT_FALSE(clipx.image_set(bytes));
  }
  EXPECT_EQ(board->clipboard_text(), "kept");
  // One byte over the limit.
  std::string over(kMaxPicture + 1, '\0');
  EXPECT_EQ(clipx.image_set(over).error(), "too_large");
  EXPECT_EQ(board->clipboard_text(), "kept");
  EXPECT_EQ(clipx.image_get(), "");  // text only: no picture

  ASSERT_TRUE(clipx.image_set(encode(test_image(), "JPEG")));
  // Setting a picture replaces the text.
  EXPECT_FALSE(board->clipboard_text());
  auto png = clipx.image_get();
  ASSERT_TRUE(png.starts_with("\x89PNG"));
  auto back = decode_picture(png);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->width, 8u);
}

}  // namespace
}  // namespace vxr::app::clipx
