// One display as the platform reports it and the "control" channel carries it
// in "hello_ok" and "displays". It lives beside the wire types so that they
// need not reach up into the platform interface, which re-exports it.
#pragma once

#include <cstdint>
#include <string>

namespace vxr::core::proto {

struct Screen {
  uint32_t id = 0;  // position in the display list, 0 = main display
  uint32_t w = 0;   // pixels
  uint32_t h = 0;
  std::string name;  // "Built-in Display" or "Display {position + 1}"
  bool operator==(const Screen&) const = default;
};

}  // namespace vxr::core::proto
