// The messages a viewer sends on a session's "control" channel.
#pragma once

#include "proto/clipxfer.h"
#include "proto/json.h"
#include "proto/perm.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vxr::core::proto {

// The variants of ViewerMsg, in declaration order.
namespace viewer_msg {

// A plain-text password is only carried so the session can discard it.
struct Hello {
  std::optional<std::string> password{};
  bool pake = false;
  std::string name{};
  // What the viewer takes beyond the common messages; a viewer that names
  // none gets only those.
  std::vector<std::string> features{};
  bool operator==(const Hello&) const = default;
};
struct Pake {
  std::string msg{};
  std::string confirm{};
  bool operator==(const Pake&) const = default;
};
// Pointer position as fractions of the shown screen; not clamped here.
struct Mm {
  double x = 0;
  double y = 0;
  bool operator==(const Mm&) const = default;
};
struct Mb {
  std::uint8_t b = 0;  // 0 left, 1 middle, 2 and above right
  bool d = false;      // pressed
  bool operator==(const Mb&) const = default;
};
struct Wh {
  double dx = 0;
  double dy = 0;
  bool operator==(const Wh&) const = default;
};
struct Kd {
  std::string code{};
  std::vector<std::string> mods{};
  bool operator==(const Kd&) const = default;
};
struct Ku {
  std::string code{};
  std::vector<std::string> mods{};
  bool operator==(const Ku&) const = default;
};
struct Clip {
  std::string text{};
  bool operator==(const Clip&) const = default;
};
struct Chat {
  std::string text{};
  bool operator==(const Chat&) const = default;
};
struct Screen {
  std::uint32_t id = 0;
  bool operator==(const Screen&) const = default;
};
struct Cad {
  bool operator==(const Cad&) const = default;
};
struct Diag {
  bool operator==(const Diag&) const = default;
};
struct FilesOffer {
  std::uint32_t id = 0;
  std::vector<clipxfer::FileEntry> files{};
  bool operator==(const FilesOffer&) const = default;
};
struct FilesGet {
  std::uint32_t id = 0;
  bool operator==(const FilesGet&) const = default;
};
struct FilesCancel {
  std::uint32_t id = 0;
  std::optional<std::string> reason{};
  bool operator==(const FilesCancel&) const = default;
};
struct Recording {
  bool on = false;
  bool operator==(const Recording&) const = default;
};
struct ResizeRequest {
  std::uint32_t w = 0;
  std::uint32_t h = 0;
  bool restore = false;
  bool operator==(const ResizeRequest&) const = default;
};
struct Displays {
  bool operator==(const Displays&) const = default;
};
struct SelectDisplay {
  std::optional<std::uint32_t> id{};
  bool all = false;
  bool operator==(const SelectDisplay&) const = default;
};
// none hands the choice back to the automatic policy.
struct Wallpaper {
  std::optional<bool> hide{};
  bool operator==(const Wallpaper&) const = default;
};
// As the viewer sent it; the quality controller bounds the values.
struct Quality {
  std::optional<QualityMode> mode{};
  std::optional<std::uint32_t> max_fps{};
  std::optional<std::uint32_t> max_bitrate{};  // bits per second
  std::optional<double> scale{};
  bool operator==(const Quality&) const = default;
};

}  // namespace viewer_msg

struct ViewerMsg {
  using Hello = viewer_msg::Hello;
  using Pake = viewer_msg::Pake;
  using Mm = viewer_msg::Mm;
  using Mb = viewer_msg::Mb;
  using Wh = viewer_msg::Wh;
  using Kd = viewer_msg::Kd;
  using Ku = viewer_msg::Ku;
  using Clip = viewer_msg::Clip;
  using Chat = viewer_msg::Chat;
  using Screen = viewer_msg::Screen;
  using Cad = viewer_msg::Cad;
  using Diag = viewer_msg::Diag;
  using FilesOffer = viewer_msg::FilesOffer;
  using FilesGet = viewer_msg::FilesGet;
  using FilesCancel = viewer_msg::FilesCancel;
  using Recording = viewer_msg::Recording;
  using ResizeRequest = viewer_msg::ResizeRequest;
  using Displays = viewer_msg::Displays;
  using SelectDisplay = viewer_msg::SelectDisplay;
  using Wallpaper = viewer_msg::Wallpaper;
  using Quality = viewer_msg::Quality;

  using Body = std::variant<Hello, Pake, Mm, Mb, Wh, Kd, Ku, Clip, Chat, Screen, Cad, Diag,
                            FilesOffer, FilesGet, FilesCancel, Recording, ResizeRequest, Displays,
                            SelectDisplay, Wallpaper, Quality>;
  Body body;
  bool operator==(const ViewerMsg&) const = default;

  // The text of one channel message (already checked to be UTF-8) as a
  // message; none for every kind of invalid message. Logs nothing.
  static std::optional<ViewerMsg> parse(std::string_view text);
};

}  // namespace vxr::core::proto
