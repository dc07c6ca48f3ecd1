// The H.264 slice-header reader, with parameter sets remembered across
// inputs as the encoder thread keeps them.
#include "fuzz.h"

#include "video/h264.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static vxr::core::h264::ParamState state;
  (void)vxr::core::h264::slice_qp(state, {data, size});
  vxr::core::h264::ParamState fresh;
  (void)vxr::core::h264::slice_qp(fresh, {data, size});
  return 0;
}
