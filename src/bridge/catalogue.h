// The page commands, one row each: the name, whether the body runs inside
// the call or as a task on the runtime, the windows that may call it, the
// file under commands/ that holds its body, and whether the page library's
// MockHost (web/assets/ui.js) answers it in a plain browser.
//
// A new command is a row here, its body in its domain's file (wired by that
// file's register function; the catalogue test checks that each domain wires
// exactly its rows) and, when `stand_in`, a MockHost answer.
//
// Pure data; any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace vxr::app {

enum class Run { Call, Task };

// The window kinds that may call a command, as bits.
enum WindowRights : uint8_t {
  kNoWindow = 0,  // called by native code only
  kMain = 1,
  kViewer = 2,
  kAccept = 4,  // a session window, and only for its own session
};

// Where the body lives: commands/<domain>.cpp.
enum class Domain { Shell, Session, Settings, Secrets, Viewer, Updates };

struct CommandSpec {
  std::string_view name;
  Run run;
  uint8_t windows;
  Domain domain;
  bool stand_in;
};

// Every command, in a fixed order.
std::span<const CommandSpec> command_catalogue();
// The row of `name`, none for a name that is not a command.
const CommandSpec* find_command(std::string_view name);

}  // namespace vxr::app
