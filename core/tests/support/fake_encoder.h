// Scripted encoders for tests of the encoder factory and the video pump:
// each records what it was asked to do and answers as its shared script says.
#pragma once

#include "video/encoder.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace vxr::test {

struct EncodeCall {
  bool force = false;
  uint64_t width = 0, height = 0;
  std::chrono::steady_clock::time_point captured_at;
  std::string thread;
  std::string encoder;  // name of the encoder that was called
};

// Shared by every fake a factory makes, so a test sees all calls in order.
class FakeScript {
 public:
  // ---- what the fakes answer ----
  std::atomic<int> fail_next{0};      // this many encodes fail with "fake failure"
  std::atomic<bool> fail_always{false};
  std::atomic<bool> empty{false};     // encodes return no bytes
  std::atomic<int> refuse_create{0};  // this many software creations fail
  std::atomic<bool> hardware_fails{false};  // hardware fakes fail every encode
  std::atomic<bool> hardware_empty{false};  // hardware fakes return no bytes

  // ---- what they were asked ----
  std::vector<EncodeCall> calls() const;
  std::vector<std::pair<uint32_t, uint32_t>> rates() const;
  std::vector<std::optional<uint32_t>> qp_caps() const;
  int created() const { return created_.load(); }
  int destroyed() const { return destroyed_.load(); }

  void record_encode(EncodeCall call);
  void record_rate(uint32_t bitrate, uint32_t fps);
  void record_qp(std::optional<uint32_t> cap);
  void record_created() { ++created_; }
  void record_destroyed() { ++destroyed_; }

 private:
  mutable std::mutex mutex_;
  std::vector<EncodeCall> calls_;
  std::vector<std::pair<uint32_t, uint32_t>> rates_;
  std::vector<std::optional<uint32_t>> qp_caps_;
  std::atomic<int> created_{0};
  std::atomic<int> destroyed_{0};
};

// Output of a fake encode: an IDR or P access unit the slice parser reads as
// QP 30 (with SPS and PPS in front of an IDR).
std::vector<uint8_t> fake_access_unit(bool keyframe);

class FakeEncoder final : public core::encoder::Encoder {
 public:
  FakeEncoder(std::string_view name, std::shared_ptr<FakeScript> script)
      : name_(name), script_(std::move(script)) {}
  ~FakeEncoder() override { script_->record_destroyed(); }
  std::string_view name() const override { return name_; }
  std::expected<core::encoder::EncodedFrame, std::string> encode(const core::encoder::Frame& frame,
                                                                 bool force_keyframe) override;
  void set_rate(uint32_t bitrate, uint32_t fps) override { script_->record_rate(bitrate, fps); }
  void set_max_qp(std::optional<uint32_t> cap) override { script_->record_qp(cap); }

 private:
  std::string_view name_;
  std::shared_ptr<FakeScript> script_;
};

// Backends whose hardware side succeeds only when `hardware_works`.
core::encoder::Backends fake_backends(std::shared_ptr<FakeScript> script, bool hardware_works,
                                      std::vector<std::string>* attempts = nullptr);

}  // namespace vxr::test
