// The input path of a session: every mouse and keyboard event of an
// authorised viewer that passed the input permission goes through the input
// filter (no clicks or keys on this program's own windows; ups kept
// consistent with the downs let through) and the input guard (asks the host
// user once per session when the filter blocks nearly all input), is injected
// through the platform in one call that also says whether it landed on one of
// this program's windows, and is reported, with its time, to the host.
//
// What the session injected and has not released yet is remembered, so a
// viewer that goes away mid-press leaves no key or button held on the host:
// `release_held` injects the matching ups (through the platform, so its own
// held-button state clears too).
//
// Threads: handle_input runs on the session's control reader, one event at a
// time, and everything else that touches the input state (the session's end,
// the guard's switch-off) on the same strand: no locks.
#pragma once

#include "platform/platform.h"
#include "runtime/clock.h"
#include "session/commands.h"
#include "session/host_services.h"

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace vxr::core::session {

using Instant = runtime::Clock::time_point;

struct BlockReason {
  std::string reason;  // "own_window" or "elevated"
  std::string detail;  // the platform's text
};

class InputFilter {
 public:
  // Injects `event` unless it is held back, and says whether it was; `reason`
  // is filled for an own-window or elevated target. Ups are decided from the
  // remembered downs alone and injected without a look at their target.
  bool pass(platform::InputInjector& injector, int32_t display, const platform::InputEvent& event,
            std::optional<BlockReason>& reason);

  const std::set<std::string>& held_keys() const { return held_keys_; }

 private:
  std::set<std::string> held_keys_;
  std::array<bool, 3> buttons_{};
};

class InputGuard {
 public:
  explicit InputGuard(Instant window_start) : window_start_(window_start) {}
  // Counts one event; true when the host user is to be asked now (more than
  // 90 % of at least 20 events blocked in a window of 5 s, once per session).
  bool note(Instant now, bool blocked);
  void disable() { disabled_ = true; }
  bool disabled() const { return disabled_; }

 private:
  Instant window_start_;
  uint32_t total_ = 0;
  uint32_t blocked_ = 0;
  bool disabled_ = false;
  bool asked_ = false;
};

// Keys and buttons injected down and not yet up.
class HeldInput {
 public:
  void record(const platform::InputEvent& event);
  // The ups that release everything held, keys first; empties the set.
  std::vector<platform::InputEvent> take_releases();
  bool any() const;
  // Whether `key` is a press of a hold that take_releases ended: the
  // viewer's auto-repeat of it, which a link that was cut delivers late and
  // at once, and which would now press the key anew each time. The key's own
  // release ends the hold.
  bool ended_hold(const platform::Key& key);

 private:
  std::set<std::string> keys_;
  std::set<std::string> let_go_;
  std::array<bool, 3> buttons_{};
};

// Per-reason notice times: one log line and one viewer message per reason
// every 3 s at most.
class Notices {
 public:
  // True (and the time noted) when `reason` had no notice or its last is at
  // least 3 whole seconds old. `then` runs when due.
  template <class F>
  bool when_due(std::string_view reason, Instant now, F&& then) {
    auto& last = times_[std::string(reason)];
    if (last && std::chrono::duration_cast<std::chrono::seconds>(now - *last).count() < 3) {
      return false;
    }
    last = now;
    then();
    return true;
  }

 private:
  std::map<std::string, std::optional<Instant>> times_;
};

// Input waiting for its injection, which costs the platform's target check
// (near a millisecond): a viewer can send far faster than that. A move
// queued right behind another move of the same display replaces it (only
// where the pointer ends up matters), and the queue holds at most
// kMaxQueuedInput events; what comes beyond that is dropped, so a flood
// costs neither memory nor the other messages' turn.
inline constexpr size_t kMaxQueuedInput = 128;

struct QueuedInput {
  platform::InputEvent event;
  int32_t display;  // as selected when the message came
};

class InputQueue {
 public:
  // False when the event was dropped because the queue is full.
  bool push(platform::InputEvent event, int32_t display);
  std::optional<QueuedInput> pop();
  bool empty() const { return items_.empty(); }
  size_t size() const { return items_.size(); }
  void clear() { items_.clear(); }

 private:
  std::deque<QueuedInput> items_;
};

// The input part of a session's shared state.
struct InputState {
  explicit InputState(Instant created) : guard(created), last_heard(created) {}
  InputFilter filter;
  InputGuard guard;
  HeldInput held;
  InputQueue queue;
  // Set from the first event on, until finish_input; nothing is injected
  // once `finished`.
  bool injecting = false;
  bool finished = false;
  // The last message on "control"; with the stack's own last sign of the
  // viewer it says when the viewer fell silent.
  Instant last_heard;
};

struct InputContext {
  const std::string& session;
  platform::InputInjector& injector;
  InputReport* report;  // none: no one to tell
  InputState& input;
  Notices& notices;
  const CmdSender& cmds;   // the session's own queue ("input_blocked")
  const NoteSender& notes;  // InputGuardSuspicious
  const runtime::Clock& clock;
  int32_t display;  // as read once for the message
};

// Filters, counts, injects and announces one event. Never waits.
void handle_input(const InputContext& ctx, const platform::InputEvent& event);

// Injects the ups of everything this session still holds down.
void release_held(InputState& input, platform::InputInjector& injector, int32_t display);
// The session's input is over: what it holds is released and the platform
// told. Harmless when repeated.
void finish_input(InputState& input, platform::InputInjector& injector, int32_t display);

// The platform's screen argument for a display index (-1, all displays, maps
// to an index beyond the list, which the platform takes as its whole surface
// or main display).
inline uint32_t platform_screen(int32_t display) { return static_cast<uint32_t>(display); }

}  // namespace vxr::core::session
