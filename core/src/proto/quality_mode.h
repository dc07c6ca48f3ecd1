// The viewer's image-quality preference as held in memory: a one-byte
// enumeration whose values are the numbers of the wire form. Reading and
// writing its JSON form belongs to the protocol records; this header only
// carries the type so the video pipeline can use it on its own.
#pragma once

#include <cstdint>
#include <string_view>

namespace vxr::core::proto {

enum class QualityMode : uint8_t { Auto = 0, Best = 1, Balanced = 2, Speed = 3 };

// The text form of log lines: the variant's bare name ("Auto", "Best", ...).
constexpr std::string_view debug_name(QualityMode mode) {
  switch (mode) {
    case QualityMode::Auto: return "Auto";
    case QualityMode::Best: return "Best";
    case QualityMode::Balanced: return "Balanced";
    case QualityMode::Speed: return "Speed";
  }
  return "Auto";
}

}  // namespace vxr::core::proto
