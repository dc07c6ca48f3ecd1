// The host controller: one long-lived task that owns every piece of host
// state (viewer sessions, unattended access, reconnect grants, remembered
// computers, invitations) and the public surface through which the
// application drives it.
//
// Ownership and threads: `start_host` starts the host task on a strand of the
// given executor and returns a HostHandle at once. The task owns all its state
// and has no lock; everything else talks to it through unbounded queues:
// commands in (HostHandle, from any thread), HostEvent items out (the sender
// passed to `start_host`). Every send is fire-and-forget; a command sent after
// the host ended is dropped without a word. When every copy of the handle has
// gone, the host shuts down as on HostCmd Shutdown.
#pragma once

#include "host/commands.h"
#include "platform/platform.h"
#include "proto/shared_with_pages.h"
#include "runtime/asio.h"
#include "runtime/clock.h"
#include "runtime/oneshot.h"
#include "runtime/queue.h"
#include "runtime/stop.h"
#include "runtime/task.h"
#include "session/commands.h"
#include "session/host_services.h"
#include "signal/signal.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vxr::core::host {

// What the application passes to `start_host`.
struct HostConfig {
  std::string signal_url;
  std::optional<std::string> device_id;  // absent before the first registration
  std::string device_key;
  std::string name;
  // A plain password hashed at start; the application always passes none.
  std::optional<std::string> unattended_password;
  std::optional<std::string> unattended_password_hash;  // the stored PHC string
  bool force_relay = false;
};

// Starts the signalling task (production: signal::spawn). The host sets the
// stop cell at shutdown and awaits the returned Join.
using SignalSpawner = std::function<runtime::Join(
    runtime::Executor, signal::SignalConfig, runtime::Receiver<proto::SignalOut>,
    runtime::Sender<signal::SignalEvent>, runtime::StopCellPtr)>;

// The time of the last remote input injected by any session of the hosts it
// is handed to; the application keeps one for the whole process and asks it
// before it lets a decision give a viewer more access. Any thread.
class RemoteInputStamp final : public session::InputReport {
 public:
  void injected(uint64_t unix_ms) override { last_ms_.store(unix_ms); }
  // Wall-clock milliseconds since 1970 of the last one; 0 before the first.
  uint64_t last_ms() const { return last_ms_.load(); }
  // Whether one was injected within the last `ms` milliseconds (equal
  // counts as within), by the system's wall clock.
  bool within(uint64_t ms) const;

 private:
  std::atomic<uint64_t> last_ms_{0};
};

// The desktop picture of this computer (wallpaper/: GNOME's settings on the
// application's main thread) and its diagnostics report (diag/), as the host
// hands them to its sessions.
std::shared_ptr<session::DesktopPicture> system_desktop_picture();
std::shared_ptr<session::Diagnostics> system_diagnostics();

// Why a desktop session cannot be hosted, from its XDG_SESSION_TYPE and
// WAYLAND_DISPLAY (either may be null): "wayland" for a Wayland session,
// where the X11 layer reaches only the windows under XWayland, so a viewer
// would see and control part of the desktop or nothing, and nobody would be
// told. None otherwise.
std::optional<std::string> unsupported_desktop(const char* session_type,
                                               const char* wayland_display);
// The same for this process's environment.
std::optional<std::string> this_desktop_unsupported();

// Makes the session spawner where that can fail (production: the WebRTC
// stack could not be created); the failure's text.
using SpawnerFactory = std::function<std::expected<session::Spawner, std::string>()>;

// The parts of a host that production and tests choose differently.
struct HostHooks {
  // Every deadline, the tick and the update hand-over run on this clock.
  std::shared_ptr<const runtime::Clock> clock = runtime::system_clock();
  // Creates the one platform object of this host (the application's X11
  // platform with its clipboard back end).
  std::function<platform::PlatformPtr()> make_platform;
  // What the sessions hide and report; none: the system's (above).
  std::shared_ptr<session::DesktopPicture> desktop_picture;
  std::shared_ptr<session::Diagnostics> diagnostics;
  // Where the sessions stamp each remote input they inject.
  std::shared_ptr<RemoteInputStamp> remote_input = std::make_shared<RemoteInputStamp>();
  // Starts one session (production: session::spawn).
  session::Spawner spawn_session;
  // Used while `spawn_session` is empty: tried at start and again at each
  // incoming request until it gives a spawner. Until then every viewer is
  // refused at once and the application hears PermissionMissing "webrtc".
  SpawnerFactory make_spawner;
  // Why this desktop cannot be hosted, asked once at start; while it says
  // so, every viewer is refused at once and the application hears
  // PermissionMissing with that reason.
  std::function<std::optional<std::string>()> check_desktop = this_desktop_unsupported;
  // None: signal::spawn, timed on `clock`.
  SignalSpawner spawn_signal;
};

// The cloneable sending end of the host's command queue.
// Set once, when a host task has ended: its sessions' own end awaited
// (within kSessionEndLimit), its signalling stopped, its event queue closed.
// Any thread.
class HostEnded {
 public:
  bool ended() const;
  // Runs `f` once the host has ended: at once on this thread when it has,
  // else on the thread that ends it (keep `f` short: post from it).
  void on_ended(std::function<void()> f);
  void set();

 private:
  mutable std::mutex mutex_;
  bool ended_ = false;
  std::vector<std::function<void()>> waiting_;
};

class HostHandle {
 public:
  HostHandle() = default;
  // Without `ended` (a handle made by hand) the host counts as ended.
  explicit HostHandle(runtime::Sender<HostCmd> tx, std::shared_ptr<HostEnded> ended = nullptr)
      : tx_(std::move(tx)), ended_(std::move(ended)) {}

  void accept(std::string_view session, const proto::Perm& perm) const;
  void reject(std::string_view session) const;
  void end(std::string_view session) const;
  void set_permissions(std::string_view session, const proto::Perm& perm) const;
  void send_chat(std::string_view session, std::string_view text) const;
  void set_unattended_password_hash(std::optional<std::string> phc) const;
  // Completes about 500 ms after the host handled the hand-over; reads as
  // "no answer" at once when the host has ended. Bound the wait.
  runtime::ReplyWait<Done> prepare_update(std::string path) const;
  void restore_after_update(std::string path) const;
  void cancel_transfer(std::string_view session, uint32_t transfer) const;
  void answer_file_request(std::string_view session, uint32_t transfer, bool allow) const;
  void disable_input_guard(std::string_view session) const;

  // Any command unchanged (SetAllowOwnDevices, Shutdown, ...).
  void send(HostCmd cmd) const;

  bool ended() const { return !ended_ || ended_->ended(); }
  // HostEnded::on_ended of this host.
  void on_ended(std::function<void()> f) const;

 private:
  runtime::Sender<HostCmd> tx_;
  std::shared_ptr<HostEnded> ended_;
};

// How long the host's shutdown waits for its sessions' own end (their video
// stopped, the desktop picture and display mode given back); a session still
// running then is left behind with a warning. The application's exit waits
// for the host within the same bound.
inline constexpr std::chrono::seconds kSessionEndLimit{5};

// The one STUN server every session gets.
using proto::kStunUrl;

// Starts a host and returns its handle at once; never fails. The host task
// is detached; it ends after Shutdown (or the last handle dropped) once its
// sessions have finished their own end (at most kSessionEndLimit) and the
// signalling task has stopped.
HostHandle start_host(runtime::Executor ex, HostConfig config, runtime::Sender<HostEvent> events,
                      HostHooks hooks);

// The same from explicit values: whether a remote input was injected at most
// `ms` milliseconds before `now_ms` (wall clock, ms since 1970), given the
// stamp `last_ms` of the last one (0: none yet). A clock before 1970 (`now_ms` < 0) answers true; a
// stamp in the future counts as just now.
bool remote_input_within(uint64_t ms, uint64_t last_ms, int64_t now_ms);

// Wall-clock whole seconds since 1970 of `clock`; 0 before 1970.
uint64_t now_secs(const runtime::Clock& clock);

// Only ASCII letters, digits, ".", "+" and "-" (an empty text passes).
bool valid_version(std::string_view version);

}  // namespace vxr::core::host
