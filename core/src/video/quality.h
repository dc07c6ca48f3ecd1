// Per-session quality decisions: how wide the transmitted picture is, how many
// frames per second are encoded, the target bitrate and the quantiser cap
// (Controller), and whether the desktop picture should be hidden to save
// bandwidth (WallpaperPolicy).
//
// Thread contract: plain values and computations; each object belongs to one
// session task and is never shared.
#pragma once

#include "proto/quality_mode.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace vxr::core::quality {

using proto::QualityMode;
using Instant = std::chrono::steady_clock::time_point;

// The viewer's quality request.
struct Request {
  QualityMode mode = QualityMode::Auto;
  std::optional<uint32_t> max_fps;
  std::optional<uint32_t> max_bitrate;  // bits per second
  std::optional<double> scale;
  bool operator==(const Request&) const = default;
};

// The session log's form: `Request { mode: Auto, max_fps: None, max_bitrate:
// Some(5000000), scale: Some(0.5) }`.
std::string to_text(const Request& request);

// The pump's settings.
struct Plan {
  std::optional<uint32_t> max_qp;
  uint32_t bitrate = 6'000'000;  // bits per second
  uint32_t fps = 30;
  uint32_t width = 2;  // even, at least 2
  // Session-side flags carried with the plan; the controller always plans
  // them false.
  bool sharp = false;
  bool refresh = false;
  bool operator==(const Plan&) const = default;
};

// The link as the rate estimator sees it.
struct LinkEstimate {
  std::optional<double> rtt;  // milliseconds
  double rate = 0;            // bits per second
  double loss = 0;            // fraction
};

class Controller {
 public:
  Controller(uint32_t native_width, uint32_t native_height, uint32_t bound_width,
             uint32_t bound_height);

  // A new display or display mode; the scale never grows here.
  void set_native(uint32_t native_width, uint32_t native_height, uint32_t bound_width,
                  uint32_t bound_height);
  // A new request: drops the pending change, the overload timer and the ceiling.
  void set_request(const Request& request);

  // The plan for now. allow_60 lets the automatic mode choose 60 fps; the
  // session passes whether the capture is active (captured fps >= 2), and
  // false for the first plan at video start.
  Plan plan(Instant now, const LinkEstimate& link, bool allow_60 = false);

  // Once per statistics period, automatic mode only.
  void observe(Instant now, double measured_fps, bool overloaded);
  // The session tick's form: the sent frame rate is the measured rate and an
  // active capture counts as overloaded (the machine could not keep up).
  void observe(Instant now, bool capture_active, double sent_fps) {
    observe(now, sent_fps, capture_active);
  }

  QualityMode mode() const { return request_.mode; }
  const Request& request() const { return request_; }
  uint32_t native_width() const { return native_width_; }
  uint32_t native_height() const { return native_height_; }
  double scale() const { return scale_; }
  double ceiling() const { return ceiling_; }
  uint32_t fps() const { return fps_; }

 private:
  bool automatic() const;
  double fit() const;
  double manual_target() const;
  double auto_target(uint32_t bitrate, const LinkEstimate& link) const;
  void hold(Instant now, double target);
  uint32_t frame_rate(uint32_t bitrate, bool allow_60) const;

  Request request_;
  uint32_t native_width_, native_height_, bound_width_, bound_height_;
  double scale_ = 1.0;
  double ceiling_ = 1.0;
  uint32_t fps_ = 30;
  double pending_scale_ = 0;
  std::optional<Instant> pending_since_;
  std::optional<Instant> down_since_;
  std::optional<Instant> up_since_;
};

// Whether the host's desktop picture should be hidden, with long hold times
// so the picture does not flicker.
class WallpaperPolicy {
 public:
  // true = hide the desktop picture.
  bool update(Instant now, double rate, QualityMode mode);
  // The session tick's argument order.
  bool update(Instant now, QualityMode mode, double rate) { return update(now, rate, mode); }

  // The viewer forcing the picture hidden (true) or shown (false); none
  // returns to the automatic rule.
  void set_forced(std::optional<bool> forced) { forced_ = forced; }
  std::optional<bool> forced() const { return forced_; }
  void reset_timers() {
    low_since_.reset();
    high_since_.reset();
  }
  bool hidden() const { return hidden_; }

 private:
  std::optional<Instant> low_since_;
  std::optional<Instant> high_since_;
  bool hidden_ = false;
  std::optional<bool> forced_;
};

// Whole seconds from `since` to `now`; 0 when `since` lies in the future.
int64_t whole_secs(Instant since, Instant now);

}  // namespace vxr::core::quality
