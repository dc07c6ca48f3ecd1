// The host's half of the password exchange: the viewer's reply (first line
// msg, second line confirm) against a started exchange.
#include "fuzz.h"

#include "crypto.h"
#include "pake.h"

#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace pake = vxr::crypto::pake;
  static const std::string stored = [] {
    vxr::crypto::init();
    return pake::hash_password("sekret").value();
  }();
  auto started = pake::HostPake::start(stored, "sess-1", "sha-256 AA", "sha-256 BB");
  if (!started) return 0;
  const auto [msg, confirm] = vxr::fuzz::split(vxr::fuzz::text(data, size));
  (void)pake::HostPake::finish(std::move(started->first), msg, confirm);
  return 0;
}
