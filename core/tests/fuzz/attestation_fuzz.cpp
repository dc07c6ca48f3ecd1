// The SDP attestation check: first line the attestation JSON, the rest the SDP.
#include "fuzz.h"

#include "crypto.h"
#include "identity.h"

#include <nlohmann/json.hpp>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace id = vxr::crypto::identity;
  // Statics are initialised in the order reached, so init comes before the key is generated. Both
  // happen once per process, and later inputs reuse them.
  static const bool ready = vxr::crypto::init();
  static const id::HostIdentity key = id::HostIdentity::generate();
  (void)ready;
  const auto [att_text, sdp] = vxr::fuzz::split(vxr::fuzz::text(data, size));
  auto att = nlohmann::json::parse(att_text, nullptr, false);
  // Parsing without exceptions marks bad JSON as discarded; such input never reaches the checks.
  if (att.is_discarded()) return 0;
  const std::string pub = key.public_key_text();
  (void)id::verify_sdp(pub, pub, "sess-1", "viewer", &att, sdp);
  (void)id::verify_sdp(std::nullopt, std::nullopt, "sess-1", "viewer", &att, sdp);
  (void)id::fingerprints(sdp);
  return 0;
}
