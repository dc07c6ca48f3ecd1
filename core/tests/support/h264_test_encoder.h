// Test helper: OpenH264 access units of a synthetic moving picture, for tests
// that need real H.264 without a screen or the video pump.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace vxr::test {

class TestH264Encoder {
 public:
  // Constrained Baseline, one slice, IDR only on demand (and first).
  static std::unique_ptr<TestH264Encoder> create(int width, int height, int fps);
  virtual ~TestH264Encoder() = default;
  // The Annex-B access unit of frame `index`; `idr` tells whether it is one.
  virtual std::vector<uint8_t> encode(int index, bool force_idr, bool& idr) = 0;
};

}  // namespace vxr::test
