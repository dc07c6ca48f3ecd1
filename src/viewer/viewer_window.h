// Viewer windows: one window per remote computer, labelled after its target.
// This module checks and normalises what the user typed, finds the open
// window of the same computer (by device ID or by an alias pinned to it) and
// decides whether to bring that window forward or to open a new one with its
// label, page address, title and size. It holds no state and touches no
// window: `plan_open` returns what the caller carries out.
//
// Pure functions; any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vxr::app::viewer {

inline constexpr int kWidth = 1280, kHeight = 800;
inline constexpr int kMinWidth = 480, kMinHeight = 320;
// Longest request message handed to a new window, in characters.
inline constexpr size_t kMaxMessageChars = 300;

// The input without any Unicode White_Space character and without "-".
std::string strip_separators(std::string_view text);

// The target of what the user typed: nine ASCII digits (a device ID, typed
// with or without blanks and dashes between the groups) or a lower-case
// alias "name@qv" (name 3 to 25 of a-z 0-9 . _ -, first a letter or digit).
// Anything else fails with "err.id_format".
std::expected<std::string, std::string> normalize_target(std::string_view typed);

bool is_device_id(std::string_view target);

// "viewer-" + the name with every byte but an ASCII letter or digit written
// as "_" and two lower-case hex digits + "-" ("viewer-office_2epc_40qv-" for
// office.pc@qv): every window label of that machine begins with it, no other
// name gives the same prefix, and the final "-" keeps 12345678 from matching
// the windows of 123456789.
std::string viewer_label_prefix(std::string_view name);
std::vector<std::string> viewer_labels(const std::vector<std::string>& names);

// The label of a new window of `target` with random number `n`.
std::string window_label(std::string_view target, uint16_t n);

// Page address (path and query on the application's origin): the target
// with "@" as "%40", "&q=" + quality for one of the four modes (exact
// spelling), "&fit=0" when `no_fit`.
std::string page_address(std::string_view target, const std::optional<std::string>& quality,
                         bool no_fit);

// "123 456 789 - Orvane" for a device ID, "office@qv - Orvane" for an alias.
std::string window_title(std::string_view target);

// Names of the same machine as `target` by the pinned aliases: the device ID
// an alias is pinned to, or every alias pinned to a device ID.
std::vector<std::string> related_names(const std::map<std::string, std::string>& aliases,
                                       const std::string& target);

// The first of `labels` that belongs to `target` or one of its related names.
std::optional<std::string> find_window(const std::vector<std::string>& labels,
                                       const std::map<std::string, std::string>& aliases,
                                       const std::string& target);

// The request message as it is handed over: trimmed, its first 300
// characters; none when nothing is left.
std::optional<std::string> hand_over_message(const std::optional<std::string>& message);

struct OpenRequest {
  std::string target;  // as typed
  std::optional<std::string> password;
  std::optional<std::string> quality;
  std::optional<std::string> message;
};

struct NewWindow {
  std::string label, page, title;
  int width = kWidth, height = kHeight;
  int min_width = kMinWidth, min_height = kMinHeight;
};

// What the opener does. For an existing window: store the password (when one
// is given and not empty) under its label, un-minimise, show, focus and send
// it "viewer-reopen". For a new one: store password and message under the new
// label, then create the window.
struct OpenPlan {
  std::string label;
  bool reuse = false;
  std::optional<std::string> password;
  std::optional<std::string> message;
  std::optional<NewWindow> window;  // present when a window is to be created
};

// `labels` are the open windows' labels, `aliases` the pinned aliases,
// `random` the number for a new label (drawn by the caller).
std::expected<OpenPlan, std::string> plan_open(const OpenRequest& request,
                                               const std::vector<std::string>& labels,
                                               const std::map<std::string, std::string>& aliases,
                                               uint16_t random, bool no_fit);

}  // namespace vxr::app::viewer
