// The application's end of the host-event queue: each host event becomes a
// page event, is applied to AppState (signalling status, device ID, session
// table), may open a session window or start an update pass, and is then
// broadcast as "host-event". One pump per start of the core host.
#pragma once

#include "app/app.h"
#include "app/ui_event.h"
#include "host/commands.h"
#include "runtime/queue.h"

#include <string>

namespace vxr::app {

// Runs until the queue is closed and drained.
core::runtime::Task<void> host_event_pump(AppHandle app,
                                          core::runtime::Receiver<core::host::HostEvent> events);

// Applies and broadcasts one event.
void on_host_event(const AppHandle& app, const UiEvent& event);

// A chat text to every active session of the running host.
void notify_all(const AppHandle& app, const std::string& text);

// Active host sessions plus open viewer windows.
uint64_t active_count(const AppHandle& app);

// The session's window: focused when it exists and `focus` is set, else
// built as "accept-<session>" on accept.html.
void open_session_window(const AppHandle& app, const std::string& session, bool focus);

}  // namespace vxr::app
