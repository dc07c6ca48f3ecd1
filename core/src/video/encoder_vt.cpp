/*
 * Refuses each request with a fixed error, whatever the parameters.
 */
#include "video/encoder_vt.h"

namespace vxr::core::encoder_vt {

encoder::EncoderResult create(const encoder::EncoderParams&, bool) {
  return std::unexpected("brak sprzetowego kodera H.264 na tej platformie");
}

}  // namespace vxr::core::encoder_vt
