// What the Qt layer's pieces share: the application handle, the command
// table, the HTTP scope and the services pages reach through the bridge.
#pragma once

#include "app/app.h"
#include "bridge/dispatch.h"
#include "http/scope.h"

#include <memory>

namespace vxr::shell {

class QtWindows;
class Notifier;

struct ShellContext {
  app::AppHandle app;
  std::shared_ptr<const app::CommandTable> commands;
  app::HttpScope scope;
  QtWindows* windows = nullptr;  // GUI thread; lives as long as the application
  Notifier* notifier = nullptr;
};

}  // namespace vxr::shell
