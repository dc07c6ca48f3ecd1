/*
 * Turns the page's session calls into commands for the running host, and records accepted or
 * changed permissions in the shared session table. Each body reads its arguments first and returns
 * on the first bad one, so a malformed call changes nothing. Decisions that widen access then ask
 * the input guard, before anything is stored. Where the table is updated, the host is called only
 * after that step has ended, with the same permission set that was stored.
 */
#include "commands/session.h"

#include "app/state.h"
#include "host/host.h"
#include "log/log.h"

#include <fmt/format.h>

#include <array>
#include <optional>
#include <utility>

namespace vxr::app {

namespace {

using core::json::Doc;
using core::proto::Perm;

constexpr uint64_t kGuardMs = 2500;
constexpr std::string_view kRemoteInput = "perm.remote_input";

template <class T>
Outcome fail(const std::expected<T, std::string>& e) {
  return std::unexpected(e.error());
}
Outcome fail(std::string_view text) { return std::unexpected(std::string(text)); }

// The eight flags in declaration order.
constexpr std::array<std::string_view, 8> kFlagNames = {
    "input", "clipboard", "files", "files_from_host", "audio", "restart", "diag", "recording"};

// The pointers must stand in the same order as kFlagNames, because callers pair the two by index:
// 3 is "files_from_host" in both. `i` must be below 8, as nothing is checked here. The reference
// points into `p`, not into the local array, so it stays valid after the return.
bool& flag_of(Perm& p, size_t i) {
  std::array<bool*, 8> flags = {&p.input, &p.clipboard, &p.files, &p.files_from_host,
                                &p.audio, &p.restart,   &p.diag,  &p.recording};
  return *flags[i];
}

// A page's set starts from these values for what it leaves out: an accepted
// session may still be asked for a diagnostics report.
Perm page_defaults() {
  Perm p;
  p.diag = true;
  return p;
}

// The flag a session window may switch, none for any other name.
bool* switchable(Perm& p, std::string_view name) {
  // audio, restart, diag and recording end in null, so set_permission refuses them by name.
  if (name == "input") return &p.input;
  if (name == "clipboard") return &p.clipboard;
  if (name == "files") return &p.files;
  if (name == "files_from_host") return &p.files_from_host;
  return nullptr;
}

core::json::Ordered perm_json(const Perm& p) {
  core::json::Ordered o = core::json::Ordered::object();
  // flag_of needs a mutable set, so the flags are read from a copy.
  Perm copy = p;
  for (size_t i = 0; i < kFlagNames.size(); ++i) o[std::string(kFlagNames[i])] = flag_of(copy, i);
  return o;
}

// Runs `f` on the running host's handle under the host lock; nothing without one.
template <class F>
void with_host(AppState& st, F&& f) {
  st.host.with([&](const std::optional<core::host::HostHandle>& h) {
    if (h) f(*h);
  });
}

struct SessionArgs {
  std::shared_ptr<AppState> st;
  std::string session;
};

// Only reads the name; whether such a session exists is left to the caller.
std::expected<SessionArgs, std::string> session_args(Ctx& ctx) {
  auto session = ctx.text("session");
  if (!session) return std::unexpected(session.error());
  return SessionArgs{ctx.state(), std::move(*session)};
}

// The set is parsed before the guard is asked, so a malformed `perm` is reported as a bad argument
// even right after remote input.
Outcome accept(Ctx& ctx, const InputGuard& guard) {
  auto a = session_args(ctx);
  if (!a) return fail(a);
  auto raw = ctx.value("perm");
  if (!raw) return fail(raw);
  auto perm = read_page_perm(*raw);
  if (!perm) return fail(ctx.bad_arg("perm", perm.error()));
  if (guard(kGuardMs)) {
    core::log::warn("app", "sesja {}: akceptacja odrzucona - zdalne wejście", a->session);
    return fail(kRemoteInput);
  }
  // The flag is tested and set in one step, so the settings are saved only by the accept that
  // flips it, not by each one.
  const bool first = a->st->config.with([](config::Config& c) {
    if (c.scam_warning_seen) return false;
    c.scam_warning_seen = true;
    return true;
  });
  if (first) ctx.app()->settings->save(*a->st);
  a->st->sessions.with([&](std::map<std::string, SessionInfo>& table) {
    // A session missing from the table is skipped here, yet the host still gets the accept and the
    // page a null answer.
    auto it = table.find(a->session);
    if (it == table.end()) return;
    it->second.perm = *perm;
    it->second.access = "attended";
  });
  with_host(*a->st, [&](const core::host::HostHandle& h) { h.accept(a->session, *perm); });
  return null_answer();
}

Outcome reject(Ctx& ctx) {
  auto a = session_args(ctx);
  if (!a) return fail(a);
  with_host(*a->st, [&](const core::host::HostHandle& h) { h.reject(a->session); });
  return null_answer();
}

Outcome end(Ctx& ctx) {
  auto a = session_args(ctx);
  if (!a) return fail(a);
  with_host(*a->st, [&](const core::host::HostHandle& h) { h.end(a->session); });
  return null_answer();
}

// `confirmed` is read for a revocation too, so a failed read of it stops either kind of change.
// Only a grant must have it true: files=true with confirmed=false ends in "perm.need_confirm"
// without asking the guard, while files=false with confirmed=false goes through.
Outcome set_permission(Ctx& ctx, const InputGuard& guard) {
  auto a = session_args(ctx);
  if (!a) return fail(a);
  auto name = ctx.text("name");
  if (!name) return fail(name);
  auto value = ctx.flag("value");
  if (!value) return fail(value);
  auto confirmed = ctx.flag("confirmed");
  if (!confirmed) return fail(confirmed);

  if (*value && !*confirmed) return fail("perm.need_confirm");
  if (*value && guard(kGuardMs)) {
    core::log::warn("app", "sesja {}: nadanie {} odrzucone - zdalne wejście", a->session, *name);
    return fail(kRemoteInput);
  }
  auto changed = a->st->sessions.with(
      [&](std::map<std::string, SessionInfo>& table) -> std::expected<Perm, std::string> {
        auto it = table.find(a->session);
        if (it == table.end()) return std::unexpected(std::string("err.not_found"));
        if (!it->second.perm) return std::unexpected(std::string("perm.unknown"));
        // The change is made on a copy and stored only once the name has proved switchable, so a
        // refused name leaves the session's set as it was.
        Perm next = *it->second.perm;
        bool* flag = switchable(next, *name);
        if (!flag) return std::unexpected(std::string("perm.unknown"));
        *flag = *value;
        it->second.perm = next;
        return next;
      });
  if (!changed) return fail(changed);
  core::log::info("app", "sesja {}: uprawnienie {} = {}", a->session, *name, *value ? "true" : "false");
  // The host gets the whole resulting set, not the single flag; the page is answered with that
  // same set.
  with_host(*a->st, [&](const core::host::HostHandle& h) { h.set_permissions(a->session, *changed); });
  return Answer(perm_json(*changed));
}

Outcome disable_input_guard(Ctx& ctx, const InputGuard& guard) {
  auto a = session_args(ctx);
  if (!a) return fail(a);
  // Switching the protection off is itself a guarded decision, with no form of the call that skips
  // the check.
  if (guard(kGuardMs)) return fail(kRemoteInput);
  core::log::warn("app", "sesja {}: ochrona okien wyłączona przez użytkownika", a->session);
  with_host(*a->st, [&](const core::host::HostHandle& h) { h.disable_input_guard(a->session); });
  return null_answer();
}

Outcome cancel_transfer(Ctx& ctx) {
  auto a = session_args(ctx);
  if (!a) return fail(a);
  auto id = ctx.u32("id");
  if (!id) return fail(id);
  core::log::info("app", "sesja {}: transfer {} przerwany przez użytkownika", a->session, *id);
  with_host(*a->st, [&](const core::host::HostHandle& h) { h.cancel_transfer(a->session, *id); });
  return null_answer();
}

Outcome answer_file_request(Ctx& ctx, const InputGuard& guard) {
  auto a = session_args(ctx);
  if (!a) return fail(a);
  auto id = ctx.u32("id");
  if (!id) return fail(id);
  auto allow = ctx.flag("allow");
  if (!allow) return fail(allow);
  // A refusal never asks the guard: `allow` false short-circuits the test, so a page can turn a
  // request down at any moment.
  if (*allow && guard(kGuardMs)) return fail(kRemoteInput);
  core::log::info("app", "sesja {}: kopiowanie z tego komputera {} - {}", a->session, *id,
                  *allow ? "zgoda" : "odmowa");
  with_host(*a->st,
            [&](const core::host::HostHandle& h) { h.answer_file_request(a->session, *id, *allow); });
  return null_answer();
}

Outcome send_chat(Ctx& ctx) {
  auto a = session_args(ctx);
  if (!a) return fail(a);
  auto text = ctx.text("text");
  if (!text) return fail(text);
  with_host(*a->st, [&](const core::host::HostHandle& h) { h.send_chat(a->session, *text); });
  return null_answer();
}

}  // namespace

InputGuard process_input_guard(std::shared_ptr<const core::host::RemoteInputStamp> stamp) {
  // The closure shares ownership of the stamp, which therefore lives as long as any copy of the
  // guard.
  return [stamp](uint64_t ms) { return stamp->within(ms); };
}

std::expected<Perm, std::string> read_page_perm(const Doc& doc) {
  Perm p = page_defaults();
  if (doc.is_array()) {
    // This bound also keeps the index given to flag_of below 8.
    if (doc.size() < 2 || doc.size() > kFlagNames.size()) {
      return std::unexpected(fmt::format("expected 2 to 8 flags, got {}", doc.size()));
    }
    size_t i = 0;
    for (const auto& item : doc) {
      if (!item.is_boolean()) return std::unexpected(fmt::format("flag {} is not true or false", i));
      // Flags overwrite the defaults from the front: [true, false] sets input and clears
      // clipboard, leaving diag true and the rest at their defaults. diag changes only when a
      // seventh flag is sent.
      flag_of(p, i++) = item.get<bool>();
    }
    return p;
  }
  if (!doc.is_object()) return std::unexpected(std::string("expected an object or an array of flags"));
  // Tracks which names were met, to catch a repeated one and, after the loop, a missing one. A key
  // that matches no flag name is passed over, whatever its value.
  std::array<bool, 8> seen{};
  for (const auto& [key, value] : doc.items()) {
    for (size_t i = 0; i < kFlagNames.size(); ++i) {
      if (key != kFlagNames[i]) continue;
      if (seen[i]) return std::unexpected(fmt::format("duplicate field `{}`", key));
      if (!value.is_boolean()) return std::unexpected(fmt::format("`{}` is not true or false", key));
      seen[i] = true;
      flag_of(p, i) = value.get<bool>();
    }
  }
  // Indexes 0 and 1 are input and clipboard, so {"input": true} fails with "missing field
  // `clipboard`".
  for (size_t i : {0u, 1u}) {
    if (!seen[i]) return std::unexpected(fmt::format("missing field `{}`", kFlagNames[i]));
  }
  return p;
}

void register_session_commands(CommandTable& table, InputGuard guard) {
  // The four guarded commands share this one guard object; each lambda holds a reference to it, so
  // it outlives this function.
  auto g = std::make_shared<const InputGuard>(std::move(guard));
  table.set_call("accept", [g](Ctx& ctx) { return accept(ctx, *g); });
  table.set_call("reject", reject);
  table.set_call("end", end);
  table.set_call("set_permission", [g](Ctx& ctx) { return set_permission(ctx, *g); });
  table.set_call("disable_input_guard", [g](Ctx& ctx) { return disable_input_guard(ctx, *g); });
  table.set_call("cancel_transfer", cancel_transfer);
  table.set_call("answer_file_request", [g](Ctx& ctx) { return answer_file_request(ctx, *g); });
  table.set_call("send_chat", send_chat);
}

}  // namespace vxr::app
