/*
 * Writes the host's control messages as JSON text. `HostMsg::to_json` visits the variant: most
 * types go through their `record` overload, which starts from `tagged` and adds the members one
 * after another, and two prepared trees are dumped as they are. The ordered object keeps insertion
 * order, so the order of the assignments is the order on the wire. No state is shared between
 * calls.
 */
#include "proto/host_msg.h"

namespace vxr::core::proto {
namespace host_msg {
namespace {

using json::Ordered;

// Every `record` begins here, since the key set first is the key written first; adding "t" later
// would move it behind the members.
Ordered tagged(std::string_view t) {
  Ordered o = Ordered::object();
  o["t"] = t;
  return o;
}

// nlohmann reads a brace list made up of name and value pairs as an object, so each screen becomes
// {"id":…,"w":…,"h":…,"name":…}. An empty list gives [].
Ordered screens(const std::vector<Screen>& list) {
  Ordered a = Ordered::array();
  for (const auto& s : list) a.push_back({{"id", s.id}, {"w", s.w}, {"h", s.h}, {"name", s.name}});
  return a;
}

Ordered record(const Waiting& m) {
  auto o = tagged("waiting");
  if (m.reason) o["reason"] = *m.reason;
  return o;
}

Ordered record(const AuthOk& m) {
  auto o = tagged("auth_ok");
  o["perm"] = m.perm;
  o["screens"] = screens(m.screens);
  o["active"] = m.active;
  if (m.pake_confirm) o["pake_confirm"] = *m.pake_confirm;
  return o;
}

Ordered record(const AuthDenied& m) {
  auto o = tagged("auth_denied");
  o["reason"] = m.reason;
  return o;
}

Ordered record(const Perm& m) {
  auto o = tagged("perm");
  o["perm"] = m.perm;
  return o;
}

Ordered record(const Clip& m) {
  auto o = tagged("clip");
  o["text"] = m.text;
  return o;
}

Ordered record(const Chat& m) {
  auto o = tagged("chat");
  o["text"] = m.text;
  return o;
}

Ordered record(const DiagReport& m) {
  auto o = tagged("diag_report");
  // Converts the sorted tree into the ordered type: the names inside "data" stay in ascending
  // order, while the message around it keeps its insertion order.
  o["data"] = Ordered(m.data);
  return o;
}

Ordered record(const Caps& m) {
  auto o = tagged("caps");
  o["v"] = m.v;
  o["features"] = m.features;
  return o;
}

Ordered record(const Resize& m) {
  auto o = tagged("resize");
  o["w"] = m.w;
  o["h"] = m.h;
  o["original_w"] = m.original_w;
  o["original_h"] = m.original_h;
  o["changed"] = m.changed;
  return o;
}

Ordered record(const Displays& m) {
  auto o = tagged("displays");
  o["screens"] = screens(m.screens);
  // Without an active screen the key stays and holds null, unlike the optional reasons, which are
  // left out. Both arms are wrapped in `Ordered` because the conditional needs one common type.
  o["active"] = m.active ? Ordered(*m.active) : Ordered(nullptr);
  o["all"] = m.all;
  o["all_supported"] = m.all_supported;
  return o;
}

Ordered record(const FilesOffer& m) {
  auto o = tagged("files_offer");
  o["id"] = m.id;
  // Set before the loop so that an offer without entries still carries "files":[] instead of
  // lacking the key. Each entry is converted by the `to_json` overload beside `FileEntry`.
  o["files"] = Ordered::array();
  for (const auto& e : m.files) o["files"].push_back(e);
  o["total"] = m.total;
  if (m.needs_approval) o["needs_approval"] = true;
  return o;
}

Ordered record(const FilesGet& m) {
  auto o = tagged("files_get");
  o["id"] = m.id;
  return o;
}

Ordered record(const FilesCancel& m) {
  auto o = tagged("files_cancel");
  o["id"] = m.id;
  o["reason"] = m.reason;
  return o;
}

Ordered record(const FilesDone& m) {
  auto o = tagged("files_done");
  o["id"] = m.id;
  return o;
}

Ordered record(const Recording& m) {
  auto o = tagged("recording");
  o["on"] = m.on;
  o["accepted"] = m.accepted;
  if (m.reason) o["reason"] = *m.reason;
  return o;
}

Ordered record(const Updating&) { return tagged("updating"); }

Ordered record(const Error& m) {
  auto o = tagged("error");
  o["code"] = m.code;
  o["msg"] = m.msg;
  return o;
}

Ordered record(const Wallpaper& m) {
  auto o = tagged("wallpaper");
  o["hidden"] = m.hidden;
  // `auto` is a C++ keyword, so the member cannot share the key's name.
  o["auto"] = m.automatic;
  return o;
}

Ordered record(const Xfer& m) {
  auto o = tagged("xfer");
  o["id"] = m.id;
  o["dir"] = m.dir;
  o["files"] = Ordered::array();
  // Each pair becomes an array of two, not an object: a path "a.txt" with size 12 is written as
  // ["a.txt",12].
  for (const auto& [path, size] : m.files) o["files"].push_back(Ordered::array({path, size}));
  o["total"] = m.total;
  o["done"] = m.done;
  o["state"] = m.state;
  return o;
}

Ordered record(const HostState& m) {
  auto o = tagged("host_state");
  o["state"] = m.state;
  o["cad"] = m.cad;
  return o;
}

Ordered record(const InputBlocked& m) {
  auto o = tagged("input_blocked");
  o["reason"] = m.reason;
  return o;
}

Ordered record(const SessionLimit& m) {
  auto o = tagged("session_limit");
  o["left_secs"] = m.left_secs;
  return o;
}

}  // namespace

// The leading 1 is the value of `v`. "resize" goes at the end, making 14 features instead of 13.
Caps Caps::for_host(bool resize) {
  Caps c{1,
         {"quality", "stats", "displays", "diag", "error", "clip", "chat", "recording", "perm",
          "clip_image", "files", "wallpaper", "clip_text"}};
  if (resize) c.features.emplace_back("resize");
  return c;
}

}  // namespace host_msg

std::string HostMsg::to_json() const {
  return std::visit(
      [](const auto& m) -> std::string {
        using M = std::decay_t<decltype(m)>;
        // The choice has to be made at compile time: these two types have no `record` overload, so
        // the other branch would not compile for them. For the same reason a new variant does not
        // build until it gets an overload.
        if constexpr (std::is_same_v<M, Raw> || std::is_same_v<M, Stats>) {
          return json::dump(m.value);
        } else {
          return json::dump(host_msg::record(m));
        }
      },
      body);
}

}  // namespace vxr::core::proto
