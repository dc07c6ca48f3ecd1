/*
 * Turns the text of one control message into a typed ViewerMsg. ViewerMsg::parse passes the text
 * to detail::read_tagged with a table that pairs each tag with a reader for one alternative of
 * Body. Rows with read_variant are for the types that have a read_json overload here, while
 * read_empty serves the three types without fields. Each read_json binds JSON keys to struct
 * members through json::Fields and returns the status gathered over the whole chain. A failure
 * anywhere leaves parse as nullopt.
 */
#include "proto/viewer_msg.h"

#include "proto/tagged.h"

#include <array>

namespace vxr::core::proto {
namespace viewer_msg {

// No key is required here. Since password is a std::optional, a missing one can be told from an
// empty string, but name and features are plain members and cannot show that difference.
json::Status read_json(const json::Doc& doc, Hello& out) {
  json::Fields f(doc);
  f.optional("password", out.password).optional("pake", out.pake).optional("name", out.name)
      .optional("features", out.features);
  return f.status();
}

json::Status read_json(const json::Doc& doc, Pake& out) {
  json::Fields f(doc);
  f.required("msg", out.msg).required("confirm", out.confirm);
  return f.status();
}

json::Status read_json(const json::Doc& doc, Mm& out) {
  json::Fields f(doc);
  f.required("x", out.x).required("y", out.y);
  return f.status();
}

json::Status read_json(const json::Doc& doc, Mb& out) {
  json::Fields f(doc);
  f.required("b", out.b).required("d", out.d);
  return f.status();
}

json::Status read_json(const json::Doc& doc, Wh& out) {
  json::Fields f(doc);
  f.optional("dx", out.dx).optional("dy", out.dy);
  return f.status();
}

// Kd and Ku have the same members yet stay separate types, so Body can tell them apart. Binding
// the keys once here keeps both messages in step; K needs a code and a mods member.
template <class K>
json::Status read_key(const json::Doc& doc, K& out) {
  json::Fields f(doc);
  f.required("code", out.code).optional("mods", out.mods);
  return f.status();
}
json::Status read_json(const json::Doc& doc, Kd& out) { return read_key(doc, out); }
json::Status read_json(const json::Doc& doc, Ku& out) { return read_key(doc, out); }

json::Status read_json(const json::Doc& doc, Clip& out) {
  json::Fields f(doc);
  f.required("text", out.text);
  return f.status();
}

json::Status read_json(const json::Doc& doc, Chat& out) {
  json::Fields f(doc);
  f.required("text", out.text);
  return f.status();
}

json::Status read_json(const json::Doc& doc, Screen& out) {
  json::Fields f(doc);
  f.required("id", out.id);
  return f.status();
}

json::Status read_json(const json::Doc& doc, FilesOffer& out) {
  json::Fields f(doc);
  f.required("id", out.id).required("files", out.files);
  return f.status();
}

json::Status read_json(const json::Doc& doc, FilesGet& out) {
  json::Fields f(doc);
  f.required("id", out.id);
  return f.status();
}

json::Status read_json(const json::Doc& doc, FilesCancel& out) {
  json::Fields f(doc);
  f.required("id", out.id).optional("reason", out.reason);
  return f.status();
}

json::Status read_json(const json::Doc& doc, Recording& out) {
  json::Fields f(doc);
  f.required("on", out.on);
  return f.status();
}

// The three keys are bound independently, so the handler of the message decides how w, h and
// restore combine.
json::Status read_json(const json::Doc& doc, ResizeRequest& out) {
  json::Fields f(doc);
  f.optional("w", out.w).optional("h", out.h).optional("restore", out.restore);
  return f.status();
}

// Because id is a std::optional, display 0 stays distinct from a message that names no display.
json::Status read_json(const json::Doc& doc, SelectDisplay& out) {
  json::Fields f(doc);
  f.optional("id", out.id).optional("all", out.all);
  return f.status();
}

json::Status read_json(const json::Doc& doc, Wallpaper& out) {
  json::Fields f(doc);
  f.optional("hide", out.hide);
  return f.status();
}

json::Status read_json(const json::Doc& doc, Quality& out) {
  json::Fields f(doc);
  f.optional("mode", out.mode)
      .optional("max_fps", out.max_fps)
      .optional("max_bitrate", out.max_bitrate)
      .optional("scale", out.scale);
  return f.status();
}

}  // namespace viewer_msg

std::optional<ViewerMsg> ViewerMsg::parse(std::string_view text) {
  using detail::read_empty;
  using detail::read_variant;
  // A new message needs a struct, an alternative in Body, a row here and, if it has fields, a
  // read_json overload. The size must grow with the rows: too small does not compile, while too
  // large leaves value-initialised rows at the end.
  static constexpr std::array<detail::TagReader<Body>, 21> kReaders{{
      {"hello", read_variant<Body, Hello>},
      {"pake", read_variant<Body, Pake>},
      {"mm", read_variant<Body, Mm>},
      {"mb", read_variant<Body, Mb>},
      {"wh", read_variant<Body, Wh>},
      {"kd", read_variant<Body, Kd>},
      {"ku", read_variant<Body, Ku>},
      {"clip", read_variant<Body, Clip>},
      {"chat", read_variant<Body, Chat>},
      {"screen", read_variant<Body, Screen>},
      {"cad", read_empty<Body, Cad>},
      {"diag", read_empty<Body, Diag>},
      {"files_offer", read_variant<Body, FilesOffer>},
      {"files_get", read_variant<Body, FilesGet>},
      {"files_cancel", read_variant<Body, FilesCancel>},
      {"recording", read_variant<Body, Recording>},
      {"resize_request", read_variant<Body, ResizeRequest>},
      {"displays", read_empty<Body, Displays>},
      {"select_display", read_variant<Body, SelectDisplay>},
      {"wallpaper", read_variant<Body, Wallpaper>},
      {"quality", read_variant<Body, Quality>},
  }};
  auto body = detail::read_tagged<Body>(text, kReaders);
  if (!body) return std::nullopt;  // the reason never leaves the reader
  return ViewerMsg{std::move(*body)};
}

}  // namespace vxr::core::proto
