// The state of one running session as its task holds it, shared by the parts
// of the session module that act on it: the loop and the end (engine.cpp),
// the commands (execute.cpp), the once-a-second tick (tick.cpp) and the
// display commands (display_cmds.cpp). Internal to the session module.
//
// Thread contract: a Session belongs to its session task; every member
// function runs on that task, on the session's strand. The tasks it starts
// run on the same strand and share `shared` without locks; the pump's
// encoder thread is reached only through the pump's control block.
#pragma once

#include "video/bwe.h"
#include "clip/clipsession/clipsession.h"
#include "log/log.h"
#include "proto/host_msg.h"
#include "video/pump.h"
#include "video/quality.h"
#include "runtime/clock.h"
#include "runtime/task.h"
#include "runtime/waker.h"
#include "session/engine.h"
#include "session/handler.h"
#include "session/shared.h"
#include "session/stats.h"
#include "session/summary.h"
#include "webrtc/webrtc.h"
#include "webrtc/codec.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace vxr::core::session {

// What the tick carries from one second to the next.
struct TickState {
  StatsSnapshot previous;
  runtime::Clock::time_point previous_at{};
  uint64_t count = 0;
  std::optional<std::string> host_state;  // none: normal
  std::optional<runtime::Clock::time_point> last_wake;
  std::optional<std::string> reported;  // the watchdog code last reported
  FeedbackState feedback;                // the previous report's counts, for the estimator
};

// A display whose mode this session changed, with its size before the change.
// The session holds the display in the process-wide mode register while set.
struct ModeRecord {
  uint32_t display = 0;
  uint32_t width = 0;
  uint32_t height = 0;
};

struct Session {
  Session(std::shared_ptr<const Engine> engine_, runtime::Executor strand_, SessionParams params_,
          SharedPtr shared_, CmdSender self_, clipsession::ClipStatePtr clip_)
      : engine(std::move(engine_)),
        strand(std::move(strand_)),
        params(std::move(params_)),
        shared(std::move(shared_)),
        self(std::move(self_)),
        clip(std::move(clip_)) {}

  std::shared_ptr<const Engine> engine;
  runtime::Executor strand;  // every task of the session runs here
  SessionParams params;
  SharedPtr shared;
  CmdSender self;
  clipsession::ClipStatePtr clip;
  std::shared_ptr<webrtc::PeerTransport> peer;
  std::shared_ptr<Handler> handler;
  webrtc::H264Choice codec;
  uint32_t ssrc = 0;
  uint32_t bound_w = encoder::kSoftwareBounds.width, bound_h = encoder::kSoftwareBounds.height;
  std::optional<quality::Controller> controller;
  std::optional<bwe::RateEstimator> estimator;
  quality::LinkEstimate estimate{};
  std::shared_ptr<pump::PumpCtl> ctl;
  std::optional<pump::VideoPump> video;
  // The first pump's encoder, made while the peer connection is set up.
  std::shared_ptr<pump::PreparedEncoder> prepared;
  // The first pump's capture of the main display, readied (no picture taken)
  // while the viewer is being admitted.
  std::shared_ptr<pump::PreparedCapture> prepared_capture;
  std::optional<summary::SessionLog> log;
  std::shared_ptr<webrtc::DataChannel> control;
  std::shared_ptr<webrtc::DataChannel> clip_bin;
  // The task putting the viewer's texts on the pasteboard, from "control" on.
  std::optional<runtime::Join> text_puts;
  // Hurries the silence watch (from "control" on) to the session's end.
  runtime::WakerPtr silence_wake;
  bool authorized = false;
  bool recording = false;
  bool watching_clipboard = false;
  // Desktop picture: held hidden in the process-wide register by this session;
  // a failed hide blocks further hiding until the viewer asks again.
  bool wallpaper_hidden = false;
  bool wallpaper_failed = false;
  quality::WallpaperPolicy wallpaper_policy;
  std::optional<ModeRecord> mode_changed;
  TickState ticks;
  // From the first authorisation on the tick runs, also when the video
  // could not be started.
  bool ticking = false;
  // Set while a statistics request is out, also one the tick stopped
  // waiting for: no second request joins a hung one.
  std::shared_ptr<bool> stats_busy = std::make_shared<bool>(false);
  bool ended = false;
  // Set by a quality request: the next tick is due at once.
  bool reset_tick = false;

  const std::string& id() const { return shared->session; }
  const runtime::Clock& clock() const { return *engine->clock; }

  // Drops the message when the control channel is not open; a failed send is
  // only worth a debug line.
  void send_msg(proto::HostMsg msg);
  void send_text(const std::string& text);
  // A "signal" holding an ICE candidate; anything else is ignored.
  void add_candidate(const json::Value& signal);
  void note(SessionNote n) { shared->note_tx.send(std::move(n)); }

  void on_channel(std::shared_ptr<webrtc::DataChannel> channel);
  runtime::Task<void> end();

  // ---- execute.cpp ----
  runtime::Task<void> execute(SessionCmd cmd);
  runtime::Task<void> authorize(proto::Perm perm);
  // Authorisation's parts: the pump (re)started on `display` with its
  // capture; the host clipboard's current state taken as seen.
  // size: the display's, when the caller has just read the screen list.
  // Gives the pump's error when it could not start, for the viewer.
  std::optional<std::string> start_video(int32_t display,
                                         std::optional<std::pair<uint32_t, uint32_t>> size = std::nullopt);
  runtime::Task<void> read_clipboard(uint64_t text_generation);
  // Starts making the encoder for the frames a capture of a `w`×`h` screen
  // gives at `plan`.
  void prepare_encoder(const quality::Plan& plan, uint32_t w, uint32_t h);
  runtime::Task<void> set_perm(proto::Perm perm);
  void set_recording(bool wish);
  void start_diag();

  // ---- tick.cpp ----
  runtime::Task<void> tick();
  // The tick's steps: the link estimate from the viewer's receiver report;
  // the plan from the pump's totals and the source size (the capture
  // restarted when either changed); "stats" to the viewer and the summary;
  // the host screen's state; the capture and encoder watchdogs.
  void update_estimate(const webrtc::StatsReport& report, runtime::Clock::time_point now);
  quality::Plan adapt_plan(const pump::PumpStats& totals, const StatsSnapshot& current, double dt,
                           runtime::Clock::time_point now);
  void report_stats(const webrtc::StatsReport& report, const StatsSnapshot& current, double dt,
                    const quality::Plan& plan);
  void watch_host_screen(const quality::Plan& plan, runtime::Clock::time_point now);
  void run_watchdogs(const pump::PumpStats& totals, runtime::Clock::time_point now);
  // Hides (wish true) or shows the desktop picture; `automatic` marks a change
  // the policy decided rather than the viewer.
  runtime::Task<void> apply_wallpaper(bool wish, bool automatic);
  runtime::Task<void> set_wallpaper(std::optional<bool> forced);

  // ---- display_cmds.cpp ----
  void select_display(int32_t index);
  runtime::Task<void> resize(uint32_t w, uint32_t h, bool restore);
  // A new size of the selected display: controller, plan and pump settings,
  // then the capture restarted on the selected display at the plan's width.
  void new_source_size(uint32_t w, uint32_t h);
  // Restarts the pump's capture (when there is a pump); a failure is noted
  // to the host task as a capture error when `report` is set.
  void restart_capture(bool report);
  // Gives back the mode of the display recorded as changed, if any.
  void release_mode();
};

}  // namespace vxr::core::session
