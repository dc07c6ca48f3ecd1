// Carrying out the commands of a running session: authorisation with the
// start of the video, permission changes, recording, diagnostics and the
// rest of the command table.
#include "session/state.h"

#include "log/debug_text.h"
#include "runtime/pool.h"
#include "runtime/task.h"
#include "session/channel.h"
#include "session/displays.h"
#include "session/input.h"
#include "session/watch_clipboard.h"
#include "session/within.h"

#include <chrono>
#include <exception>
#include <utility>

namespace vxr::core::session {

using namespace std::chrono_literals;

namespace {

// ---- the video track as the pump sees it ---------------------------------------------

class TrackAdapter final : public pump::TrackSink {
 public:
  explicit TrackAdapter(std::shared_ptr<webrtc::PeerTransport> peer) : peer_(std::move(peer)) {}
  std::expected<void, std::string> write_sample(const webrtc::AccessUnit& unit) override {
    if (!peer_->video().push(unit)) return std::unexpected("polaczenie zamkniete");
    return {};
  }

 private:
  std::shared_ptr<webrtc::PeerTransport> peer_;
};

// Marks what the host clipboard holds now as seen; the task holds the
// clipboard state, since the wait for it is bounded.
runtime::Task<bool> mark_clipboard_seen(clipsession::ClipStatePtr clip) {
  auto marking = clip->init_last();
  co_await std::move(marking);
  co_return true;
}

encoder::Profile pump_profile(webrtc::Profile p) {
  switch (p) {
    case webrtc::Profile::Main:
      return encoder::Profile::Main;
    case webrtc::Profile::High:
      return encoder::Profile::High;
    default:
      return encoder::Profile::ConstrainedBaseline;
  }
}

}  // namespace

runtime::Task<void> Session::authorize(proto::Perm perm) {
  auto& platform = *shared->platform;
  const uint64_t text_generation = shared->text_generation;
  shared->perm->perm = perm;
  if (!authorized) {
    authorized = true;
    log->event("authorized", json::Value{{"perm", perm.to_value()}});
  }
  const int32_t display = shared->display;
  auto confirm = std::exchange(shared->pake_confirm, std::nullopt);
  auto screens = platform.screens();
  std::optional<std::pair<uint32_t, uint32_t>> size;
  if (display >= 0 && static_cast<size_t>(display) < screens.size()) {
    size.emplace(screens[display].w, screens[display].h);
  }
  send_msg({proto::HostMsg::AuthOk{perm, std::move(screens),
                                   static_cast<uint32_t>(std::max(display, 0)),
                                   std::move(confirm)}});
  auto video_error = start_video(display, size);
  // The mode list only tells the viewer whether it may resize: asked for
  // once the capture runs, since its round trips to a busy X server would
  // hold the first picture back.
  const bool resize = !platform.display_modes(platform_screen(std::max(display, 0))).empty();
  send_msg({proto::HostMsg::Caps::for_host(resize)});
  if (video_error) send_msg({proto::HostMsg::Error{"encode_failed", std::move(*video_error)}});
  // The clipboard after the video: its reads go through the desktop's
  // clipboard thread, which is busy at this moment (the host's windows
  // learn of the session), and the first picture does not wait for them.
  auto reading = read_clipboard(text_generation);
  co_await std::move(reading);
  if (control && !watching_clipboard) {
    watching_clipboard = true;
    runtime::spawn(strand, watch_clipboard(std::make_shared<WebrtcDataChannel>(control), shared),
                   "session-clipboard");
  }
  // The first tick of a new pump is due at once; the seconds without video
  // are not caught up.
  ticking = true;
  reset_tick = true;
  co_return;
}

std::optional<std::string> Session::start_video(int32_t display,
                                               std::optional<std::pair<uint32_t, uint32_t>> size) {
  // A running pump is replaced.
  auto [w, h] = size ? *size : screen_size(*shared->platform, display);
  controller->set_native(w, h, bound_w, bound_h);
  auto plan = controller->plan(clock().now(), estimate);
  if (video) {
    // Stopping a pump stops its control block too; the new pump gets a fresh one.
    video.reset();
    ctl = pump::PumpCtl::create(plan.width);
    handler->set_pump(ctl);
  }
  ctl->set_plan(plan);
  auto options = engine->pump;
  options.prepared = std::exchange(prepared, nullptr);
  options.prepared_capture = std::exchange(prepared_capture, nullptr);
  auto started_pump = engine->start_pump(shared->platform, ctl, std::make_shared<TrackAdapter>(peer),
                                        pump_profile(codec.profile), engine->executor, std::move(options));
  if (started_pump) {
    video.emplace(std::move(*started_pump));
    video->screen = platform_screen(display);
    video->width = plan.width;
    if (auto started = video->start_capture(); !started) {
      note(note::CaptureError{id(), started.error()});
    }
    return std::nullopt;
  }
  // The session goes on without video; the caller tells the viewer why its
  // picture stays dark, as the encoder watchdog would.
  log::error(kLogTarget, "sesja {}: {}", id(), started_pump.error());
  note(note::CaptureError{id(), started_pump.error()});
  ticks.reported = "encode_failed";
  return started_pump.error();
}

runtime::Task<void> Session::read_clipboard(uint64_t text_generation) {
  // The host's clipboard text as it is now, read on the pool. A "clip" of
  // the viewer's may have passed the gate since the authorisation began: its
  // text is then the last one (the read would overwrite it, and the watcher
  // send it back). Every watcher read begun before is stale either way. A
  // clipboard that does not answer in time is given up.
  const auto clipboard_deadline = clock().now() + kClipboardLimit;
  auto read = [p = shared->platform->clipboard()] { return p->clipboard_text(); };
  auto reading = within(strand, clock(), clipboard_deadline,
                        runtime::run_blocking(*engine->pool, std::move(read)));
  auto text = co_await std::move(reading);
  if (text && *text && shared->text_read_current(text_generation)) {
    shared->last_text = std::move(**text);
  }
  ++shared->text_generation;
  // Its file list and picture likewise.
  auto marking = within(strand, clock(), clipboard_deadline, mark_clipboard_seen(clip));
  const bool marked = (co_await std::move(marking)).has_value();
  if (!text || !marked) {
    log::warn(kLogTarget, "sesja {}: schowek hosta nie odpowiada w ciagu {} s - autoryzacja bez niego",
              id(), kClipboardLimit.count());
  }
}

void Session::prepare_encoder(const quality::Plan& plan, uint32_t w, uint32_t h) {
  const auto [frame_w, frame_h] = platform::capture_size(w, h, plan.width);
  prepared = pump::PreparedEncoder::start(
      *engine->pool, engine->pump.encoders,
      {frame_w, frame_h, plan.bitrate, plan.fps, pump_profile(codec.profile)});
}

runtime::Task<void> Session::set_perm(proto::Perm perm) {
  if (!shared->perm->perm) co_return;
  shared->perm->perm = perm;
  send_msg({proto::HostMsg::Perm{perm}});
  log->event("perm", json::Value{{"perm", perm.to_value()}});
  // The clipboard state cancels what the new set withdraws, once.
  auto revoking = clip->revoke(perm);
  co_await std::move(revoking);
  if (recording && !perm.recording) {
    recording = false;
    send_msg({proto::HostMsg::Recording{false, false, "revoked"}});
    note(note::Recording{id(), shared->peer, false});
  }
}

void Session::set_recording(bool wish) {
  bool granted = !wish;
  if (!granted) {
    auto perm = shared->perm_copy();
    granted = perm && perm->recording;
  }
  if (!granted) {
    log::info(kLogTarget, "sesja {}: nagrywanie - odmowa (brak uprawnienia)", id());
    send_msg({proto::HostMsg::Recording{false, false, "denied"}});
    return;
  }
  log->event("recording", json::Value{{"on", wish}});
  send_msg({proto::HostMsg::Recording{wish, true, std::nullopt}});
  if (wish != recording) {
    recording = wish;
    log::info(kLogTarget, "sesja {}: nagrywanie {}", id(), wish ? "start" : "stop");
    note(note::Recording{id(), shared->peer, wish});
  }
}

// Runs the host's diagnostics report on the pool and sends the report on the
// control channel, when there is one; always clears the running mark.
namespace {

runtime::Task<void> diag_task(std::shared_ptr<const Engine> engine, SharedPtr shared,
                              std::shared_ptr<webrtc::DataChannel> channel) {
  auto diagnostics = shared->services.diagnostics;
  auto work = [diagnostics] {
    return diagnostics ? diagnostics->report() : nlohmann::json::object();
  };
  auto blocking = runtime::run_blocking(*engine->pool, std::move(work));
  auto diagnosed = co_await std::move(blocking);
  json::Value report = diagnosed ? std::move(*diagnosed) : json::Value(nullptr);
  if (channel) {
    auto text = proto::HostMsg{proto::HostMsg::DiagReport{std::move(report)}}.to_json();
    std::expected<void, webrtc::SendError> sent =
        text.size() > proto::kMaxChannelMessage ? std::unexpected(webrtc::SendError::TooLarge)
                                         : channel->send_text(text);
    if (!sent) {
      log::debug(kLogTarget, "control: wysylanie: {}", webrtc::send_error_text(sent.error()));
    }
  }
  shared->diag_running = false;
}

}  // namespace

void Session::start_diag() {
  if (std::exchange(shared->diag_running, true)) return;
  runtime::spawn(strand, diag_task(engine, shared, control), "session-diag");
}

runtime::Task<void> Session::execute(SessionCmd cmd) {
  using Done = runtime::Task<void>;
  // Named, not a temporary: the coroutines below run on their closures.
  auto act = Overloaded{
      [this](cmd::Signal& c) -> Done {
        add_candidate(c.data);
        co_return;
      },
      [this](cmd::NeedsApproval& c) -> Done {
        send_msg({proto::HostMsg::Waiting{c.reason}});
        co_return;
      },
      [this](cmd::Authorized& c) -> Done { co_await authorize(c.perm); },
      [this](cmd::PakeOffer& c) -> Done {
        send_text(c.offer.dump());
        co_return;
      },
      [this](cmd::InputBlocked& c) -> Done {
        send_msg({proto::HostMsg::InputBlocked{c.reason}});
        co_return;
      },
      [this](cmd::Event& c) -> Done {
        log->event(c.name, c.value);
        co_return;
      },
      [this](cmd::SessionLimit& c) -> Done {
        send_msg({proto::HostMsg::SessionLimit{c.left_secs}});
        co_return;
      },
      [this](cmd::PakeConfirm& c) -> Done {
        shared->pake_confirm = c.confirm;
        co_return;
      },
      [this](cmd::Denied& c) -> Done {
        send_msg({proto::HostMsg::AuthDenied{c.reason}});
        co_await runtime::sleep_for(clock(), kEndPause);
        ended = true;
      },
      [this](cmd::SetPerm& c) -> Done { co_await set_perm(c.perm); },
      [this](cmd::Chat& c) -> Done {
        send_msg({proto::HostMsg::Chat{c.text}});
        co_return;
      },
      [this](cmd::Displays&) -> Done {
        send_msg(displays_msg(*shared->platform, shared->display));
        co_return;
      },
      [this](cmd::Diag&) -> Done {
        start_diag();
        co_return;
      },
      [this](cmd::Quality& c) -> Done {
        log::info(kLogTarget, "sesja {}: tryb jakosci {}", id(), quality::to_text(c.request));
        controller->set_request(c.request);
        reset_tick = true;
        co_return;
      },
      [this](cmd::Updating&) -> Done {
        send_msg({proto::HostMsg::Updating{}});
        co_await runtime::sleep_for(clock(), kEndPause);
        ended = true;
      },
      [this](cmd::Recording& c) -> Done {
        set_recording(c.on);
        co_return;
      },
      [this](cmd::FilesOffer& c) -> Done {
        runtime::spawn(strand, clipsession::ClipState::accept_offer(clip, c.id, std::move(c.files)),
                       "session-files-in");
        co_return;
      },
      [this](cmd::FilesGet& c) -> Done {
        runtime::spawn(strand, clipsession::ClipState::answer_get(clip, c.id), "session-files-out");
        co_return;
      },
      [this](cmd::FilesCancel& c) -> Done {
        auto cancelling = clip->cancel(c.id, std::nullopt);
        co_await std::move(cancelling);
      },
      [this](cmd::CancelTransfer& c) -> Done {
        auto cancelling = clip->cancel(c.id, std::string("cancelled_by_host"));
        co_await std::move(cancelling);
      },
      [this](cmd::AnswerFileRequest& c) -> Done {
        clip->approve(c.id, c.allow);
        co_return;
      },
      [this](cmd::OwnDeviceFiles& c) -> Done {
        clip->set_auto_approve(c.allow);
        co_return;
      },
      [this](cmd::RefuseOffer& c) -> Done {
        send_msg({proto::HostMsg::FilesCancel{c.id, c.reason}});
        co_return;
      },
      [this](cmd::DisableInputGuard&) -> Done {
        log::warn(kLogTarget, "sesja {}: ochrona okien Vexlin wylaczona przez uzytkownika hosta",
                  id());
        shared->input.guard.disable();
        co_return;
      },
      [this](cmd::SelectDisplay& c) -> Done {
        select_display(c.index);
        co_return;
      },
      [this](cmd::Resize& c) -> Done { co_await resize(c.w, c.h, c.restore); },
      [this](cmd::Wallpaper& c) -> Done { co_await set_wallpaper(c.hide); },
      [this](cmd::Close&) -> Done {
        ended = true;
        co_return;
      },
  };
  auto task = std::visit(act, cmd);
  co_await std::move(task);
}

}  // namespace vxr::core::session
