/*
 * Turns a window label into a kind and lets the kind decide on commands, shell operations and
 * events. A command also needs the kind's rights bit in its catalogue row. Nothing is stored
 * between calls.
 */
#include "bridge/gate.h"

#include "app/text.h"
#include "bridge/catalogue.h"

#include <fmt/format.h>

namespace vxr::app {

namespace {

// The rights bit of a window kind; none for windows that call nothing.
uint8_t rights_of(WindowKind kind) {
  switch (kind) {
    case WindowKind::Main:
      return kMain;
    case WindowKind::Viewer:
      return kViewer;
    case WindowKind::Accept:
      return kAccept;
    case WindowKind::Other:
      break;
  }
  return kNoWindow;
}

}  // namespace

WindowKind window_kind(std::string_view label) {
  // The main label must match exactly, the others by prefix with the dash: "viewer-" is a viewer,
  // while "viewer" falls through to Other.
  if (label == "main") return WindowKind::Main;
  if (label.starts_with("viewer-")) return WindowKind::Viewer;
  if (label.starts_with("accept-")) return WindowKind::Accept;
  return WindowKind::Other;
}

std::optional<std::string> command_refusal(std::string_view command, std::string_view label,
                                           const std::optional<std::string>& session) {
  const auto kind = window_kind(label);
  const CommandSpec* spec = find_command(command);
  bool allowed = spec && (spec->windows & rights_of(kind)) != 0;
  // A session window may only act on the session its label was made from.
  if (allowed && kind == WindowKind::Accept && session) {
    // The prefix "accept-" is 7 characters, so "accept-abc1" leaves "abc1". The session id goes
    // through the same filter as the label, which is how "abc.1" still matches.
    allowed = label.substr(7) == sanitize_label(*session);
  }
  if (allowed) return std::nullopt;
  return fmt::format("command {} not allowed in window {}", command, label);
}

bool operations_allowed(std::string_view label, bool local_page) {
  return local_page && window_kind(label) != WindowKind::Other;
}

bool event_delivered(std::string_view name, std::string_view label) {
  if (name != "host-event") return true;
  const auto kind = window_kind(label);
  return kind == WindowKind::Main || kind == WindowKind::Accept;
}

}  // namespace vxr::app
