/*
 * Scans the mode list once, skipping modes outside the size limits and keeping the best score so
 * far.
 */
#include "video/resize.h"

#include <algorithm>
#include <cmath>

namespace vxr::core::resize {

std::optional<DisplayMode> choose_mode(const std::vector<DisplayMode>& modes, uint32_t window_width,
                                       uint32_t window_height, uint32_t native_width,
                                       uint32_t native_height) {
  if (window_width >= native_width && window_height >= native_height) return std::nullopt;
  const double aspect = double(native_width) / std::max(native_height, 1u);
  const uint32_t max_w = std::min(window_width, native_width);
  const uint32_t max_h = std::min(window_height, native_height);
  std::optional<DisplayMode> best;
  double best_score = 0;
  for (const auto& [w, h] : modes) {
    // The height check also keeps the division by h below from seeing zero.
    if (w < 800 || w > max_w || h < 600 || h > max_h) continue;
    const double ratio = (double(w) / h) / aspect;
    // On a 1920×1080 display, 1680×1050 scores 1,058,400 and loses to 1600×900 with 1,440,000.
    const double score = double(w) * h * (std::abs(ratio - 1) < 0.05 ? 1.0 : 0.6);
    if (!best || score >= best_score) {
      best = DisplayMode{w, h};
      best_score = score;
    }
  }
  return best;
}

}  // namespace vxr::core::resize
