// What the Qt layer's pieces share: the application handle, the command
// table, the HTTP scope and agent, and the services pages reach through the
// bridge.
#pragma once

#include "app/app.h"
#include "bridge/dispatch.h"
#include "http/scope.h"
#include "http_client/http_client.h"

#include <memory>

namespace vxr::shell {

class QtWindows;
class Notifier;
class RawTokens;

struct ShellContext {
  app::AppHandle app;
  std::shared_ptr<const app::CommandTable> commands;
  app::HttpScope scope;
  app::http_client::Agent* http = nullptr;  // the pages' requests; none when it could not start
  QtWindows* windows = nullptr;  // GUI thread; lives as long as the application
  Notifier* notifier = nullptr;
  RawTokens* raw = nullptr;  // GUI thread; the windows' tokens of raw results
};

}  // namespace vxr::shell
