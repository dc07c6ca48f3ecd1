/*
 * Keeps a bounded series of samples and a list of events for one session and renders them as a
 * JSON summary. Each stats message observed may log a stream change and, at most once per
 * kSampleSecs, adds a sample to the pending bucket. A full bucket is averaged into one point on a
 * shared time axis; when the points outgrow kMaxPoints, neighbours are merged and the bucket size
 * doubles. The summary closes the open bucket first, then gives the events whatever bytes the rest
 * leaves free.
 */
#include "session/summary.h"

#include <algorithm>
#include <cmath>
#include <chrono>
#include <compare>

namespace vxr::core::summary {

namespace {

json::Value number_or_null(std::optional<double> v) {
  if (!v || !std::isfinite(*v)) return nullptr;
  return *v;
}

// Missing values are left out of the divisor, so 4, none, 8 average to 6; no value at all stays
// missing.
std::optional<double> mean_of_present(const std::vector<std::optional<double>>& values) {
  double sum = 0;
  size_t n = 0;
  for (const auto& v : values) {
    if (v) {
      sum += *v;
      ++n;
    }
  }
  if (n == 0) return std::nullopt;
  return round_to(sum / static_cast<double>(n));
}

// A missing, negative or non-numeric field reads as 0; a positive fraction is cut, 1279.9 to 1279.
uint64_t read_size(const json::Value& stats, const char* key) {
  auto it = stats.find(key);
  if (it == stats.end()) return 0;
  if (it->is_number_unsigned()) return it->get<uint64_t>();
  if (it->is_number_integer()) return static_cast<uint64_t>(std::max<int64_t>(it->get<int64_t>(), 0));
  if (it->is_number_float() && it->get<double>() > 0 && std::isfinite(it->get<double>())) {
    return static_cast<uint64_t>(it->get<double>());
  }
  return 0;
}

std::string read_text(const json::Value& stats, const char* key) {
  auto it = stats.find(key);
  if (it == stats.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

std::optional<double> read_number(const json::Value& stats, const char* key) {
  auto it = stats.find(key);
  if (it == stats.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

json::Value series_stats(const std::vector<std::optional<double>>& points) {
  std::vector<double> v;
  for (const auto& p : points) {
    if (p) v.push_back(*p);
  }
  if (v.empty()) return nullptr;
  std::sort(v.begin(), v.end());
  double sum = 0;
  for (double x : v) sum += x;
  size_t n = v.size();
  // Nearest-rank percentile: 30 values give ceil(28.5) = 29, so index 28 of the sorted list.
  size_t k = std::min(static_cast<size_t>(std::ceil(0.95 * static_cast<double>(n))), n);
  size_t pos = k == 0 ? 0 : k - 1;
  json::Value out = json::Value::object();
  out["min"] = number_or_null(round_to(v.front()));
  out["max"] = number_or_null(round_to(v.back()));
  out["avg"] = number_or_null(round_to(sum / static_cast<double>(n)));
  out["p95"] = number_or_null(round_to(v[pos]));
  return out;
}

// As many of `events` as fit in `budget` bytes of an array's text (the
// brackets already counted), taken alternately from the front and the back
// so that the session's start and its end survive; an event that does not
// fit is left out and its side goes on with the next one.
json::Value events_within(const json::Value& events, size_t budget) {
  const size_t n = events.size();
  std::vector<size_t> sizes;
  sizes.reserve(n);
  size_t total = n > 0 ? n - 1 : 0;  // the commas
  for (const auto& e : events) {
    sizes.push_back(json::dump(e).size());
    total += sizes.back();
  }
  if (total <= budget) return events;
  std::vector<bool> keep(n, false);
  size_t used = 0, kept = 0;
  size_t front = 0, back = n;  // the events not yet looked at: [front, back)
  // Sizes 40, 90 and 30 with a budget of 80: the first takes 40, the last with its comma makes 71,
  // and the middle one would need 91 more, so it is dropped.
  for (bool from_front = true; front < back; from_front = !from_front) {
    const size_t i = from_front ? front++ : --back;
    const size_t cost = sizes[i] + (kept > 0 ? 1 : 0);
    if (used + cost > budget) continue;
    used += cost;
    ++kept;
    keep[i] = true;
  }
  // Rebuilt by index, so kept events stay in their original order.
  json::Value out = json::Value::array();
  for (size_t i = 0; i < n; ++i) {
    if (keep[i]) out.push_back(events[i]);
  }
  return out;
}

double event_time(const json::Value& e) {
  auto it = e.find("t_s");
  if (it == e.end() || !it->is_number()) return 0;
  return it->get<double>();
}

}  // namespace

double round_to(double value, int decimals) {
  double f = std::pow(10.0, decimals);
  return std::round(value * f) / f;
}

SessionLog::SessionLog(std::shared_ptr<const runtime::Clock> clock)
    : clock_(std::move(clock)), start_(clock_->now()), start_ms_(clock_->unix_millis()) {}

double SessionLog::seconds_now() const { return runtime::elapsed_secs(start_, clock_->now()); }

json::Value SessionLog::make_event(double t_s, std::string_view name,
                                   const json::Value& value) const {
  json::Value e = json::Value::object();
  e["t_s"] = round_to(t_s);
  e["kind"] = std::string(name);
  if (value.is_object()) {
    // Keys of `value` are written last, so one called t_s or kind replaces the field set above.
    for (auto it = value.begin(); it != value.end(); ++it) e[it.key()] = it.value();
  }
  return e;
}

void SessionLog::event(std::string_view name, const json::Value& value) {
  events_.push_back(make_event(seconds_now(), name, value));
}

void SessionLog::event_at(uint64_t at_ms, std::string_view name, const json::Value& value) {
  int64_t start = std::max<int64_t>(start_ms_, 0);
  // With a start of 10,000 ms, 12,500 gives 2.5 s; a time before the start becomes 0, which also
  // avoids unsigned wrap-around.
  double t_s = at_ms > static_cast<uint64_t>(start)
                   ? static_cast<double>(at_ms - static_cast<uint64_t>(start)) / 1000.0
                   : 0.0;
  events_.push_back(make_event(t_s, name, value));
  auto& list = events_.get_ref<json::Value::array_t&>();
  // An event reported late moves to its place by time, and equal times keep insertion order.
  // strong_order is total even for NaN, where plain < would break the ordering the sort requires.
  std::stable_sort(list.begin(), list.end(), [](const json::Value& a, const json::Value& b) {
    return std::strong_order(event_time(a), event_time(b)) < 0;
  });
}

void SessionLog::observe(const json::Value& stats, uint32_t src_w, uint32_t src_h) {
  StreamKey key{read_size(stats, "w"),      read_size(stats, "h"), read_text(stats, "mode"),
                read_text(stats, "encoder"), src_w,                 src_h};
  if (!stream_ || *stream_ != key) {
    // A width of 0 logs nothing but is still remembered, so the next picture logs a stream event
    // even at its former size.
    if (key.w != 0) {
      event("stream", json::Value{{"w", key.w},
                                  {"h", key.h},
                                  {"src_w", key.src_w},
                                  {"src_h", key.src_h},
                                  {"mode", key.mode},
                                  {"encoder", key.encoder}});
    }
    stream_ = key;
  }

  auto now = clock_->now();
  // The cast drops fractions of a second, so the full kSampleSecs has to pass.
  if (last_sample_ && std::chrono::duration_cast<std::chrono::seconds>(now - *last_sample_).count() < kSampleSecs) return;
  last_sample_ = now;

  Sample s;
  s[0] = read_number(stats, "fps");
  if (auto b = read_number(stats, "bitrate")) s[1] = std::round(*b / 1000.0);
  s[2] = read_number(stats, "rtt_ms");
  // A fraction becomes a percentage with one decimal: 0.0234 gives 2.3.
  if (auto l = read_number(stats, "loss")) s[3] = std::round(*l * 1000.0) / 10.0;
  s[4] = static_cast<double>(key.w);
  s[5] = static_cast<double>(key.h);
  // A point carries the time of its bucket's first sample.
  if (pending_.empty()) bucket_t_ = round_to(seconds_now());
  pending_.push_back(s);
  if (pending_.size() >= sample_every_) flush();
}

void SessionLog::flush() {
  if (pending_.empty()) return;
  t_.push_back(bucket_t_);
  for (size_t i = 0; i < series_.size(); ++i) {
    std::vector<std::optional<double>> column;
    for (const auto& s : pending_) column.push_back(s[i]);
    series_[i].push_back(mean_of_present(column));
  }
  pending_.clear();
  if (t_.size() > kMaxPoints) halve();
}

// Values 4, 6, none, 8, 5 at times 0, 10, 20, 30, 40 become 5, 8, 5 at 0, 20, 40; an odd last
// point passes through. Times and columns must shrink alike, as they are matched by index.
void SessionLog::halve() {
  std::vector<double> t;
  for (size_t i = 0; i < t_.size(); i += 2) t.push_back(t_[i]);
  t_ = std::move(t);
  for (auto& column : series_) {
    std::vector<std::optional<double>> merged;
    for (size_t i = 0; i < column.size(); i += 2) {
      std::vector<std::optional<double>> pair{column[i]};
      if (i + 1 < column.size()) pair.push_back(column[i + 1]);
      merged.push_back(mean_of_present(pair));
    }
    column = std::move(merged);
  }
  // New buckets now span as much as a merged point.
  sample_every_ *= 2;
}

void SessionLog::set_route(const json::Value& route) {
  // An absent route keeps the last known one; the first route is stored without an event, later
  // changes are logged.
  if (route.is_null() || route == route_) return;
  if (!route_.is_null()) event("route", route);
  route_ = route;
}

json::Value SessionLog::summary(std::string_view session, size_t max_bytes) {
  flush();
  json::Value stats = json::Value::object();
  for (size_t i = 0; i < 4; ++i) stats[std::string(kSeries[i])] = series_stats(series_[i]);

  json::Value samples = json::Value::object();
  samples["t"] = t_;
  for (size_t i = 0; i < series_.size(); ++i) {
    json::Value column = json::Value::array();
    for (const auto& v : series_[i]) column.push_back(number_or_null(v));
    samples[std::string(kSeries[i])] = std::move(column);
  }

  json::Value out = json::Value::object();
  out["t"] = "session_summary";
  out["v"] = 1;
  out["session"] = std::string(session);
  out["started_at"] = std::max<int64_t>(start_ms_, 0) / 1000;
  out["duration_s"] = round_to(seconds_now());
  out["sample_every_s"] = sample_every_ * static_cast<uint64_t>(kSampleSecs);
  out["stats"] = std::move(stats);
  out["samples"] = std::move(samples);
  out["route"] = route_;
  out["events"] = json::Value::array();
  // Measured with an empty array, so its brackets are counted. If this alone reaches max_bytes, no
  // events go in and the other parts keep their size.
  const size_t rest = json::dump(out).size();
  if (rest < max_bytes) out["events"] = events_within(events_, max_bytes - rest);
  return out;
}

}  // namespace vxr::core::summary
