// The floor for the page vault's key derivation: libargon2's Argon2id at the
// account parameters (64 MiB, 3 passes, 1 lane, 32-byte output), the same
// work the pages do in the web engine (bench/vault_kdf_bench.mjs compares).
#include <argon2.h>
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <string_view>

static void BM_Argon2idAccountKdf(benchmark::State& state) {
  constexpr std::string_view password = "correct horse battery staple";
  std::array<std::uint8_t, 16> salt{};
  for (size_t i = 0; i < salt.size(); ++i) salt[i] = static_cast<std::uint8_t>(i);
  std::array<std::uint8_t, 32> out{};
  for (auto _ : state) {
    if (argon2id_hash_raw(3, 65536, 1, password.data(), password.size(), salt.data(), salt.size(), out.data(),
                          out.size()) != ARGON2_OK)
      state.SkipWithError("argon2id failed");
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_Argon2idAccountKdf)->Unit(benchmark::kMillisecond)->Iterations(5);
