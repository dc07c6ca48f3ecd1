// Which window may do what. Pages reach native code through two families of
// calls: the application's own commands and the shell's window, event,
// notification and HTTP operations. Both are decided here, by the calling
// window's label, and only for pages served from the application's origin
// (the HTTP operation's URL scope is http/scope.h).
//
// Own commands are gated per window kind, by the rights of their row in the
// command catalogue (bridge/catalogue.h):
//   main       the main window's commands (status, settings, secrets, viewer
//              opening, updates, ...)
//   viewer-*   the viewer's native side, secrets and a manual update check
//   accept-*   the session window's commands, and only for its own session
//   other      nothing
// Pure; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vxr::app {

enum class WindowKind { Main, Viewer, Accept, Other };

WindowKind window_kind(std::string_view label);

// The refusal text when the window `label` may not call `command`, or none.
// `session` is the call's "session" argument when it is a text: a session
// window may only act on the session its label was made from.
std::optional<std::string> command_refusal(std::string_view command, std::string_view label,
                                           const std::optional<std::string>& session);

// Whether a window may use the shell's own operations (window control,
// events, notifications, HTTP): "main", "viewer-*" and "accept-*", and only
// from a local page.
bool operations_allowed(std::string_view label, bool local_page);

// Whether the event `name` is delivered to the window `label`. "host-event"
// carries the host's sessions and goes only to the main and session windows.
bool event_delivered(std::string_view name, std::string_view label);

}  // namespace vxr::app
