/*
 * Carries the host's events into the application: its connection status, its session table, its
 * windows and its pages. The pump takes events from the channel one at a time and hands each to
 * `on_host_event`, which updates the shared state first, opens a session window where one is due,
 * and last forwards the event to the pages as "host-event". `notify_all` and `active_count` read
 * the same session table. The table is reached only through `sessions.with`, and calls to the host
 * or the windows are made after that returns.
 */
#include "host_events/host_events.h"

#include "app/hooks.h"
#include "app/state.h"
#include "app/text.h"
#include "log/log.h"

#include <algorithm>

namespace vxr::app {

namespace ev = core::host::event;

namespace {

// The session-table rules; true when a new entry was inserted.
bool apply_to_table(AppState& st, const UiEvent& event) {
  // The result tells the caller whether a session window is still due. Event types without a
  // branch here leave the table alone.
  return std::visit(
      [&](const auto& e) -> bool {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, ev::IncomingRequest>) {
          // Waiting entry: inactive and with no permissions or access until SessionStarted fills
          // them in.
          SessionInfo info{e.session, e.from_id, e.from_name, e.from_alias,
                           e.alias_changed_recently, e.message, invite_info(e.invite),
                           false, std::nullopt, std::nullopt};
          st.sessions.with([&](auto& t) { t[e.session] = std::move(info); });
          return false;
        } else if constexpr (std::is_same_v<E, ev::SessionStarted>) {
          // A session that was requested first keeps its entry and the caller's details, and false
          // is returned because its window was opened with the request. One that starts without a
          // request gets a short entry, and true asks for a window.
          return st.sessions.with([&](auto& t) {
            auto it = t.find(e.session);
            if (it != t.end()) {
              it->second.active = true;
              it->second.perm = e.perm;
              it->second.access = e.access;
              return false;
            }
            SessionInfo info;
            info.session = e.session;
            info.from_name = e.from_name;
            info.active = true;
            info.perm = e.perm;
            info.access = e.access;
            t.emplace(e.session, std::move(info));
            return true;
          });
        } else if constexpr (std::is_same_v<E, ev::PermChanged>) {
          st.sessions.with([&](auto& t) {
            // A change for a session not in the table is dropped; it must not create an entry.
            if (auto it = t.find(e.session); it != t.end()) it->second.perm = e.perm;
          });
          return false;
        } else if constexpr (std::is_same_v<E, ev::SessionEnded>) {
          st.sessions.with([&](auto& t) { t.erase(e.session); });
          return false;
        } else {
          return false;
        }
      },
      event.event());
}

void apply_registered(const AppHandle& app, AppState& st, const ev::Registered& e) {
  st.status.set(Online{e.id, e.alias});
  // Compares and stores under one lock. A missing ID counts as different, so the first
  // registration saves, while registering again with the same ID writes nothing.
  const bool changed = st.config.with([&](auto& c) {
    const bool differs = c.device_id != e.id;
    c.device_id = e.id;
    return differs;
  });
  if (changed) app->settings->save(st);
}

}  // namespace

void open_session_window(const AppHandle& app, const std::string& session, bool focus) {
  WindowSpec w;
  // The session ID is cleaned for use as a label and percent-encoded for the URL, as the two allow
  // different characters.
  w.label = "accept-" + sanitize_label(session);
  w.page = "/accept.html?session=" + percent_encode(session);
  w.title = std::string(kBrand);
  w.width = 440;
  w.height = 680;
  w.min_width = 420;
  w.min_height = 560;
  w.focus = focus;
  // The session goes on without its window; the main window still hears of it.
  if (auto made = app->windows->open(std::move(w)); !made) {
    core::log::warn("app", "okno sesji {}: {}", session, made.error());
  }
}

void on_host_event(const AppHandle& app, const UiEvent& event) {
  const auto& st = app->state;
  const auto& e = event.event();
  if (const auto* reg = std::get_if<ev::Registered>(&e)) {
    apply_registered(app, *st, *reg);
  } else if (const auto* off = std::get_if<ev::SignalDisconnected>(&e)) {
    st->status.set(Offline{off->retry_in_secs});
  } else if (const auto* req = std::get_if<ev::IncomingRequest>(&e)) {
    // The entry goes in before the window opens, so its page can find the session from the start.
    apply_to_table(*st, event);
    open_session_window(app, req->session, true);
  } else if (const auto* started = std::get_if<ev::SessionStarted>(&e)) {
    demo_end_hook(app, started->session);
    if (apply_to_table(*st, event)) open_session_window(app, started->session, false);
  } else if (const auto* upd = std::get_if<ev::UpdateAvailable>(&e)) {
    core::log::info("app", "aktualizacja: serwer ogłosił {}", upd->version);
    app->updates->start_pass();
  } else {
    apply_to_table(*st, event);
  }
  // Sent last, so a page that reacts by asking for state gets the state after this event.
  app->windows->emit("host-event", core::json::dump(event.to_json()), std::nullopt);
}

core::runtime::Task<void> host_event_pump(AppHandle app,
                                          core::runtime::Receiver<core::host::HostEvent> events) {
  // Lives in the coroutine's frame, so the pump is counted until it ends. `app` is taken by value
  // for the same reason: a reference could outlive the caller's handle.
  const App::PumpCount counted(*app);
  for (;;) {
    auto next = co_await events.recv();
    if (!next) break;
    on_host_event(app, UiEvent::from(std::move(*next)));
  }
}

void notify_all(const AppHandle& app, const std::string& text) {
  const auto& st = app->state;
  // The IDs are copied out first, so the session table and the host are never locked together.
  // Sessions still waiting for an answer get no message.
  std::vector<std::string> ids = st->sessions.with([](const auto& t) {
    std::vector<std::string> out;
    for (const auto& [id, info] : t) {
      if (info.active) out.push_back(id);
    }
    return out;
  });
  st->host.with([&](auto& h) {
    if (!h) return;
    for (const auto& id : ids) h->send_chat(id, text);
  });
}

uint64_t active_count(const AppHandle& app) {
  uint64_t n = 0;
  n = app->state->sessions.with([](const auto& t) {
    return static_cast<uint64_t>(
        std::count_if(t.begin(), t.end(), [](const auto& kv) { return kv.second.active; }));
  });
  // Windows with a "viewer-" label are added to the active host sessions. Session windows are
  // labelled "accept-" and so are not counted twice.
  for (const auto& label : app->windows->labels()) {
    if (label.starts_with("viewer-")) ++n;
  }
  return n;
}

}  // namespace vxr::app
