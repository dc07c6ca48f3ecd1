/*
 * Takes viewer input from the queue's bounds to the injected event and its later release.
 * handle_input drops repeats of ended holds, lets the filter inject or hold back the event, feeds
 * the outcome to the guard, then records what passed so that release_held can undo it. The filter
 * and HeldInput keep separate records of what is down: the first decides which ups may pass, the
 * second which ups are still owed. finish_input ends the path for good.
 */
#include "session/input.h"

#include "log/log.h"

#include <algorithm>
#include <utility>

namespace vxr::core::session {

namespace {

constexpr std::string_view kTarget = "vxr_core::session";

// Buttons 0 and 1 have their own slot and all higher numbers share slot 2, which keeps the index
// inside the three-element arrays.
size_t slot(uint8_t button) { return button < 2 ? button : 2; }

// `reason` can be set while `own` is false: an elevated target is announced to the viewer but does
// not count as blocked.
struct Verdict {
  bool own = false;
  std::optional<BlockReason> reason;
};

// Injects a down, move or wheel event unless it lands on an own window.
Verdict inject_checked(platform::InputInjector& injector, int32_t display,
                       const platform::InputEvent& e) {
  auto result = injector.inject(platform_screen(display), e, platform::InjectCheck::kTarget);
  switch (result.outcome) {
    case platform::InjectOutcome::kOwnWindow:
      return {true, BlockReason{"own_window", std::move(result.detail)}};
    case platform::InjectOutcome::kElevated:
      return {false, BlockReason{"elevated", std::move(result.detail)}};
    case platform::InjectOutcome::kInjected:
    case platform::InjectOutcome::kDropped:
      break;
  }
  return {};
}

void inject_plain(platform::InputInjector& injector, int32_t display,
                  const platform::InputEvent& e) {
  injector.inject(platform_screen(display), e, platform::InjectCheck::kNone);
}

}  // namespace

bool InputFilter::pass(platform::InputInjector& injector, int32_t display,
                       const platform::InputEvent& event, std::optional<BlockReason>& reason) {
  if (auto* b = std::get_if<platform::MouseButton>(&event)) {
    auto& held = buttons_[slot(b->button)];
    if (!b->down) {
      // An up passes only if its down did. Clearing the mark also holds back a second up without a
      // new down.
      bool blocked = !held;
      held = false;
      if (!blocked) inject_plain(injector, display, event);
      return blocked;
    }
    auto v = inject_checked(injector, display, event);
    reason = std::move(v.reason);
    held = !v.own;
    return v.own;
  }
  if (auto* k = std::get_if<platform::Key>(&event)) {
    if (!k->down) {
      const bool blocked = held_keys_.erase(k->code) == 0;
      if (!blocked) inject_plain(injector, display, event);
      return blocked;
    }
    auto v = inject_checked(injector, display, event);
    reason = std::move(v.reason);
    // A repeat that lands on an own window leaves an earlier mark in place, so the up of a key
    // first pressed elsewhere still gets through.
    if (!v.own) held_keys_.insert(k->code);
    return v.own;
  }
  auto v = inject_checked(injector, display, event);
  reason = std::move(v.reason);
  return v.own;
}

bool InputGuard::note(Instant now, bool blocked) {
  auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(now - window_start_).count();
  // The cast drops fractions, so 4.9 s still counts as 4 and the window stays open. It is judged
  // by the first event at 5 s or later, which itself counts towards the next window.
  if (elapsed <= 4) {
    ++total_;
    if (blocked) ++blocked_;
    return false;
  }
  // Whole-number form of "over 90 %": with 20 events, 18 blocked gives 180 > 180 and no question,
  // 19 gives 190 > 180 and asks.
  bool ask = !asked_ && total_ >= 20 && blocked_ * 10u > total_ * 9u;
  window_start_ = now;
  asked_ = asked_ || ask;
  total_ = 1;
  blocked_ = blocked ? 1 : 0;
  return ask;
}

void HeldInput::record(const platform::InputEvent& event) {
  if (auto* b = std::get_if<platform::MouseButton>(&event)) {
    buttons_[slot(b->button)] = b->down;
  } else if (auto* k = std::get_if<platform::Key>(&event)) {
    if (k->down) {
      keys_.insert(k->code);
    } else {
      keys_.erase(k->code);
    }
  }
}

bool HeldInput::any() const {
  return !keys_.empty() || std::find(buttons_.begin(), buttons_.end(), true) != buttons_.end();
}

bool HeldInput::ended_hold(const platform::Key& key) {
  // Presses of a released key are swallowed until its up arrives; that up is not swallowed and
  // goes on to the filter.
  if (key.down) return let_go_.contains(key.code);
  let_go_.erase(key.code);
  return false;
}

std::vector<platform::InputEvent> HeldInput::take_releases() {
  std::vector<platform::InputEvent> ups;
  for (const auto& code : keys_) ups.emplace_back(platform::Key{code, {}, false});
  // The ups are built first because merge moves the keys out of `keys_`. Codes already in
  // `let_go_` stay behind, hence the clear below. Buttons are not remembered there, so a later
  // button press counts as new.
  let_go_.merge(keys_);
  for (uint8_t i = 0; i < buttons_.size(); ++i) {
    if (buttons_[i]) ups.emplace_back(platform::MouseButton{i, false});
  }
  keys_.clear();
  buttons_ = {};
  return ups;
}

bool InputQueue::push(platform::InputEvent event, int32_t display) {
  // Tested before the size limit, so a full queue ending in a move still takes a newer position.
  // Only neighbours merge: in move, click, move both moves stay, and the click keeps its place.
  if (!items_.empty() && std::holds_alternative<platform::MouseMove>(event) &&
      std::holds_alternative<platform::MouseMove>(items_.back().event) &&
      items_.back().display == display) {
    items_.back().event = std::move(event);
    return true;
  }
  if (items_.size() >= kMaxQueuedInput) return false;
  items_.push_back({std::move(event), display});
  return true;
}

std::optional<QueuedInput> InputQueue::pop() {
  if (items_.empty()) return std::nullopt;
  QueuedInput item = std::move(items_.front());
  items_.pop_front();
  return item;
}

void handle_input(const InputContext& ctx, const platform::InputEvent& event) {
  auto& in = ctx.input;
  if (in.finished) return;
  if (auto* k = std::get_if<platform::Key>(&event); k && in.held.ended_hold(*k)) return;
  // Tells the platform once, at the first event that gets this far; finish_input makes the
  // matching end_input call.
  if (!std::exchange(in.injecting, true)) ctx.injector.begin_input();
  bool blocked = false;
  std::optional<BlockReason> reason;
  // With the guard switched off the filter is bypassed entirely: no target check, no block reason,
  // and its record of downs is not updated.
  if (in.guard.disabled()) {
    inject_plain(ctx.injector, ctx.display, event);
  } else {
    blocked = in.filter.pass(ctx.injector, ctx.display, event, reason);
    if (in.guard.note(ctx.clock.now(), blocked)) {
      log::warn(kTarget,
                "sesja {}: ochrona okien Vexlin blokuje >90% wejscia przez 5 s - pytam "
                "uzytkownika hosta",
                ctx.session);
      ctx.notes.send(note::InputGuardSuspicious{ctx.session});
    }
  }
  if (!blocked) {
    if (ctx.report) {
      // A clock before 1970 would turn into a huge number when cast to unsigned, so it is raised
      // to 0.
      ctx.report->injected(static_cast<uint64_t>(std::max<int64_t>(ctx.clock.unix_millis(), 0)));
    }
    in.held.record(event);
  }
  if (reason) {
    ctx.notices.when_due(reason->reason, ctx.clock.now(), [&] {
      log::info(kTarget, "sesja {}: wejscie {} {} ({})", ctx.session, reason->reason,
                reason->detail, platform::to_text(event));
      ctx.cmds.send(cmd::InputBlocked{reason->reason});
    });
  }
}

void release_held(InputState& input, platform::InputInjector& injector, int32_t display) {
  // Injected without the target check, so an own window under the pointer cannot hold these ups
  // back.
  for (const auto& up : input.held.take_releases()) inject_plain(injector, display, up);
}

void finish_input(InputState& input, platform::InputInjector& injector, int32_t display) {
  // Waiting events are discarded before the releases, and the releases go out before end_input. A
  // second call finds nothing held and `injecting` already false, so it injects nothing and does
  // not repeat end_input.
  input.queue.clear();
  release_held(input, injector, display);
  input.finished = true;
  if (std::exchange(input.injecting, false)) injector.end_input();
}

}  // namespace vxr::core::session
