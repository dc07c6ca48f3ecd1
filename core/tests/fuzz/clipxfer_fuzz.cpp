// Transfer messages: the "clip-bin" header and a file entry of an offer.
#include "fuzz.h"

#include "proto/clipxfer.h"
#include "proto/json.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace cx = vxr::core::clipxfer;
  const auto in = vxr::fuzz::text(data, size);
  (void)cx::BinMsg::deserialize(in);
  if (auto doc = vxr::core::json::parse(in)) (void)cx::FileEntry::deserialize(*doc);
  return 0;
}
