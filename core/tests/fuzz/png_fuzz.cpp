// The clipboard's PNG decoder.
#include "fuzz.h"

#include "clip/clipxfer_png.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)vxr::core::clipxfer::png_decode({data, size});
  return 0;
}
