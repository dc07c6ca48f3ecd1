/*
 * Answers the shell's commands from the application state. The register function puts each body in
 * the table under its name; a body that takes arguments reads them first and returns the reader's
 * error if one is bad. Session data is copied or counted inside the accessor's callback, and the
 * JSON is built after it.
 */
#include "commands/shell.h"

#include "app/state.h"
#include "app/text.h"
#include "host_events/host_events.h"
#include "log/debug_text.h"
#include "log/log.h"

#include <algorithm>

namespace vxr::app {

namespace {

using core::json::Ordered;

// Carries a reader's error over unchanged, whatever value type the reader had.
template <class T>
Outcome fail(const std::expected<T, std::string>& e) {
  return std::unexpected(e.error());
}

Outcome get_status(Ctx& ctx) {
  const auto& st = ctx.state();
  return Answer(to_json(st->status.get()));
}

Outcome get_session(Ctx& ctx) {
  const auto& st = ctx.state();
  auto session = ctx.text("session");
  if (!session) return fail(session);
  auto info = st->sessions.with([&](const auto& t) -> std::optional<SessionInfo> {
    auto it = t.find(*session);
    if (it == t.end()) return std::nullopt;
    // A copy leaves the callback, so no reference into the table outlives it; an unknown id ends
    // as null, not as an error.
    return it->second;
  });
  return Answer(info ? to_json(*info) : Ordered(nullptr));
}

Outcome debug_log(Ctx& ctx) {
  auto msg = ctx.text("msg");
  if (!msg) return fail(msg);
  // Cutting comes before escaping, so the 500 counts the page's own characters and no escape
  // sequence is cut in half.
  if (core::log::enabled(core::log::Level::Info, "app")) {
    // Page texts may come from a remote side: a line break must not start a log line.
    core::log::info("app", "[{}] {}", ctx.window(), core::escape_controls(truncate_chars(*msg, 500)));
  }
  return null_answer();
}

Outcome mock_incoming(Ctx& ctx) {
  auto from_id = ctx.text("fromId");
  if (!from_id) return fail(from_id);
  auto from_name = ctx.text("fromName");
  if (!from_name) return fail(from_name);
  return std::unexpected(std::string("err.mock_only"));
}

// Host counts the active table entries; viewers counts window labels that start with "viewer-", so
// a plain "viewer" is left out.
Outcome active_sessions(Ctx& ctx) {
  const auto& st = ctx.state();
  const auto& app = ctx.app();
  auto [host, viewers] = st->sessions.with([&](const auto& t) {
    const auto active = std::count_if(t.begin(), t.end(), [](const auto& kv) { return kv.second.active; });
    const auto labels = app->windows->labels();
    const auto v = std::count_if(labels.begin(), labels.end(),
                                 [](const std::string& l) { return l.starts_with("viewer-"); });
    return std::pair<uint64_t, uint64_t>(active, v);
  });
  Ordered o = Ordered::object();
  o["host"] = host;
  o["viewers"] = viewers;
  return Answer(std::move(o));
}

Outcome notify_sessions(Ctx& ctx) {
  auto text = ctx.text("text");
  if (!text) return fail(text);
  notify_all(ctx.app(), *text);
  return null_answer();
}

}  // namespace

void register_shell_commands(CommandTable& table) {
  table.set_call("get_status", get_status);
  table.set_call("get_session", get_session);
  table.set_call("debug_log", debug_log);
  table.set_call("mock_incoming", mock_incoming);
  table.set_call("active_sessions", active_sessions);
  table.set_call("notify_sessions", notify_sessions);
}

}  // namespace vxr::app
