// Messages from the signalling server and from a viewer's control channel.
#include "fuzz.h"

#include "proto/signalling.h"
#include "proto/viewer_msg.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto in = vxr::fuzz::text(data, size);
  (void)vxr::core::proto::SignalIn::parse(in);
  (void)vxr::core::proto::ViewerMsg::parse(in);
  return 0;
}
