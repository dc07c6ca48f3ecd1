#include "crypto.h"

#include <sodium.h>

namespace vxr::crypto {

bool init() {
  // sodium_init is idempotent and thread-safe; 1 means "already done".
  static const bool ok = sodium_init() >= 0;
  return ok;
}

}  // namespace vxr::crypto
