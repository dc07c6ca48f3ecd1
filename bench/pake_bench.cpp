// Cost of the password exchange with the host's own hash parameters
// (Argon2id 19456 KiB, 2 passes, 1 lane), and of the SDP attestation.
#include "crypto.h"
#include "identity.h"
#include "pake.h"

#include <benchmark/benchmark.h>

namespace {

namespace pake = vxr::crypto::pake;
namespace identity = vxr::crypto::identity;

// Hashes once, on the first call, and hands out the same string afterwards. A benchmark that calls
// this before its loop keeps the slow hash out of its figure. The library is initialised inside
// the lambda, so callers need no init of their own.
const std::string& stored() {
  static const std::string s = [] {
    vxr::crypto::init();
    return pake::hash_password("correct horse battery staple").value();
  }();
  return s;
}

void BM_HashPassword(benchmark::State& state) {
  vxr::crypto::init();
  // Hashes afresh on each pass; going through stored() would time only a cached string.
  for (auto _ : state) benchmark::DoNotOptimize(pake::hash_password("correct horse battery staple"));
}
BENCHMARK(BM_HashPassword)->Unit(benchmark::kMillisecond);

void BM_ViewerRespond(benchmark::State& state) {
  // Made once outside the loop, so only the viewer's respond is timed, against the same host
  // message each time.
  auto started = pake::HostPake::start(stored(), "s", "sha-256 AA", "sha-256 BB");
  for (auto _ : state)
    benchmark::DoNotOptimize(
        pake::ViewerPake::respond("correct horse battery staple", started->second, "s", "sha-256 AA", "sha-256 BB"));
}
BENCHMARK(BM_ViewerRespond)->Unit(benchmark::kMillisecond);

void BM_HostStartAndFinish(benchmark::State& state) {
  auto first = pake::HostPake::start(stored(), "s", "sha-256 AA", "sha-256 BB");
  auto reply = pake::ViewerPake::respond("correct horse battery staple", first->second, "s", "sha-256 AA",
                                         "sha-256 BB");
  const std::string msg = reply->second["msg"], confirm = reply->second["confirm"];
  for (auto _ : state) {
    // finish takes the host's state by move, so each pass needs a new start, and the figure is the
    // sum of both.
    auto started = pake::HostPake::start(stored(), "s", "sha-256 AA", "sha-256 BB");
    // A reply to another exchange: the finish does all its work and refuses.
    benchmark::DoNotOptimize(pake::HostPake::finish(std::move(started->first), msg, confirm));
  }
}
BENCHMARK(BM_HostStartAndFinish)->Unit(benchmark::kMicrosecond);

void BM_SignAndVerifySdp(benchmark::State& state) {
  vxr::crypto::init();
  // Key generation stays outside the loop; a pass is one signature plus one verification over the
  // same session, role and SDP.
  const auto id = identity::HostIdentity::generate();
  const std::string key = id.public_key_text();
  const std::string sdp = "v=0\r\na=fingerprint:sha-256 AA:BB:CC:DD\r\nm=video 9\r\n";
  for (auto _ : state) {
    const auto a = id.sign_sdp("s", "host", sdp);
    benchmark::DoNotOptimize(identity::verify_sdp(key, std::nullopt, "s", "host", &a, sdp));
  }
}
BENCHMARK(BM_SignAndVerifySdp)->Unit(benchmark::kMicrosecond);

}  // namespace
