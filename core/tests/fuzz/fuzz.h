// Fuzz targets of the core's parsers, each written to the libFuzzer entry
// point so that any engine can drive it (libFuzzer here, see CMakeLists.txt
// and scripts/fuzz.sh). In the normal build each target is a unit test that
// replays its seed corpus and every input found so far.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace vxr::fuzz {

inline std::string_view text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// The input cut at its first newline: two fields for targets that take two.
inline std::pair<std::string_view, std::string_view> split(std::string_view in) {
  const auto nl = in.find('\n');
  if (nl == std::string_view::npos) return {in, {}};
  return {in.substr(0, nl), in.substr(nl + 1)};
}

}  // namespace vxr::fuzz
