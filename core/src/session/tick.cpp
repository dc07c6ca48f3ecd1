// The session's once-a-second step while its video runs: link estimate and
// quality plan, "stats" to the viewer and the summary, the host screen's
// lock and sleep state, the desktop picture, and the capture and encoder
// watchdogs. Also the desktop-picture switch it shares with the viewer's
// "wallpaper" request.
#include "session/state.h"

#include "runtime/pool.h"
#include "session/displays.h"
#include "session/input.h"
#include "session/within.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <exception>

namespace vxr::core::session {

using namespace std::chrono_literals;

namespace {

constexpr uint64_t kLogEvery = 30;
constexpr auto kWakeEvery = 5s;
constexpr double kWatchdogSecs = 4.0;
// The software encoder cannot take the hardware encoder's larger pictures.
constexpr uint32_t kSoftwareBoundW = encoder::kSoftwareBounds.width, kSoftwareBoundH = encoder::kSoftwareBounds.height;

double per_second(uint64_t now, uint64_t before, double dt) {
  return now > before ? static_cast<double>(now - before) / dt : 0.0;
}

// `None` or `Some("locked")`, the form the log line has always had.
std::string debug_form(const std::optional<std::string>& state) {
  return state ? fmt::format("Some(\"{}\")", *state) : std::string("None");
}

// The connection's statistics; `busy` is set while the request is out. The
// task holds the peer, since the tick's wait for it is bounded.
runtime::Task<webrtc::StatsReport> read_stats(std::shared_ptr<webrtc::PeerTransport> peer,
                                              std::shared_ptr<bool> busy) {
  struct Out {
    bool& busy;
    ~Out() { busy = false; }
  } out{*busy};
  out.busy = true;
  auto reading = peer->stats();
  co_return co_await std::move(reading);
}

void log_stats(const std::string& id, const json::Value& msg, const quality::Plan& plan) {
  auto field = [&](const char* key) {
    auto it = msg.find(key);
    return it == msg.end() ? std::string("null") : it->dump();
  };
  auto bitrate = msg.find("bitrate");
  uint64_t kbps =
      bitrate != msg.end() && bitrate->is_number_unsigned() ? bitrate->get<uint64_t>() / 1000 : 0;
  log::info(kLogTarget,
            "sesja {}: {} {}x{} {}fps {}kb/s cel {}kb/s qp {} (min {} max {}) dosylanie qp {} "
            "tryb {} plan {}px{}",
            id, field("encoder"), field("w"), field("h"), field("fps"), kbps, plan.bitrate / 1000,
            field("qp"), field("qp_min"), field("qp_max"), field("refine_qp"), field("mode"),
            plan.width, plan.sharp ? " (programowy)" : "");
}

}  // namespace

runtime::Task<void> Session::tick() {
  // One statistics read serves the estimate and the route. A request that
  // does not answer in time gives a tick without them; while it is still
  // out, the next ticks make none of their own.
  webrtc::StatsReport report;
  if (!*stats_busy) {
    auto reading = within(strand, clock(), clock().now() + kStatsLimit, read_stats(peer, stats_busy));
    if (auto got = co_await std::move(reading)) {
      report = std::move(*got);
    } else {
      log::warn(kLogTarget, "sesja {}: statystyki WebRTC bez odpowiedzi w ciagu {} s", id(),
                kStatsLimit.count());
    }
  }
  const auto now = clock().now();
  update_estimate(report, now);

  const pump::PumpStats totals = ctl->take_stats();
  const StatsSnapshot current = snapshot_of(totals);
  const double dt = std::max(runtime::elapsed_secs(ticks.previous_at, now), 0.001);
  const quality::Plan plan = adapt_plan(totals, current, dt, now);
  report_stats(report, current, dt, plan);
  watch_host_screen(plan, now);

  const bool hide = wallpaper_policy.update(now, controller->mode(), estimate.rate);
  co_await apply_wallpaper(hide, !wallpaper_policy.forced().has_value());

  run_watchdogs(totals, now);
  ticks.previous = current;
  ticks.previous_at = now;
}

void Session::update_estimate(const webrtc::StatsReport& report, runtime::Clock::time_point now) {
  const double dt = std::max(runtime::elapsed_secs(ticks.previous_at, now), 0.001);
  const Feedback fed = feedback_of(report, ssrc, dt, ticks.feedback);
  if (!fed.has_report) {
    estimate = estimator->update(now, bwe::LinkReport{std::nullopt, std::nullopt, fed.link.sent});
    return;
  }
  estimate = estimator->update(now, fed.link);
  // The same round trip holds the file sender back when the path queues.
  if (clip && fed.link.rtt) clip->observe_rtt(now, *fed.link.rtt);
}

quality::Plan Session::adapt_plan(const pump::PumpStats& totals, const StatsSnapshot& current,
                                  double dt, runtime::Clock::time_point now) {
  const double captured_fps =
      per_second(current.frames_captured, ticks.previous.frames_captured, dt);
  const double sent_fps = per_second(current.frames_sent, ticks.previous.frames_sent, dt);
  const bool capturing = captured_fps >= 2;

  if (totals.encoder == "openh264" && (bound_w != kSoftwareBoundW || bound_h != kSoftwareBoundH) &&
      !ctl->plan().sharp) {
    bound_w = kSoftwareBoundW;
    bound_h = kSoftwareBoundH;
    controller->set_native(controller->native_width(), controller->native_height(), bound_w,
                           bound_h);
  }
  controller->observe(now, capturing, sent_fps);

  const int32_t display = shared->display;
  const auto [src_w, src_h] = screen_size(*shared->platform, display);
  const bool source_changed =
      src_w != controller->native_width() || src_h != controller->native_height();
  if (source_changed) {
    log::info(kLogTarget, "sesja {}: ekran {} ma teraz {}x{}", id(), display, src_w, src_h);
    controller->set_native(src_w, src_h, bound_w, bound_h);
  }
  const quality::Plan plan = controller->plan(now, estimate, capturing);
  ctl->set_plan(plan);
  if (peer) peer->set_send_rate(plan.bitrate);

  if (video) {
    if (source_changed) {
      video->screen = platform_screen(display);
      video->width = plan.width;
      restart_capture(true);
    } else if (plan.width != video->width || !video->capture) {
      video->width = plan.width;
      restart_capture(true);
    }
  }
  return plan;
}

void Session::report_stats(const webrtc::StatsReport& report, const StatsSnapshot& current,
                           double dt, const quality::Plan& plan) {
  json::Value stats = stats_msg(current, ticks.previous, dt, plan, estimate, *controller,
                                webrtc::profile_name(codec.profile));
  if (ticks.count % kLogEvery == 0 && log::enabled(log::Level::Info, kLogTarget)) {
    log_stats(id(), stats, plan);
  }
  ++ticks.count;
  log->observe(stats, controller->native_width(), controller->native_height());
  log->set_route(route_of(report));
  send_msg({proto::HostMsg::Stats{std::move(stats)}});
}

// The host screen: announce every change; a screen that comes back gets a
// fresh capture, a sleeping one a wake request now and then.
void Session::watch_host_screen(const quality::Plan& plan, runtime::Clock::time_point now) {
  platform::HostStatus& host = *shared->platform;
  auto state = host.host_state();
  if (state != ticks.host_state) {
    log::info(kLogTarget, "sesja {}: stan ekranu hosta {}", id(), debug_form(state));
    send_msg({proto::HostMsg::HostState{state.value_or("normal"), host.supports_cad()}});
    if (!state && video) {
      video->screen = platform_screen(shared->display);
      video->width = plan.width;
      restart_capture(false);
    }
    ticks.host_state = state;
  }
  if (state == "display_off" && (!ticks.last_wake || now - *ticks.last_wake >= kWakeEvery)) {
    ticks.last_wake = now;
    host.wake_display();
  }
}

// Watchdogs: the totals survive capture restarts, so once a frame went out
// they stay quiet for the rest of the session.
void Session::run_watchdogs(const pump::PumpStats& totals, runtime::Clock::time_point now) {
  if (!video) return;
  const double elapsed = runtime::elapsed_secs(video->started_at, now);
  std::optional<proto::HostMsg::Error> fault;
  if (totals.captured_frames == 0 && elapsed >= kWatchdogSecs) {
    std::optional<std::string> text = video->last_error;
    if (!text && video->capture) text = video->capture->error();
    fault = proto::HostMsg::Error{"capture_failed", text.value_or("no frames from screen capture")};
  } else if (totals.captured_frames > 0 && totals.encoded_frames == 0 &&
             elapsed >= kWatchdogSecs) {
    fault = proto::HostMsg::Error{"encode_failed",
                                  fmt::format("encoder {} produced no frames", totals.encoder)};
  }
  if (fault && fault->code != ticks.reported) {
    log::warn(kLogTarget, "sesja {}: {}: {}", id(), fault->code, fault->msg);
    send_msg({*fault});
    if (fault->code == "capture_failed") note(note::CaptureError{id(), fault->msg});
    ticks.reported = fault->code;
  }
  if (totals.encoded_frames > 0) ticks.reported.reset();
}

runtime::Task<void> Session::apply_wallpaper(bool wish, bool automatic) {
  if (wish == wallpaper_hidden || (wish && wallpaper_failed)) co_return;
  std::expected<void, std::string> done;
  auto picture = shared->services.desktop_picture;
  if (wish) {
    auto work = [picture]() -> std::expected<void, std::string> {
      if (!picture) return {};
      return picture->acquire();
    };
    auto blocking = runtime::run_blocking(*engine->pool, std::move(work));
    done = co_await std::move(blocking);
  } else {
    auto work = [picture] {
      if (picture) picture->release();
    };
    auto blocking = runtime::run_blocking(*engine->pool, std::move(work));
    done = co_await std::move(blocking);
  }
  if (!done) {
    log::warn(kLogTarget, "sesja {}: ukrycie tapety: {}", id(), done.error());
    wallpaper_failed = true;
    co_return;
  }
  wallpaper_hidden = wish;
  log::info(kLogTarget, "sesja {}: tapeta {}", id(), wish ? "ukryta" : "przywrocona");
  send_msg({proto::HostMsg::Wallpaper{wish, automatic}});
  note(note::Wallpaper{id(), wish});
}

runtime::Task<void> Session::set_wallpaper(std::optional<bool> forced) {
  wallpaper_policy.set_forced(forced);
  wallpaper_policy.reset_timers();
  wallpaper_failed = false;
  const bool hide = wallpaper_policy.update(clock().now(), controller->mode(), estimate.rate);
  co_await apply_wallpaper(hide, !forced.has_value());
}

}  // namespace vxr::core::session
