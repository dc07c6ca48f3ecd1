/*
 * Holds the shared parts of the platform layer that need no system calls of their own: event text
 * for logs, in-memory pictures, capture sizes and the counting of display mode holders. The mode
 * functions wrap the virtual set and restore calls in `holds_`, keyed by screen.
 */
#include "platform/platform.h"

#include "log/debug_text.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace vxr::core::platform {
namespace {

// Shortest decimal that reads back exactly, always with a fractional part.
std::string float_text(double v) {
  std::string s = fmt::format("{}", v);
  // 1 becomes "1.0", while 0.25 and exponent forms stay as they are; infinities and NaN get no
  // suffix.
  if (std::isfinite(v) && s.find_first_of(".eE") == std::string::npos) s += ".0";
  return s;
}

std::string quoted(const std::string& s) { return debug_quoted(s); }

// std::visit needs an overload for each alternative of InputEvent, so a new event type does not
// compile until it has one here.
struct TextForm {
  std::string operator()(const MouseMove& e) const {
    return fmt::format("MouseMove {{ x: {}, y: {} }}", float_text(e.x), float_text(e.y));
  }
  std::string operator()(const MouseButton& e) const {
    return fmt::format("MouseButton {{ button: {}, down: {} }}", e.button, e.down);
  }
  std::string operator()(const Wheel& e) const {
    return fmt::format("Wheel {{ dx: {}, dy: {} }}", float_text(e.dx), float_text(e.dy));
  }
  std::string operator()(const Key& e) const {
    std::string mods;
    for (const auto& m : e.mods) {
      if (!mods.empty()) mods += ", ";
      mods += quoted(m);
    }
    return fmt::format("Key {{ code: {}, mods: [{}], down: {} }}", quoted(e.code), mods, e.down);
  }
};

}  // namespace

std::string to_text(const InputEvent& event) { return std::visit(TextForm{}, event); }

PixelBufferRef bgrx_buffer(uint32_t width, uint32_t height, std::vector<uint8_t> bgrx, uint32_t stride) {
  auto bytes = std::make_shared<const std::vector<uint8_t>>(std::move(bgrx));
  auto buf = std::make_shared<PixelBuffer>();
  buf->width = width;
  buf->height = height;
  buf->stride = stride ? stride : width * 4;
  // The span points into the shared vector. Moving the pointer to `owner` leaves the bytes in
  // place, so the span holds as long as the buffer does.
  buf->bgrx = *bytes;
  buf->owner = std::move(bytes);
  return buf;
}

std::pair<uint32_t, uint32_t> capture_size(uint32_t w, uint32_t h, uint32_t max_width) {
  uint64_t ow = w, oh = h;
  if (max_width < w) {
    ow = max_width;
    // The product is formed in 64 bits because it can exceed 32, and w cannot be 0 in this branch.
    // 1920x1200 limited to 1001 gives 1001x625, then 1000x624 once the low bits are cleared.
    oh = static_cast<uint64_t>(max_width) * h / w;
  }
  ow &= ~uint64_t{1};
  oh &= ~uint64_t{1};
  // Clearing the low bit turns 1 into 0, so each side is raised to at least 2.
  return {static_cast<uint32_t>(std::max<uint64_t>(ow, 2)),
          static_cast<uint32_t>(std::max<uint64_t>(oh, 2))};
}

std::expected<void, std::string> DisplayModes::change_held_mode(uint32_t screen, uint32_t width,
                                                                uint32_t height, bool first) {
  auto set = [&] { return set_display_mode(screen, width, height); };
  // `first` decides whether a hold is added. Later changes by the same session pass false, so one
  // release per session is enough.
  return holds_.change(screen, set, first);
}

bool DisplayModes::release_held_mode(uint32_t screen) {
  // The restore runs only when the count for this screen reaches zero.
  return holds_.leave(screen, [&] { restore_display_mode(screen); });
}

}  // namespace vxr::core::platform
