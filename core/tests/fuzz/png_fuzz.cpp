// The clipboard's PNG decoder.
#include "fuzz.h"

#include "png/png.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)vxr::core::png::png_decode({data, size});
  return 0;
}
