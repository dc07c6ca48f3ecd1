// Which window may do what. Pages reach native code through two families of
// calls: the application's own commands and the shell's window, event,
// notification and HTTP operations. Both are decided here, by the calling
// window's label, and only for pages served from the application's origin.
//
// Own commands are gated per window kind:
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
#include <vector>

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

// The HTTP scope: the URL bases under which requests are allowed (normally
// the two account-service bases).
struct HttpScope {
  std::vector<std::string> bases;
};

// The production scope, or the one of VXR_DEMO_API_BASE (one base, or two
// separated by ";") when `demo_bases` holds a usable value. Override bases
// may use plain http only on 127.0.0.1.
HttpScope http_scope(const std::optional<std::string>& demo_bases);

// Whether `url` lies under one of the scope's bases: same scheme, host and
// port, and a path below the base's path after dot segments are resolved.
// A URL that does not parse, or carries user information, is out of scope.
bool in_scope(const HttpScope& scope, std::string_view url);

}  // namespace vxr::app
