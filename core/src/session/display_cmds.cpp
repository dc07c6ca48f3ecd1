// The viewer's display requests: choosing the display it sees and switching
// that display into a mode that fits its window, and giving a changed mode
// back. A changed display is held in the process-wide mode register, so a
// session letting go never undoes a change another session still relies on.
#include "session/state.h"

#include "video/resize.h"
#include "runtime/pool.h"
#include "session/displays.h"
#include "session/input.h"

#include <chrono>
#include <exception>
#include <utility>

namespace vxr::core::session {

using namespace std::chrono_literals;

namespace {

// How long a display may take to report its new mode, and how often to look.
constexpr auto kModeSettle = 3s;
constexpr auto kModePoll = 100ms;
constexpr auto kModeGrace = 200ms;

using Size = std::pair<uint32_t, uint32_t>;

}  // namespace

// Without a running video there is nothing to restart. A failed start is noted to the host only
// when `report` is set; otherwise it passes silently.
void Session::restart_capture(bool report) {
  if (!video) return;
  if (auto started = video->start_capture(); !started && report) {
    note(note::CaptureError{id(), started.error()});
  }
}

// The plan reaches the control block even while no video runs. For a running one, screen and width
// are set before the capture restarts.
void Session::new_source_size(uint32_t w, uint32_t h) {
  controller->set_native(w, h, bound_w, bound_h);
  const auto plan = controller->plan(clock().now(), estimate);
  ctl->set_plan(plan);
  if (!video) return;
  video->screen = platform_screen(shared->display);
  video->width = plan.width;
  restart_capture(true);
}

// Does nothing without a record, so a second call is harmless.
void Session::release_mode() {
  if (!mode_changed) return;
  shared->platform->release_held_mode(mode_changed->display);
  mode_changed.reset();
}

void Session::select_display(int32_t index) {
  log->event("screen",
             index == kAllDisplays ? json::Value{{"id", "all"}} : json::Value{{"id", index}});
  auto& platform = *shared->platform;
  // With two screens, 0 and 1 pass while 2 and -2 fail; -1 needs a combined surface.
  const bool exists = index == kAllDisplays
                          ? platform.combined_screen().has_value()
                          : index >= 0 && static_cast<size_t>(index) < platform.screens().size();
  if (exists) {
    // The old display's mode goes back before the new size is read, even when the same display is
    // chosen again.
    release_mode();
    shared->display = index;
    const auto [w, h] = screen_size(platform, index);
    new_source_size(w, h);
  }
  // Sent for a refused index too, so the viewer learns which selection still stands.
  send_msg(displays_msg(platform, shared->display));
}

runtime::Task<void> Session::resize(uint32_t w, uint32_t h, bool restore) {
  log->event("display_mode", json::Value{{"w", w}, {"h", h}, {"restore", restore}});
  const int32_t selected = shared->display;
  if (selected == kAllDisplays) co_return;
  const uint32_t display = platform_screen(selected);
  auto platform = shared->platform;

  // From here on a record, if there is one, belongs to this display.
  if (mode_changed && mode_changed->display != display) release_mode();
  // The size before this session's first change, not the current one: after 1920x1080 became
  // 1280x720, a further request still gets 1920x1080 here, and the record keeps it.
  const Size before = mode_changed ? Size{mode_changed->width, mode_changed->height}
                                   : screen_size(*platform, selected);

  std::optional<platform::DisplayMode> chosen;
  if (!restore) {
    std::vector<platform::DisplayMode> modes;
    auto work = [platform, display] { return platform->display_modes(display); };
    auto blocking = runtime::run_blocking(*engine->pool, std::move(work));
    auto listed = co_await std::move(blocking);
    // A failed listing leaves `modes` empty.
    if (listed) modes = std::move(*listed);
    chosen = resize::choose_mode(modes, w, h, before.first, before.second);
  }

  // A restore, or a request with no mode chosen, aims at the original size.
  const Size target = chosen.value_or(before);
  // Only a display this session changed is given back; giving back another
  // session's change is that session's business.
  const bool holding = mode_changed.has_value();
  if (target != screen_size(*platform, selected) && (chosen || holding)) {
    std::expected<bool, std::string> outcome = false;
    if (chosen) {
      auto work = [platform, display, mode = *chosen,
                   holding]() -> std::expected<bool, std::string> {
        // The last argument is true only while this session has no change of its own on the
        // display; a later switch passes false.
        auto set = platform->change_held_mode(display, mode.first, mode.second, !holding);
        if (!set) return std::unexpected(set.error());
        return true;
      };
      auto blocking = runtime::run_blocking(*engine->pool, std::move(work));
      outcome = co_await std::move(blocking);
    } else {
      auto work = [platform, display] { return platform->release_held_mode(display); };
      auto blocking = runtime::run_blocking(*engine->pool, std::move(work));
      outcome = co_await std::move(blocking);
    }
    if (!outcome) {
      log::warn(kLogTarget, "sesja {}: zmiana rozdzielczosci: {}", id(), outcome.error());
    } else {
      if (chosen) {
        mode_changed = ModeRecord{display, before.first, before.second};
      } else {
        mode_changed.reset();
      }
      log::info(kLogTarget, "sesja {}: rozdzielczosc ekranu {} -> {}x{} (okno {}x{})", id(),
                display, target.first, target.second, w, h);
      // A mode change that succeeded always yields true; a release yields the platform's answer,
      // and on false there is no wait.
      if (*outcome) {
        const auto changed_at = clock().now();
        while (screen_size(*platform, selected) != target &&
               clock().now() - changed_at < kModeSettle) {
          co_await runtime::sleep_for(clock(), kModePoll);
        }
        // Runs whether the size matched or the 3 s ran out.
        co_await runtime::sleep_for(clock(), kModeGrace);
      }
      // Read again instead of taking `target`, as the display may not have reached it in time; the
      // plan must fit the real size.
      const auto [nw, nh] = screen_size(*platform, selected);
      new_source_size(nw, nh);
    }
  }

  // Reached after a failure or when nothing changed as well, so the viewer gets the current size,
  // the original one and whether a change is held.
  const auto [cw, ch] = screen_size(*platform, selected);
  send_msg({proto::HostMsg::Resize{cw, ch, before.first, before.second, mode_changed.has_value()}});
}

}  // namespace vxr::core::session
