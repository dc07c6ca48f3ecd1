// The encoder made ahead and the capture readied ahead of a pump.
#include "video/pump.h"

#include "video/impl/made_ahead.h"

namespace vxr::core::pump {

using impl::MadeAhead;

// ---- PreparedEncoder ----------------------------------------------------------------

struct PreparedEncoder::State {
  MadeAhead<encoder::EncoderResult> made;
  uint64_t width = 0, height = 0;
  bool hardware = false;
};

// The size and hardware choice are recorded once, before the job is queued, so take() later
// compares against exactly what the job was asked to make.
std::shared_ptr<PreparedEncoder> PreparedEncoder::start(runtime::BlockingPool& pool, EncoderSource source,
                                                        encoder::EncoderParams params) {
  auto prepared = std::make_shared<PreparedEncoder>();
  auto state = std::make_shared<State>();
  state->width = params.width;
  state->height = params.height;
  state->hardware = source.hw_allowed();
  prepared->state_ = state;
  // This pointer aims at the inner member but shares ownership of the whole State, so a job still
  // running on the pool keeps its target alive after the PreparedEncoder is gone.
  auto made = std::shared_ptr<MadeAhead<encoder::EncoderResult>>(state, &state->made);
  MadeAhead<encoder::EncoderResult>::post(
      pool, std::move(made),
      [source = std::move(source), params, hardware = state->hardware] { return source.create(params, hardware); });
  return prepared;
}

PreparedEncoder::~PreparedEncoder() {
  if (state_) state_->made.abandon_queued();
}

// Only size and hardware choice must match: with 1920x1080 made and 1280x720 asked, the result is
// discarded and the pump creates its own encoder. Bitrate and frame rate may differ, because the
// pump applies its current plan after adopting an encoder.
std::optional<encoder::EncoderPtr> PreparedEncoder::take(uint64_t width, uint64_t height, bool hardware) {
  std::optional<encoder::EncoderResult> result = state_->made.take();
  // Dropped here, outside the lock, when it does not fit.
  if (!result || !*result || width != state_->width || height != state_->height || hardware != state_->hardware)
    return std::nullopt;
  return std::move(**result);
}

// ---- PreparedCapture ----------------------------------------------------------------

struct PreparedCapture::State {
  MadeAhead<platform::PreparedCaptureRef> made;
  uint32_t screen = 0;
};

std::shared_ptr<PreparedCapture> PreparedCapture::start(runtime::BlockingPool& pool,
                                                        std::shared_ptr<platform::ScreenSource> screens,
                                                        uint32_t screen) {
  auto prepared = std::make_shared<PreparedCapture>();
  auto state = std::make_shared<State>();
  state->screen = screen;
  prepared->state_ = state;
  auto made = std::shared_ptr<MadeAhead<platform::PreparedCaptureRef>>(state, &state->made);
  // The job holds its own reference to the screen source, which therefore outlives a caller that
  // lets go first.
  MadeAhead<platform::PreparedCaptureRef>::post(
      pool, std::move(made), [screens = std::move(screens), screen] { return screens->prepare_capture(screen); });
  return prepared;
}

PreparedCapture::~PreparedCapture() {
  if (state_) state_->made.abandon_queued();
}

// The result is taken out before the screen is compared, so a call for the wrong screen uses it
// up.
platform::PreparedCaptureRef PreparedCapture::take(uint32_t screen) {
  std::optional<platform::PreparedCaptureRef> result = state_->made.take();
  // Dropped here, outside the lock, when it does not fit.
  if (!result || screen != state_->screen) return {};
  return std::move(*result);
}

}  // namespace vxr::core::pump
