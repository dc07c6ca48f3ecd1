// base64url, standard base64 and PHC strings. A decoded text must be the
// canonical one: encoding what came out gives the input back.
#include "fuzz.h"

#include "encoding.h"
#include "phc.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace c = vxr::crypto;
  const auto in = vxr::fuzz::text(data, size);
  if (auto bytes = c::b64url_decode(in); bytes && c::b64url_encode(*bytes) != in) std::abort();
  if (auto bytes = c::b64_decode(in); bytes && c::b64_encode(*bytes) != in) std::abort();
  (void)c::phc::parse(in);
  return 0;
}
