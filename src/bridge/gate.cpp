#include "bridge/gate.h"

#include "app/text.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

namespace vxr::app {

namespace {

constexpr std::array kMainCommands = {
    "get_status",     "mock_incoming",   "debug_log",       "get_config",    "set_config",
    "set_password",   "set_autostart",   "secret_get",      "secret_set",    "secret_del",
    "os_permissions", "open_os_settings", "open_logs",      "open_page",     "viewer_identity",
    "open_viewer",    "clip_write",      "about_info",      "update_check_now",
    "update_status",  "release_notes",   "set_update_notice"};

constexpr std::array kViewerCommands = {
    "viewer_identity", "viewer_pub",     "take_viewer_password", "take_viewer_message",
    "sign_offer",      "host_verify",    "host_repin",           "alias_check",
    "alias_pin",       "pake_respond",   "pake_confirmed",       "clip_read",
    "clip_write",      "clipx_files",    "clipx_read",           "clipx_read_sha",
    "clipx_image_get", "clipx_image_set", "clipx_recv_begin",    "clipx_recv_chunk",
    "clipx_recv_file_end", "clipx_recv_done", "clipx_recv_cancel", "clipx_reveal",
    "clipx_demo",      "demo_retry",     "debug_log",            "update_check_now",
    "secret_get",      "secret_set",     "secret_del"};

constexpr std::array kAcceptCommands = {
    "get_session",   "get_config",          "accept",         "reject",
    "end",           "set_permission",      "disable_input_guard", "cancel_transfer",
    "answer_file_request", "send_chat",     "debug_log"};

template <size_t N>
bool listed(const std::array<const char*, N>& names, std::string_view command) {
  return std::any_of(names.begin(), names.end(),
                     [&](const char* n) { return command == std::string_view(n); });
}

}  // namespace

WindowKind window_kind(std::string_view label) {
  if (label == "main") return WindowKind::Main;
  if (label.starts_with("viewer-")) return WindowKind::Viewer;
  if (label.starts_with("accept-")) return WindowKind::Accept;
  return WindowKind::Other;
}

std::optional<std::string> command_refusal(std::string_view command, std::string_view label,
                                           const std::optional<std::string>& session) {
  bool allowed = false;
  switch (window_kind(label)) {
    case WindowKind::Main:
      allowed = listed(kMainCommands, command);
      break;
    case WindowKind::Viewer:
      allowed = listed(kViewerCommands, command);
      break;
    case WindowKind::Accept:
      allowed = listed(kAcceptCommands, command) &&
                (!session || label.substr(7) == sanitize_label(*session));
      break;
    case WindowKind::Other:
      break;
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
