/*
 * Implements encoders that compress nothing: each call is logged in a shared FakeScript and
 * answered with a failure, an empty frame or fixed H.264 bytes, as the script's switches say. The
 * factories from fake_backends give the same script to every encoder they make, so its log spans
 * hardware and software fakes alike. The log vectors are guarded by one mutex and read as copies,
 * while switches and counters are atomics that a test can change during a run.
 */
#include "fake_encoder.h"

#include <pthread.h>

namespace vxr::test {

std::vector<EncodeCall> FakeScript::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}
std::vector<std::pair<uint32_t, uint32_t>> FakeScript::rates() const {
  std::lock_guard lock(mutex_);
  return rates_;
}
std::vector<std::optional<uint32_t>> FakeScript::qp_caps() const {
  std::lock_guard lock(mutex_);
  return qp_caps_;
}
void FakeScript::record_encode(EncodeCall call) {
  std::lock_guard lock(mutex_);
  calls_.push_back(std::move(call));
}
void FakeScript::record_rate(uint32_t bitrate, uint32_t fps) {
  std::lock_guard lock(mutex_);
  rates_.emplace_back(bitrate, fps);
}
void FakeScript::record_qp(std::optional<uint32_t> cap) {
  std::lock_guard lock(mutex_);
  qp_caps_.push_back(cap);
}

// The bytes do not depend on the frame's size or content. Only a keyframe carries the parameter
// sets, so a stream has to begin with one.
std::vector<uint8_t> fake_access_unit(bool keyframe) {
  // Baseline SPS (poc type 0, 4-bit frame_num and POC), PPS with QP 26, and
  // a slice with slice_qp_delta +4.
  static const std::vector<uint8_t> sps{0, 0, 0, 1, 0x67, 0x42, 0x00, 0x28, 0xF4, 0x03, 0xC0, 0x11, 0x32};
  static const std::vector<uint8_t> pps{0, 0, 0, 1, 0x68, 0xCE, 0x3C, 0x80};
  static const std::vector<uint8_t> idr{0, 0, 0, 1, 0x65, 0x88, 0x84, 0x01, 0x10};
  static const std::vector<uint8_t> p{0, 0, 0, 1, 0x41, 0x9A, 0x24, 0x04, 0x40};
  std::vector<uint8_t> out;
  if (keyframe) {
    out.insert(out.end(), sps.begin(), sps.end());
    out.insert(out.end(), pps.begin(), pps.end());
    out.insert(out.end(), idr.begin(), idr.end());
  } else {
    out = p;
  }
  return out;
}

std::expected<core::encoder::EncodedFrame, std::string> FakeEncoder::encode(const core::encoder::Frame& frame,
                                                                            bool force_keyframe) {
  // The thread's name goes into the log so that a test can check where encoding ran.
  char thread[32] = {};
  pthread_getname_np(pthread_self(), thread, sizeof thread);
  // Logged before the outcome is chosen, so failed and empty encodes appear in calls() too.
  script_->record_encode({force_keyframe, frame.width, frame.height, frame.captured_at, thread, std::string(name_)});
  const bool hw = name_ == core::encoder::kHardwareName;
  // fetch_sub yields the old value: with fail_next at 2, the calls see 2, 1 and 0, so two fail and
  // the third passes. The count keeps falling below zero, so a test should assign it, not add to
  // it. The permanent failures are tested first and use none of it up.
  if (script_->fail_always || (hw && script_->hardware_fails) || script_->fail_next.fetch_sub(1) > 0)
    return std::unexpected("fake failure");
  if (script_->empty || (hw && script_->hardware_empty)) return core::encoder::EncodedFrame{};
  return core::encoder::EncodedFrame{fake_access_unit(force_keyframe), force_keyframe};
}

core::encoder::Backends fake_backends(std::shared_ptr<FakeScript> script, bool hardware_works,
                                      std::vector<std::string>* attempts) {
  core::encoder::Backends b;
  // The lambdas share ownership of the script but hold attempts as a plain pointer, so that vector
  // must outlive the backends.
  b.hardware = [script, hardware_works, attempts](const core::encoder::EncoderParams&,
                                                  bool low_latency) -> core::encoder::EncoderResult {
    // Noted before any refusal, so attempts shows the full order of tries, while created() counts
    // only the successes.
    if (attempts) attempts->push_back(low_latency ? "hw low-latency" : "hw");
    if (!hardware_works) return std::unexpected(low_latency ? "no low latency" : "no hardware");
    script->record_created();
    return std::make_unique<FakeEncoder>(core::encoder::kHardwareName, script);
  };
  b.software = [script, attempts](const core::encoder::EncoderParams&,
                                  uint8_t qp_bound) -> core::encoder::EncoderResult {
    // to_string widens the uint8_t to an int, so a bound of 30 reads "sw 30".
    if (attempts) attempts->push_back("sw " + std::to_string(qp_bound));
    if (script->refuse_create.fetch_sub(1) > 0) return std::unexpected("cannot create");
    script->record_created();
    return std::make_unique<FakeEncoder>(core::encoder::kSoftwareName, script);
  };
  return b;
}

}  // namespace vxr::test
