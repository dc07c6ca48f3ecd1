// The compact record of one session that becomes its "session_summary" at the
// end: timed events, a down-sampled series of six figures taken from the
// once-a-second statistics, the current connection route and the stream's
// parameters. The series never exceed 720 points: when they would, pairs of
// points are merged and each point covers twice as many raw samples.
//
// Thread contract: owned by one session task; no locking.
#pragma once

#include "proto/json.h"
#include "runtime/clock.h"

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vxr::core::summary {

// Seconds between two raw samples.
inline constexpr int64_t kSampleSecs = 5;
// Most points kept per series.
inline constexpr size_t kMaxPoints = 720;
// The longest summary text: one message of a data channel.
inline constexpr size_t kMaxSummaryBytes = 65'536;

// Halves away from zero at one (or `decimals`) decimal places.
double round_to(double value, int decimals = 1);

class SessionLog {
 public:
  // The six series, in this order.
  static constexpr std::array<std::string_view, 6> kSeries = {"fps",      "kbps", "rtt_ms",
                                                              "loss_pct", "w",    "h"};
  using Sample = std::array<std::optional<double>, 6>;

  // Starts now on `clock` (monotonic and wall time).
  explicit SessionLog(std::shared_ptr<const runtime::Clock> clock = runtime::system_clock());

  // An event now: {"t_s", "kind"} plus the members of `value` when it is an object.
  void event(std::string_view name, const json::Value& value);
  // An event at a wall-clock time (ms since 1970); the events stay sorted by "t_s".
  void event_at(uint64_t at_ms, std::string_view name, const json::Value& value);
  // One "stats" object with the selected display's current size.
  void observe(const json::Value& stats, uint32_t src_w, uint32_t src_h);
  // The latest route; null and an unchanged route change nothing.
  void set_route(const json::Value& route);
  // The "session_summary" object; flushes the pending samples first. Its
  // JSON text stays within `max_bytes`: when the events would not fit, the
  // first and the last of them are kept and those between left out (the
  // series are bounded by themselves).
  json::Value summary(std::string_view session, size_t max_bytes = kMaxSummaryBytes);

  // For tests and the summary itself.
  const std::vector<double>& times() const { return t_; }
  uint64_t sample_every() const { return sample_every_; }
  const json::Value& events() const { return events_; }

 private:
  struct StreamKey {
    uint64_t w = 0, h = 0;
    std::string mode, encoder;
    uint32_t src_w = 0, src_h = 0;
    bool operator==(const StreamKey&) const = default;
  };
  double seconds_now() const;
  json::Value make_event(double t_s, std::string_view name, const json::Value& value) const;
  void flush();
  void halve();

  std::shared_ptr<const runtime::Clock> clock_;
  runtime::Clock::time_point start_;
  int64_t start_ms_;
  json::Value events_ = json::Value::array();
  std::vector<double> t_;
  std::array<std::vector<std::optional<double>>, 6> series_;
  std::vector<Sample> pending_;
  double bucket_t_ = 0;
  uint64_t sample_every_ = 1;
  std::optional<runtime::Clock::time_point> last_sample_;
  std::optional<StreamKey> stream_;
  json::Value route_ = nullptr;
};

}  // namespace vxr::core::summary
