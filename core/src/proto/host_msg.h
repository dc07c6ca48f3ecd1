// The messages the host sends on a session's "control" channel. The host
// never reads them back.
#pragma once

#include "proto/clipxfer.h"
#include "proto/json.h"
#include "proto/perm.h"
#include "proto/screen.h"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace vxr::core::proto {

// The variants of HostMsg, in declaration order. A std::optional member is
// left out entirely when none, except where noted.
namespace host_msg {

struct Waiting {
  std::optional<std::string> reason{};
  bool operator==(const Waiting&) const = default;
};
struct AuthOk {
  proto::Perm perm{};
  std::vector<Screen> screens{};
  std::uint32_t active = 0;
  std::optional<std::string> pake_confirm{};  // only after the password exchange
  bool operator==(const AuthOk&) const = default;
};
struct AuthDenied {
  std::string reason{};
  bool operator==(const AuthDenied&) const = default;
};
struct Perm {
  proto::Perm perm{};
  bool operator==(const Perm&) const = default;
};
struct Clip {
  std::string text{};
  bool operator==(const Clip&) const = default;
};
struct Chat {
  std::string text{};
  bool operator==(const Chat&) const = default;
};
struct DiagReport {
  json::Value data{};
  bool operator==(const DiagReport&) const = default;
};
struct Caps {
  std::uint32_t v = 1;
  std::vector<std::string> features{};
  bool operator==(const Caps&) const = default;

  // What this host supports: the twelve features and "clip_text" (it takes
  // a text too long for one message as a "text" blob on "clip-bin"), then
  // "resize" when the shown display offers display modes.
  static Caps for_host(bool resize);
};
struct Resize {
  std::uint32_t w = 0;
  std::uint32_t h = 0;
  std::uint32_t original_w = 0;
  std::uint32_t original_h = 0;
  bool changed = false;
  bool operator==(const Resize&) const = default;
};
struct Displays {
  std::vector<Screen> screens{};
  std::optional<std::uint32_t> active{};  // written as null when none (all displays shown)
  bool all = false;
  bool all_supported = false;
  bool operator==(const Displays&) const = default;
};
struct FilesOffer {
  std::uint32_t id = 0;
  std::vector<clipxfer::FileEntry> files{};
  std::uint64_t total = 0;
  bool needs_approval = false;  // written only when true
  bool operator==(const FilesOffer&) const = default;
};
struct FilesGet {
  std::uint32_t id = 0;
  bool operator==(const FilesGet&) const = default;
};
struct FilesCancel {
  std::uint32_t id = 0;
  std::string reason{};
  bool operator==(const FilesCancel&) const = default;
};
struct FilesDone {
  std::uint32_t id = 0;
  bool operator==(const FilesDone&) const = default;
};
struct Recording {
  bool on = false;
  bool accepted = false;
  std::optional<std::string> reason{};
  bool operator==(const Recording&) const = default;
};
struct Updating {
  bool operator==(const Updating&) const = default;
};
struct Error {
  std::string code{};
  std::string msg{};
  bool operator==(const Error&) const = default;
};
struct Wallpaper {
  bool hidden = false;
  bool automatic = false;  // the key "auto": the change came from the automatic policy
  bool operator==(const Wallpaper&) const = default;
};
struct Xfer {
  std::uint32_t id = 0;
  std::string dir{};  // "from_host" or "to_host"
  std::vector<std::pair<std::string, std::uint64_t>> files{};  // [path, size] each
  std::uint64_t total = 0;
  std::uint64_t done = 0;
  std::string state{};
  bool operator==(const Xfer&) const = default;
};
struct HostState {
  std::string state{};  // "normal", "locked" or "display_off"
  bool cad = false;
  bool operator==(const HostState&) const = default;
};
struct InputBlocked {
  std::string reason{};  // "own_window" or "elevated"
  bool operator==(const InputBlocked&) const = default;
};
struct SessionLimit {
  std::uint64_t left_secs = 0;
  bool operator==(const SessionLimit&) const = default;
};
// A prepared object with its own "t" (password-exchange offer, session
// summary), written unchanged as a sorted tree.
struct Raw {
  json::Value value{};
  bool operator==(const Raw&) const = default;
};
// The statistics object (its "t" is "stats"), written unchanged as a sorted tree.
struct Stats {
  json::Value value{};
  bool operator==(const Stats&) const = default;
};

}  // namespace host_msg

struct HostMsg {
  using Waiting = host_msg::Waiting;
  using AuthOk = host_msg::AuthOk;
  using AuthDenied = host_msg::AuthDenied;
  using Perm = host_msg::Perm;
  using Clip = host_msg::Clip;
  using Chat = host_msg::Chat;
  using DiagReport = host_msg::DiagReport;
  using Caps = host_msg::Caps;
  using Resize = host_msg::Resize;
  using Displays = host_msg::Displays;
  using FilesOffer = host_msg::FilesOffer;
  using FilesGet = host_msg::FilesGet;
  using FilesCancel = host_msg::FilesCancel;
  using FilesDone = host_msg::FilesDone;
  using Recording = host_msg::Recording;
  using Updating = host_msg::Updating;
  using Error = host_msg::Error;
  using Wallpaper = host_msg::Wallpaper;
  using Xfer = host_msg::Xfer;
  using HostState = host_msg::HostState;
  using InputBlocked = host_msg::InputBlocked;
  using SessionLimit = host_msg::SessionLimit;
  using Raw = host_msg::Raw;
  using Stats = host_msg::Stats;

  using Body = std::variant<Waiting, AuthOk, AuthDenied, Perm, Clip, Chat, DiagReport, Caps,
                            Resize, Displays, FilesOffer, FilesGet, FilesCancel, FilesDone,
                            Recording, Updating, Error, Wallpaper, Xfer, HostState, InputBlocked,
                            SessionLimit, Raw, Stats>;
  Body body;
  bool operator==(const HostMsg&) const = default;

  // Compact JSON: "t" first and the members in declaration order; Raw and
  // Stats as their sorted tree alone. Empty only if the writer itself failed.
  std::string to_json() const;
};

}  // namespace vxr::core::proto
