#include "platform/x11/platform_x11.h"

#include "runtime/process_info.h"
#include "log/log.h"
#include "platform/x11/capture.h"
#include "platform/x11/checked_clipboard.h"
#include "platform/x11/desktop.h"
#include "platform/x11/input_model.h"
#include "platform/x11/key_repeat.h"
#include "platform/x11/modes.h"
#include "platform/x11/screens.h"
#include "platform/x11/session_lock.h"

#include <unistd.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <set>

#include "platform/x11/xlib.h"

namespace vxr::core::platform_x11 {
namespace {

namespace cp = platform;
constexpr std::string_view kTarget = "vxr_core::platform_x11";
constexpr unsigned kKeycodeOffset = 8;  // X keycode = evdev code + 8
constexpr const char* kModeRecordFile = "display_modes.json";
constexpr const char* kRepeatRecordFile = "key_repeat.json";

std::filesystem::path record_path(const char* file) {
  auto dir = core::data_dir();
  return dir ? *dir / file : std::filesystem::path{};
}

class X11Platform final : public cp::Platform {
 public:
  X11Platform(std::unique_ptr<x11::Connection> conn, std::string display, Options options)
      : conn_(std::move(conn)),
        display_(std::move(display)),
        clipboard_(checked_clipboard(std::move(options.clipboard))),
        record_(record_path(kModeRecordFile)),
        repeat_(record_path(kRepeatRecordFile)) {}

  ~X11Platform() override {
    // Display switches here are server-wide and outlive the process, so what
    // the sessions did not give back is given back as the platform goes.
    std::lock_guard modes(modes_mutex_);
    std::lock_guard x(x_mutex_);
    for (auto it = originals_.begin(); it != originals_.end();) {
      it = restore_original(it->second) ? originals_.erase(it) : std::next(it);
    }
    record_.save(originals_);
    if (!conn_->dead()) {
      release_held(conn_->get());
      repeat_.release(conn_->get());
    }
  }

  // Puts back the modes and key repeats an earlier run recorded and did not
  // restore.
  void repair() {
    {
      std::lock_guard x(x_mutex_);
      if (!conn_->dead()) repeat_.repair(conn_->get());
    }
    repair_modes();
  }

  void begin_input() override {
    std::lock_guard x(x_mutex_);
    ++inputs_;
  }

  void end_input() override {
    std::lock_guard x(x_mutex_);
    if (inputs_ > 0 && --inputs_ == 0 && !conn_->dead()) repeat_.release(conn_->get());
  }

  void repair_modes() {
    std::lock_guard modes(modes_mutex_);
    std::lock_guard x(x_mutex_);
    for (const auto& o : record_.load()) {
      if (restore_original(o)) {
        log::info(kTarget, "ekran {}: przywrocony tryb {}x{} z poprzedniego uruchomienia", o.output,
                  o.width, o.height);
      }
    }
    record_.save(originals_);
  }

  std::vector<cp::Screen> screens() override {
    std::lock_guard x(x_mutex_);
    if (conn_->dead()) return {};
    auto list = screens_of(monitors(conn_->get()));
    if (conn_->dead()) return {};  // lost during the query: the answer is made up
    return list;
  }

  std::expected<cp::CaptureHandle, std::string> start_capture(uint32_t screen, uint32_t fps,
                                                              uint32_t max_width,
                                                              cp::FrameSink sink) override {
    return platform_x11::start_capture(display_, screen, fps, max_width, std::move(sink));
  }

  cp::PreparedCaptureRef prepare_capture(uint32_t screen) override {
    auto prepared = platform_x11::prepare_capture(display_, screen);
    // A failure shows again, and is reported, when the capture starts.
    return prepared ? std::move(*prepared) : nullptr;
  }

  std::expected<cp::CaptureHandle, std::string> start_prepared_capture(uint32_t screen, uint32_t fps,
                                                                       uint32_t max_width, cp::FrameSink sink,
                                                                       cp::PreparedCaptureRef prepared) override {
    return platform_x11::start_capture(display_, screen, fps, max_width, std::move(sink), std::move(prepared));
  }

  // One X lock for the whole event: the display's bounds and a move's point
  // are found once, the own-window check and the injection see the same
  // server state, and the shared pointer and wheel state change with them.
  cp::InjectResult inject(uint32_t screen, const cp::InputEvent& event,
                          cp::InjectCheck check) override {
    std::lock_guard x(x_mutex_);
    if (conn_->dead()) {
      warn_dead();
      return {cp::InjectOutcome::kDropped, {}};
    }
    Display* d = conn_->get();
    const auto mon = monitor_at(d, screen);
    std::optional<Point> move_to;
    if (const auto* move = std::get_if<cp::MouseMove>(&event); move && mon) {
      move_to = move_target(mon->bounds, move->x, move->y);
    }
    if (check == cp::InjectCheck::kTarget && own_window_hit(d, event, move_to)) {
      return {cp::InjectOutcome::kOwnWindow, cp::to_text(event)};
    }
    if (!mon) return {cp::InjectOutcome::kDropped, {}};
    const bool sent = std::visit(
        [&](const auto& e) { return inject_one(d, mon->bounds, move_to, e); }, event);
    return {sent ? cp::InjectOutcome::kInjected : cp::InjectOutcome::kDropped, {}};
  }

  std::shared_ptr<cp::Clipboard> clipboard() override { return clipboard_; }

  std::vector<std::string> missing_permissions() override { return {}; }
  std::optional<cp::Screen> combined_screen() override { return std::nullopt; }

  std::vector<cp::DisplayMode> display_modes(uint32_t screen) override {
    std::lock_guard x(x_mutex_);
    if (conn_->dead()) return {};
    auto mon = monitor_at(conn_->get(), screen);
    if (!mon || !owns_crtc(conn_->get(), *mon)) return {};
    return distinct_sizes(output_modes(conn_->get(), *mon));
  }

  std::expected<void, std::string> set_display_mode(uint32_t screen, uint32_t width,
                                                    uint32_t height) override {
    std::lock_guard modes(modes_mutex_);
    std::lock_guard x(x_mutex_);
    if (conn_->dead()) return std::unexpected("X connection lost");
    Display* d = conn_->get();
    auto mon = monitor_at(d, screen);
    if (!mon || !owns_crtc(d, *mon)) return std::unexpected("brak takiego trybu");
    const auto current = current_mode(d, *mon);
    auto mode = choose_mode(output_modes(d, *mon), width, height, current ? current->refresh : 0);
    if (!mode || !current) return std::unexpected("brak takiego trybu");
    // Recorded before the switch, so a crash in between is repaired too.
    const bool first = originals_.emplace(mon->output_name, *current).second;
    if (first) record_.save(originals_);
    if (auto r = apply_mode(d, *mon, *mode); !r) {
      if (first) {
        originals_.erase(mon->output_name);
        record_.save(originals_);
      }
      return r;
    }
    log::info(kTarget, "ekran {}: tryb {}x{}", screen, width, height);
    return {};
  }

  void restore_display_mode(uint32_t screen) override {
    {
      std::lock_guard modes(modes_mutex_);
      std::lock_guard x(x_mutex_);
      if (conn_->dead()) return;
      auto mon = monitor_at(conn_->get(), screen);
      if (!mon) return;
      auto it = originals_.find(mon->output_name);
      if (it != originals_.end() && restore_original(it->second)) {
        originals_.erase(it);
        record_.save(originals_);
      }
    }
    log::info(kTarget, "ekran {}: przywrocony tryb oryginalny", screen);
  }

  std::optional<std::string> host_state() override {
    if (lock_.locked()) return "locked";
    std::lock_guard x(x_mutex_);
    if (!conn_->dead() && display_off(conn_->get())) return "display_off";
    return std::nullopt;
  }

  void wake_display() override {
    std::lock_guard x(x_mutex_);
    if (!conn_->dead()) wake(conn_->get());
  }

  bool supports_cad() override { return false; }
  std::expected<void, std::string> send_cad() override { return std::unexpected("unsupported"); }

 private:
  // Under the X lock. Moves are checked at the point they go to (none when
  // the display is gone), keys at the focused window, buttons and the wheel
  // where the pointer is now.
  bool own_window_hit(Display* d, const cp::InputEvent& event, std::optional<Point> move_to) {
    std::optional<int64_t> pid;
    if (std::holds_alternative<cp::MouseMove>(event)) {
      if (!move_to) return false;
      pid = window_owner_at(d, int(std::lround(move_to->x)), int(std::lround(move_to->y)));
    } else if (std::holds_alternative<cp::Key>(event)) {
      pid = foreground_pid(d);
    } else {
      const auto at = pointer_position(d);
      if (!at) return false;
      pid = window_owner_at(d, int(at->x), int(at->y));
    }
    return pid && *pid == getpid();
  }

  // Each under the X lock; false when nothing could be sent.
  bool inject_one(Display* d, const Bounds&, std::optional<Point> move_to, const cp::MouseMove&) {
    post_motion(d, input_.move(*move_to).to);
    return true;
  }

  bool inject_one(Display* d, const Bounds& b, std::optional<Point>, const cp::MouseButton& e) {
    const auto p = input_.button(b, e.button, e.down, InputState::Clock::now());
    static constexpr unsigned kXButton[] = {1, 2, 3};
    // X buttons act where the pointer is; the press belongs where the
    // viewer last put it (the display centre before any move).
    post_motion(d, p.at);
    if (p.down) {
      post_button(d, kXButton[p.slot], true);
      repeat_.button_down(kXButton[p.slot], true);
    } else {
      repeat_.button_down(kXButton[p.slot], false);
      post_button(d, kXButton[p.slot], false);
    }
    return true;
  }

  bool inject_one(Display* d, const Bounds&, std::optional<Point>, const cp::Wheel& e) {
    const auto clicks = wheel_.add(e.dx, e.dy);
    if (!clicks.empty()) post_wheel(d, clicks);
    return true;
  }

  bool inject_one(Display* d, const Bounds&, std::optional<Point>, const cp::Key& e) {
    const auto code = evdev_code(e.code);
    if (!code) return false;
    const unsigned keycode = *code + kKeycodeOffset;
    if (e.down && inputs_ > 0) repeat_.hold(d, keycode);
    std::vector<uint16_t> session_held;
    for (unsigned k : repeat_.held_keys()) {
      if (k != keycode) session_held.push_back(static_cast<uint16_t>(k - kKeycodeOffset));
    }
    if (!e.down) repeat_.key_down(keycode, false);
    post_key(d, *code, e.down, modifier_flags(e.mods), session_held);
    if (e.down) repeat_.key_down(keycode, true);
    return true;
  }

  // Under the X lock: what the sessions left down goes up with the platform.
  void release_held(Display* d) {
    std::vector<uint16_t> keys;
    for (unsigned k : repeat_.held_keys()) keys.push_back(static_cast<uint16_t>(k - kKeycodeOffset));
    const std::vector<unsigned> buttons(repeat_.held_buttons().begin(), repeat_.held_buttons().end());
    if (keys.empty() && buttons.empty()) return;
    release_keys(d, keys, buttons);
    for (unsigned k : std::set<unsigned>(repeat_.held_keys())) repeat_.key_down(k, false);
    for (unsigned b : buttons) repeat_.button_down(b, false);
  }

  // Under both mode and X locks.
  bool restore_original(const OriginalMode& o) {
    Display* d = conn_->get();
    auto mon = monitor_by_output(d, o.output);
    if (!mon) {
      log::warn(kTarget, "ekran {}: wyjscie nieaktywne, tryb nie przywrocony", o.output);
      return true;  // nothing left to give back on an output that is off or gone
    }
    const auto modes = output_modes(d, *mon);
    std::optional<ModeInfo> mode;
    for (const auto& m : modes) {
      if (m.id == o.mode && m.width == o.width && m.height == o.height) mode = m;
    }
    if (!mode) mode = choose_mode(modes, o.width, o.height, o.refresh);
    if (!mode) {
      log::warn(kTarget, "ekran {}: brak trybu {}x{}", o.output, o.width, o.height);
      return true;
    }
    if (auto r = apply_mode(d, *mon, *mode); !r) {
      log::warn(kTarget, "ekran {}: przywrocenie trybu: {}", o.output, r.error());
      return false;
    }
    return true;
  }

  void warn_dead() {
    if (!warned_dead_.exchange(true)) log::warn(kTarget, "X connection lost; input dropped");
  }

  std::mutex x_mutex_;  // the shared connection and the input state below
  std::unique_ptr<x11::Connection> conn_;
  const std::string display_;

  InputState input_;
  WheelAccumulator wheel_;

  const std::shared_ptr<cp::Clipboard> clipboard_;

  std::mutex modes_mutex_;  // taken before x_mutex_
  std::map<std::string, OriginalMode> originals_;
  ModeRecord record_;

  // Under the X lock: the sessions between begin_input and end_input, the
  // keys whose repeat they switched off and the keys and buttons they hold.
  uint32_t inputs_ = 0;
  KeyRepeat repeat_;

  SessionLock lock_;
  std::atomic<bool> warned_dead_{false};
};

}  // namespace

std::expected<std::shared_ptr<cp::Platform>, std::string> create(const std::string& display_name,
                                                                 Options options) {
  auto conn = x11::Connection::open(display_name);
  if (!conn) return std::unexpected(conn.error());
  int ev = 0, err = 0, major = 0, minor = 0;
  if (!XTestQueryExtension((*conn)->get(), &ev, &err, &major, &minor)) {
    return std::unexpected("XTest unavailable");
  }
  // Captures open their own connections to the very display this one reached.
  std::string resolved = DisplayString((*conn)->get());
  auto p = std::make_shared<X11Platform>(std::move(*conn), std::move(resolved), std::move(options));
  p->repair();
  return p;
}

}  // namespace vxr::core::platform_x11
