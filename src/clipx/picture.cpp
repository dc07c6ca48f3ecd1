// Clipboard text and pictures. Pictures cross the bridge as PNG (8-bit RGBA);
// what a page puts on the clipboard may also be JPEG or TIFF.
#include "clipx/clipx.h"

#include "png/png.h"

#include <QBuffer>
#include <QByteArray>
#include <QImage>
#include <QImageReader>

#include <cstring>

namespace vxr::app::clipx {

namespace png = core::png;

namespace {

// The literal holds no zero byte, so all eight signature bytes are compared; shorter or empty
// input is simply not a PNG and falls to decode_other.
bool is_png(std::string_view bytes) { return bytes.starts_with("\x89PNG\r\n\x1a\n"); }

std::span<const uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// JPEG and TIFF through Qt's readers; the size comes from the header before
// any pixel is decoded.
std::expected<core::platform::ClipImage, std::string> decode_other(std::string_view bytes) {
  // Wraps the caller's memory without copying, so `bytes` must stay valid until the reader is
  // done; nothing returned from here points into it.
  QByteArray data = QByteArray::fromRawData(bytes.data(), static_cast<qsizetype>(bytes.size()));
  QBuffer buffer(&data);
  buffer.open(QIODevice::ReadOnly);
  QImageReader reader(&buffer);
  reader.setDecideFormatFromContent(true);
  const QByteArray format = reader.format();
  // Checked before size or pixels are asked for, so other formats that Qt's plugins could read get
  // no further.
  if (format != "jpeg" && format != "tiff") return std::unexpected("nieobsługiwany format obrazu");
  const QSize size = reader.size();
  if (!size.isValid() || size.isEmpty()) return std::unexpected("nie można odczytać obrazu");
  const uint64_t w = static_cast<uint64_t>(size.width());
  const uint64_t h = static_cast<uint64_t>(size.height());
  // The sides are widened to 64 bits first, so the product cannot wrap: 10,000 x 7,000 x 4 is
  // 280,000,000 bytes, over the 268,435,456 allowed, though each side passes.
  if (w > png::kPngMaxSide || h > png::kPngMaxSide || w * h * 4 > png::kPngMaxDecodedBytes) {
    return std::unexpected("obraz zbyt duży");
  }
  // Qt counts this limit in MiB and takes 0 as no limit. 256 MiB gives 257, so a picture exactly
  // at the bound above still decodes.
  reader.setAllocationLimit(static_cast<int>(png::kPngMaxDecodedBytes >> 20) + 1);
  QImage image = reader.read();
  if (image.isNull()) return std::unexpected("nie można odczytać obrazu: " + reader.errorString().toStdString());
  // Fixes the byte order as R, G, B, A whatever layout the reader chose; the conversion allocates
  // and may itself yield a null image.
  image = image.convertToFormat(QImage::Format_RGBA8888);
  if (image.isNull()) return std::unexpected("nie można odczytać obrazu");
  core::platform::ClipImage out;
  out.width = static_cast<uint64_t>(image.width());
  out.height = static_cast<uint64_t>(image.height());
  const size_t row = out.width * 4;
  out.rgba.resize(row * out.height);
  for (uint64_t y = 0; y < out.height; ++y) {
    std::memcpy(out.rgba.data() + y * row, image.constScanLine(static_cast<int>(y)), row);
  }
  return out;
}

}  // namespace

std::expected<core::platform::ClipImage, std::string> decode_picture(std::string_view bytes) {
  // The signature alone decides: a damaged PNG fails here and is not tried with Qt's readers.
  if (is_png(bytes)) {
    // The decoder refuses a header beyond its limits before allocating.
    auto decoded = png::png_decode(as_bytes(bytes));
    if (!decoded) return std::unexpected("nie można odczytać obrazu PNG");
    return core::platform::ClipImage{decoded->width, decoded->height, std::move(decoded->rgba)};
  }
  return decode_other(bytes);
}

std::optional<std::string> ClipX::clip_read() {
  if (!options_.clipboard) return std::nullopt;
  return options_.clipboard->clipboard_text();
}

std::expected<void, std::string> ClipX::clip_write(const std::string& text) {
  if (!options_.clipboard) return std::unexpected("brak schowka");
  return options_.clipboard->set_clipboard_text(text);
}

std::string ClipX::image_get() {
  if (!options_.clipboard) return {};
  auto image = options_.clipboard->clipboard_image();
  if (!image || image->width == 0 || image->height == 0) return {};
  auto encoded = png::png_encode(static_cast<uint32_t>(image->width),
                                 static_cast<uint32_t>(image->height), image->rgba);
  // The limit applies to the encoded PNG, not the pixels, and every failure gives the same empty
  // string.
  if (!encoded || encoded->size() > kMaxPicture) return {};
  return std::string(encoded->begin(), encoded->end());
}

std::expected<void, std::string> ClipX::image_set(std::string_view bytes) {
  // Bounds only the encoded input; a small file can unpack to far more, which decode_picture
  // limits separately.
  if (bytes.size() > kMaxPicture) return std::unexpected("too_large");
  auto image = decode_picture(bytes);
  if (!image) return std::unexpected(image.error());
  if (!options_.clipboard) return std::unexpected("brak schowka");
  return options_.clipboard->set_clipboard_image(image->width, image->height, std::move(image->rgba));
}

}  // namespace vxr::app::clipx
