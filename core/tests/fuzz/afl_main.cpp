// The entry for AFL++ builds: one input per process, from the file named on
// the command line or from standard input, run under afl-fuzz's fork server.
#include "fuzz.h"

#include <cstdio>
#include <vector>

int main(int argc, char** argv) {
  std::FILE* in = argc > 1 ? std::fopen(argv[1], "rb") : stdin;
  if (!in) return 1;
  std::vector<std::uint8_t> bytes;
  std::uint8_t chunk[65536];
  for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, in)) > 0;) {
    bytes.insert(bytes.end(), chunk, chunk + n);
  }
  LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
  return 0;
}
