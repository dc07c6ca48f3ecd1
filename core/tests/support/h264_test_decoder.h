// Test helper: OpenH264's own decoder, for tests that check what a viewer
// would see of the encoder's output.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace vxr::test {

// One decoded picture, I420 with rows packed (strides w and w/2).
struct DecodedPicture {
  int width = 0, height = 0;
  std::vector<uint8_t> y, u, v;
};

class TestH264Decoder {
 public:
  static std::unique_ptr<TestH264Decoder> create();
  virtual ~TestH264Decoder() = default;
  // Decodes one Annex-B access unit; none when it gave no picture or failed.
  virtual std::optional<DecodedPicture> decode(const std::vector<uint8_t>& au) = 0;
};

}  // namespace vxr::test
