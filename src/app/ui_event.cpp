#include "app/ui_event.h"

namespace vxr::app {

namespace ev = core::host::event;
using core::json::Ordered;

namespace {

template <class T>
Ordered opt(const std::optional<T>& v) {
  if (!v) return nullptr;
  if constexpr (std::is_same_v<T, InviteInfo> || std::is_same_v<T, core::proto::Perm>) {
    Ordered o;
    o = to_json(*v);
    return o;
  } else {
    return Ordered(*v);
  }
}

Ordered perm_json(const core::proto::Perm& p) {
  Ordered o;
  core::proto::to_json(o, p);
  return o;
}

template <class... F>
struct Overload : F... {
  using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

}  // namespace

Ordered to_json(const InviteInfo& i) {
  Ordered o = Ordered::object();
  o["created_at"] = i.created_at;
  o["session_limit_secs"] = i.session_limit_secs ? Ordered(*i.session_limit_secs) : Ordered(nullptr);
  o["input"] = i.input;
  o["clipboard"] = i.clipboard;
  o["note"] = i.note;
  return o;
}

Ordered to_json(const SessionInfo& s) {
  Ordered o = Ordered::object();
  o["session"] = s.session;
  o["from_id"] = s.from_id;
  o["from_name"] = s.from_name;
  o["from_alias"] = opt(s.from_alias);
  o["alias_changed_recently"] = s.alias_changed_recently;
  o["message"] = opt(s.message);
  o["via_invite"] = s.via_invite ? to_json(*s.via_invite) : Ordered(nullptr);
  o["active"] = s.active;
  o["perm"] = s.perm ? perm_json(*s.perm) : Ordered(nullptr);
  o["access"] = opt(s.access);
  return o;
}

std::optional<InviteInfo> invite_info(const std::optional<core::proto::Invite>& invite) {
  if (!invite) return std::nullopt;
  return InviteInfo{invite->created_at, invite->session_limit_secs, invite->perm.input,
                    invite->perm.clipboard, invite->note};
}

UiEvent UiEvent::from(core::host::HostEvent event) { return UiEvent(std::move(event)); }

std::string_view UiEvent::type() const {
  return std::visit(
      Overload{
          [](const ev::Registered&) { return "registered"; },
          [](const ev::SignalDisconnected&) { return "signal_disconnected"; },
          [](const ev::IncomingRequest&) { return "incoming_request"; },
          [](const ev::SessionStarted&) { return "session_started"; },
          [](const ev::PermChanged&) { return "perm_changed"; },
          [](const ev::SessionEnded&) { return "session_ended"; },
          [](const ev::Chat&) { return "chat"; },
          [](const ev::PermissionMissing&) { return "permission_missing"; },
          [](const ev::Recording&) { return "recording"; },
          [](const ev::Transfer&) { return "transfer"; },
          [](const ev::Wallpaper&) { return "wallpaper"; },
          [](const ev::SessionLimit&) { return "session_limit"; },
          [](const ev::SessionSummary&) { return "session_summary"; },
          [](const ev::InputGuardSuspicious&) { return "input_guard_suspicious"; },
          [](const ev::UpdateAvailable&) { return "update_available"; },
      },
      event_);
}

std::optional<std::string> UiEvent::session() const {
  return std::visit(
      [](const auto& e) -> std::optional<std::string> {
        if constexpr (requires { e.session; }) {
          return e.session;
        } else {
          return std::nullopt;
        }
      },
      event_);
}

Ordered UiEvent::to_json() const {
  Ordered o = Ordered::object();
  o["type"] = std::string(type());
  std::visit(
      Overload{
          [&](const ev::Registered& e) {
            o["id"] = e.id;
            o["alias"] = opt(e.alias);
          },
          [&](const ev::SignalDisconnected& e) { o["retry_in_secs"] = e.retry_in_secs; },
          [&](const ev::IncomingRequest& e) {
            o["session"] = e.session;
            o["from_id"] = e.from_id;
            o["from_name"] = e.from_name;
            o["from_alias"] = opt(e.from_alias);
            o["alias_changed_recently"] = e.alias_changed_recently;
            o["message"] = opt(e.message);
            auto info = invite_info(e.invite);
            o["via_invite"] = info ? app::to_json(*info) : Ordered(nullptr);
          },
          [&](const ev::SessionStarted& e) {
            o["session"] = e.session;
            o["from_name"] = e.from_name;
            o["trusted"] = e.trusted;
            o["perm"] = perm_json(e.perm);
            o["access"] = e.access;
          },
          [&](const ev::PermChanged& e) {
            o["session"] = e.session;
            o["perm"] = perm_json(e.perm);
          },
          [&](const ev::SessionEnded& e) {
            o["session"] = e.session;
            o["reason"] = e.reason;
          },
          [&](const ev::Chat& e) {
            o["session"] = e.session;
            o["text"] = e.text;
          },
          [&](const ev::PermissionMissing& e) { o["kind"] = e.kind; },
          [&](const ev::Recording& e) {
            o["session"] = e.session;
            o["from_id"] = e.from_id;
            o["on"] = e.on;
          },
          [&](const ev::Transfer& e) {
            o["session"] = e.session;
            o["id"] = e.id;
            o["direction"] = e.direction;
            o["kind"] = e.kind;
            Ordered files = Ordered::array();
            for (const auto& [path, size] : e.files) files.push_back(Ordered::array({path, size}));
            o["files"] = std::move(files);
            o["done"] = e.done;
            o["total"] = e.total;
            o["state"] = e.state;
          },
          [&](const ev::Wallpaper& e) {
            o["session"] = e.session;
            o["hidden"] = e.hidden;
          },
          [&](const ev::SessionLimit& e) {
            o["session"] = e.session;
            o["left_secs"] = e.left_secs;
          },
          [&](const ev::SessionSummary& e) {
            o["session"] = e.session;
            o["summary"] = core::json::Ordered::parse(core::json::dump(e.summary));
          },
          [&](const ev::InputGuardSuspicious& e) { o["session"] = e.session; },
          [&](const ev::UpdateAvailable& e) { o["version"] = e.version; },
      },
      event_);
  return o;
}

}  // namespace vxr::app
