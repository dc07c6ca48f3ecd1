// The strict JSON reader.
#include "fuzz.h"

#include "proto/json.h"

// No result is compared; only a crash or sanitizer report counts.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)vxr::core::json::parse(vxr::fuzz::text(data, size));
  return 0;
}
