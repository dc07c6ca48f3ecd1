/*
 * Turns a link estimate and the viewer's request into a scale, frame rate and bitrate, and decides
 * when to hide the desktop picture. Each plan() call first limits the bitrate, then settles the
 * scale, then derives the frame rate from both. observe() compares the measured rate with the
 * frame rate stored by the last plan and moves a ceiling, which reaches the scale only through a
 * later plan() in automatic mode. Timers passed in as instants delay automatic changes, so nothing
 * here reads a clock.
 */
#include "video/quality.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

namespace vxr::core::quality {
namespace {

// Scales come from divisions, so values closer than this count as equal.
constexpr double kEps = 0.000001;
constexpr uint32_t kMinBitrate = 300'000;
constexpr uint32_t kMaxBitrate = 20'000'000;
// Descending order matters here and in kCeilingsDown: the searches stop at the first match, which
// must be the largest.
constexpr std::array<double, 4> kScaleSteps{1.0, 0.75, 0.5, 0.375};
constexpr std::array<double, 5> kCeilingsDown{1.0, 0.75, 0.5, 0.375, 0.25};
constexpr std::array<double, 4> kCeilingsUp{0.25, 0.375, 0.5, 0.75};

// A side of 0, 1 or 2 pixels divides as 2, so a broken size never divides by zero.
double divisor(uint32_t side) { return side >= 3 ? double(side) : 2.0; }

// Rust's float Debug form: always a decimal point for finite integral values.
std::string float_text(double v) {
  std::string s = fmt::format("{}", v);
  if (std::isfinite(v) && s.find_first_of(".e") == std::string::npos) s += ".0";
  return s;
}

template <class T>
std::string option_text(const std::optional<T>& v) {
  if (!v) return "None";
  if constexpr (std::is_floating_point_v<T>) return fmt::format("Some({})", float_text(*v));
  else return fmt::format("Some({})", *v);
}

}  // namespace

// Truncates, so 1.9 seconds counts as 1 and a hold of 2 needs two full seconds.
int64_t whole_secs(Instant since, Instant now) {
  if (now <= since) return 0;
  return std::chrono::duration_cast<std::chrono::seconds>(now - since).count();
}

std::string to_text(const Request& r) {
  return fmt::format("Request {{ mode: {}, max_fps: {}, max_bitrate: {}, scale: {} }}",
                     proto::debug_name(r.mode), option_text(r.max_fps), option_text(r.max_bitrate),
                     option_text(r.scale));
}

// ---- Controller --------------------------------------------------------------

Controller::Controller(uint32_t native_width, uint32_t native_height, uint32_t bound_width,
                       uint32_t bound_height)
    : native_width_(native_width),
      native_height_(native_height),
      bound_width_(bound_width),
      bound_height_(bound_height) {
  scale_ = std::clamp(fit(), 0.1, 1.0);
}

// A fixed scale switches off only the automatic scaling; under Auto the frame rate still follows
// the bitrate and the Auto quantiser cap still applies.
bool Controller::automatic() const { return request_.mode == QualityMode::Auto && !request_.scale; }

// The smaller ratio makes both sides fit: 2560×1440 within 1280×1024 gives min(0.5, 0.71) = 0.5.
// The result can exceed 1, so callers clamp it.
double Controller::fit() const {
  return std::min(bound_width_ / divisor(native_width_), bound_height_ / divisor(native_height_));
}

double Controller::manual_target() const {
  if (request_.scale) return std::clamp(*request_.scale, 0.25, 1.0);
  const double w = divisor(native_width_);
  switch (request_.mode) {
    case QualityMode::Auto:
    case QualityMode::Best: return 1.0;
    // A 3200-wide display gives 0.8; at 3840 the quotient 0.67 is raised to 0.75.
    case QualityMode::Balanced: return std::min(1.0, std::max(2560 / w, 0.75));
    case QualityMode::Speed: return std::min(1.0, std::max(1920 / w, 0.75));
  }
  return 1.0;
}

void Controller::set_native(uint32_t native_width, uint32_t native_height, uint32_t bound_width,
                            uint32_t bound_height) {
  native_width_ = native_width;
  native_height_ = native_height;
  bound_width_ = bound_width;
  bound_height_ = bound_height;
  // Only shrinking happens at once; in automatic mode, growth has to pass through hold().
  scale_ = std::clamp(std::min(scale_, fit()), 0.1, 1.0);
}

void Controller::set_request(const Request& request) {
  request_ = request;
  pending_since_.reset();
  down_since_.reset();
  ceiling_ = 1.0;
  if (automatic()) scale_ = std::clamp(fit(), 0.1, 1.0);
  else scale_ = std::clamp(std::min(manual_target(), fit()), 0.1, 1.0);
}

double Controller::auto_target(uint32_t bitrate, const LinkEstimate& link) const {
  const double pixels = double(native_width_) * double(native_height_);
  const double s1920 = std::min(1920 / divisor(native_width_), 1.0);
  // The ceiling cannot push the picture below 1920 pixels wide: at 3840 native, a ceiling of 0.25
  // still acts as 0.5. The fit to the bounds can.
  const double c = std::min(std::clamp(fit(), 0.1, 1.0), std::max(ceiling_, s1920));
  const bool clean = link.loss < 0.01 && (!link.rtt || *link.rtt < 150);
  // A clean link keeps full size if it can pay for 5 frames a second at 0.02 bit per pixel;
  // otherwise each step must afford 10. At 3840×2160 full size needs 829,440 b/s when clean, else
  // 1,658,880, so a lossy 1,000,000 b/s yields 0.75.
  if (clean && bitrate >= pixels * c * c * 5 * 0.02) return c;
  double t0 = std::min(c, 0.25);
  for (double s : kScaleSteps) {
    const double m = std::min(c, s);
    if (bitrate >= pixels * m * m * 10 * 0.02) {
      t0 = m;
      break;
    }
  }
  return std::max(t0, std::min(s1920, c));
}

void Controller::hold(Instant now, double target) {
  if (std::abs(target - scale_) < kEps) {
    pending_since_.reset();
    return;
  }
  // The same target must persist across calls, 5 seconds to grow and 2 to shrink; a different
  // target restarts the wait below.
  if (pending_since_ && std::abs(pending_scale_ - target) < kEps) {
    const int64_t needed = target >= scale_ ? 5 : 2;
    if (now >= *pending_since_ && whole_secs(*pending_since_, now) >= needed) {
      scale_ = target;
      pending_since_.reset();
    }
    return;
  }
  pending_scale_ = target;
  pending_since_ = now;
}

uint32_t Controller::frame_rate(uint32_t bitrate, bool allow_60) const {
  uint32_t rate = 30;
  switch (request_.mode) {
    case QualityMode::Auto: {
      // x is the frame rate the bitrate can pay for at the current scale. 1920×1080 at scale 1
      // costs 41,472 bits a frame, so 1,000,000 b/s gives 24.1 and the rate becomes 20. The lower
      // bound of 1 avoids dividing by zero.
      const double x = bitrate / std::max(double(native_width_) * native_height_ * scale_ * scale_ *
                                              0.02, 1.0);
      rate = 5;
      if (allow_60 && x >= 60) {
        rate = 60;
      } else {
        for (uint32_t r : {30u, 20u, 15u, 10u}) {
          if (x >= r) {
            rate = r;
            break;
          }
        }
      }
      break;
    }
    case QualityMode::Best:
    case QualityMode::Balanced: rate = 30; break;
    case QualityMode::Speed: rate = 60; break;
  }
  // The request can only lower the rate, and not below 5.
  if (request_.max_fps) rate = std::max(5u, std::min(*request_.max_fps, rate));
  return rate;
}

Plan Controller::plan(Instant now, const LinkEstimate& link, bool allow_60) {
  const uint32_t cap =
      request_.max_bitrate ? std::clamp(*request_.max_bitrate, kMinBitrate, kMaxBitrate) : kMaxBitrate;
  // NaN compares false everywhere and so ends up as 0.
  const double limited = link.rate > 0 ? std::min(link.rate, 4294967295.0) : 0.0;
  const auto rate = static_cast<uint32_t>(limited);
  const uint32_t bitrate = rate < kMinBitrate ? kMinBitrate : std::min(cap, rate);

  // Must run before frame_rate(), which reads scale_. Manual targets skip the hold and apply at
  // once.
  if (automatic()) hold(now, auto_target(bitrate, link));
  else scale_ = std::clamp(std::min(manual_target(), fit()), 0.1, 1.0);

  Plan p;
  switch (request_.mode) {
    case QualityMode::Auto: p.max_qp = 36; break;
    case QualityMode::Balanced: p.max_qp = 32; break;
    case QualityMode::Best:
    case QualityMode::Speed: p.max_qp = std::nullopt; break;
  }
  p.bitrate = bitrate;
  p.fps = frame_rate(bitrate, allow_60);
  const double w = std::clamp(std::round(native_width_ * scale_), 0.0, 4294967295.0);
  // Clearing the low bit keeps the width even: 1366 × 0.75 rounds to 1025 and becomes 1024.
  p.width = std::max(static_cast<uint32_t>(w) & ~1u, 2u);
  fps_ = p.fps;
  return p;
}

void Controller::observe(Instant now, double measured_fps, bool overloaded) {
  if (!automatic()) return;
  if (fps_ < 11 && overloaded && measured_fps < 5) {
    up_since_.reset();
    if (!down_since_) down_since_ = now;
    if (whole_secs(*down_since_, now) >= 2) {
      // Steps down from the scale in use, not from the old ceiling: 0.6 leads to 0.5. At 0.25 or
      // less no step is lower, so the ceiling becomes the current scale.
      double next = scale_;
      for (double c : kCeilingsDown) {
        if (c < scale_ - kEps) {
          next = c;
          break;
        }
      }
      ceiling_ = next;
      down_since_.reset();
    }
    return;
  }
  down_since_.reset();
  if (ceiling_ < 1 && measured_fps >= 0.8 * fps_) {
    if (!up_since_) up_since_ = now;
    if (whole_secs(*up_since_, now) >= 10) {
      // Recovery climbs one step at a time; from 0.75 no entry is higher, so the ceiling returns
      // to 1.0.
      double next = 1.0;
      for (double c : kCeilingsUp) {
        if (c > ceiling_ + kEps) {
          next = c;
          break;
        }
      }
      ceiling_ = next;
      up_since_.reset();
    }
  }
}

// ---- WallpaperPolicy -----------------------------------------------------------

bool WallpaperPolicy::update(Instant now, double rate, QualityMode mode) {
  if (forced_) {
    // Stored in hidden_, so the automatic rule resumes from the forced state once the force is
    // lifted.
    hidden_ = *forced_;
    return hidden_;
  }
  if (rate < 3'000'000) {
    if (!low_since_) low_since_ = now;
  } else {
    low_since_.reset();
  }
  // Between 3 and 6 Mbit/s both timers are clear and Auto keeps its current state, which prevents
  // flicker around one threshold.
  if (rate > 6'000'000) {
    if (!high_since_) high_since_ = now;
  } else {
    high_since_.reset();
  }
  if (mode == QualityMode::Speed) return hidden_ = true;
  if (mode == QualityMode::Auto && low_since_ && whole_secs(*low_since_, now) >= 5) return hidden_ = true;
  if (!hidden_) return false;
  if (mode != QualityMode::Auto) return hidden_ = false;
  if (high_since_ && whole_secs(*high_since_, now) >= 30) return hidden_ = false;
  return true;
}

}  // namespace vxr::core::quality
