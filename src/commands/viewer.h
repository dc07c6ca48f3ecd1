// The viewer windows' native commands on the page bridge: the window opener
// and its one-shot stores, the trust store and host checks, the viewer
// identity and password exchange, and the clipboard and file bridge.
#pragma once

#include "bridge/dispatch.h"

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include <memory>

namespace vxr::app {

namespace trust {
class Trust;
}
namespace clipx {
class ClipX;
}

// The viewer windows' file state as the shell meets it.
struct ViewerFiles {
  // A viewer window has closed: its one-shot entries go, and, in the
  // receive calls' turn, its bridge state (unfinished receives' folders are
  // removed on the blocking pool, never on the calling GUI thread).
  std::function<void(const AppHandle& app, const std::string& label)> window_end;
  // Waits, at most `limit`, until the receive calls asked for so far have
  // run (at exit: the closed windows' folders removed before the pool
  // stops); false when they had not.
  std::function<bool(const AppHandle& app, std::chrono::milliseconds limit)> settle;
};

// Wires the commands' bodies. The trust store is the managed state's;
// `clipx` is the process's one bridge state and lives as long as the table.
ViewerFiles register_viewer_commands(CommandTable& table, std::shared_ptr<clipx::ClipX> clipx);

// The opener for a target (also the start-up test hook's): null on success,
// else "err.id_format" or the window-creation text.
std::expected<void, std::string> open_viewer_window(const AppHandle& app,
                                                    const std::string& target,
                                                    const std::optional<std::string>& password,
                                                    const std::optional<std::string>& quality,
                                                    const std::optional<std::string>& message);

}  // namespace vxr::app
