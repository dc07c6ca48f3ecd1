// Library-wide set-up of vxr_crypto.
#pragma once

namespace vxr::crypto {

// Initialises libsodium once per process; safe to call from any thread, any
// number of times. Returns false when the library cannot start (no entropy
// source), in which case no operation of vxr_crypto may be used.
bool init();

}  // namespace vxr::crypto
