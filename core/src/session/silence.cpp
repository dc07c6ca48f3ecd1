/*
 * Coroutine that sleeps until the viewer has been quiet for kHeldSilence, then releases whatever
 * input is still held and keeps polling for the viewer's return.
 */
#include "session/silence.h"

#include "log/log.h"
#include "session/input.h"

#include <algorithm>

namespace vxr::core::session {

namespace {
// How soon a new sign of the viewer is looked at once a silence was acted on.
constexpr auto kSilencePoll = std::chrono::milliseconds(250);
}  // namespace

runtime::Task<void> release_on_silence(SharedPtr shared, std::weak_ptr<webrtc::PeerTransport> peer,
                                       runtime::WakerPtr wake) {
  const runtime::Clock& clock = *shared->clock;
  while (!shared->closed) {
    auto heard = shared->input.last_heard;
    // The lock is dropped before any wait, so this task never keeps the peer connection alive;
    // once that is gone the task ends.
    if (auto p = peer.lock()) {
      if (auto stack_heard = p->last_inbound()) heard = std::max(heard, *stack_heard);
    } else {
      co_return;
    }
    const auto due = heard + kHeldSilence;
    const auto now = clock.now();
    if (now < due) {
      co_await wake->wait_until(clock, due);
      continue;
    }
    if (shared->input.held.any()) {
      log::info(kLogTarget, "sesja {}: podglad milczy od {} ms - puszczam trzymane klawisze",
                shared->session,
                std::chrono::duration_cast<std::chrono::milliseconds>(now - heard).count());
      release_held(shared->input, *shared->platform, shared->display);
    }
    // `due` has already passed, so waiting for it again could spin.
    co_await wake->wait_until(clock, now + kSilencePoll);
  }
}

}  // namespace vxr::core::session
