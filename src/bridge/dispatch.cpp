/*
 * Answers a page call in steps: the table finds the command, the window gate accepts or refuses
 * it, and the body runs deferred, inside the call or as a task on the executor. The table starts
 * with a placeholder under each catalogue name, so wiring swaps bodies and adds no names. Bodies
 * take their inputs through Ctx, whose readers share one lookup for absent, repeated and
 * bytes-payload keys. The call is held by shared_ptr, so a Ctx kept by later work still has its
 * inputs.
 */
#include "bridge/dispatch.h"

#include "bridge/catalogue.h"
#include "bridge/gate.h"
#include "log/log.h"
#include "runtime/task.h"

#include <fmt/format.h>

#include <atomic>

namespace vxr::app {

namespace json = core::json;

namespace {

std::string unavailable(std::string_view name) {
  return fmt::format("command {} not available", name);
}

// The call's "session" argument when it is one text; the gate binds session
// windows to it.
std::optional<std::string> session_arg(const Call& call) {
  const auto* doc = std::get_if<json::Doc>(&call.payload);
  if (!doc || !doc->is_object()) return std::nullopt;
  std::optional<std::string> found;
  for (const auto& [key, value] : doc->items()) {
    if (key != "session") continue;
    if (found || !value.is_string()) return std::nullopt;
    found = value.get<std::string>();
  }
  return found;
}

}  // namespace

// An error the body returns passes through unchanged; only a throw becomes the general failure
// text, and its detail goes to the log alone.
Outcome run_guarded(const CallBody& call, Ctx& ctx) {
  try {
    return call(ctx);
  } catch (const std::exception& e) {
    core::log::error("app", "polecenie {}: {}", ctx.command(), e.what());
  } catch (...) {
    core::log::error("app", "polecenie {}: nieznany wyjątek", ctx.command());
  }
  return std::unexpected(failed_text(ctx.command()));
}

void guard_page_call(std::string_view name, const std::function<void()>& body,
                     const std::function<void(std::string)>& fail) {
  try {
    body();
    return;
  } catch (const std::exception& e) {
    core::log::error("app", "polecenie {}: {}", name, e.what());
  } catch (...) {
    core::log::error("app", "polecenie {}: nieznany wyjątek", name);
  }
  // Reached only after a throw, because the normal path returned inside the try. It stands outside
  // the try, so an exception from fail itself would leave this function.
  fail(failed_text(name));
}

namespace {

// Parameters are by value so that they live in the coroutine frame across suspensions. A coroutine
// lambda reads its captures from the function object, so body must stay alive until the awaited
// task ends.
core::runtime::Task<void> run_task(TaskBody body, Ctx ctx, Responder respond) {
  std::optional<Outcome> outcome;
  try {
    auto running = body(ctx);  // named first: g++ 12 and by-value arguments in co_await
    outcome = co_await std::move(running);
  } catch (const std::exception& e) {
    core::log::error("app", "polecenie {}: {}", ctx.command(), e.what());
  } catch (...) {
    core::log::error("app", "polecenie {}: nieznany wyjątek", ctx.command());
  }
  // Still empty only when the body threw. Answering after the handlers keeps a throw from the
  // responder from being taken for a body failure and answered twice.
  if (!outcome) outcome = std::unexpected(failed_text(ctx.command()));
  respond(std::move(*outcome));
}

}  // namespace

std::string failed_text(std::string_view command) { return fmt::format("command {} failed", command); }

std::string not_found_text(std::string_view command) {
  return fmt::format("Command {} not found", command);
}

std::string Ctx::bad_arg(std::string_view key, std::string_view inner) const {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command(), inner);
}

const std::shared_ptr<AppState>& Ctx::state() const { return app_->state; }

// Success has two forms: a null pointer for an absent key, or a pointer into the shared call, good
// only while that call is held.
std::expected<const json::Doc*, std::string> Ctx::member(std::string_view key) const {
  // A body's call names only what it carries beside the body; any other key
  // was expected in the payload, which holds bytes.
  const RawBody* raw = body();
  if (raw && !(raw->args.is_object() && raw->args.contains(std::string(key)))) {
    return std::unexpected(fmt::format(
        "command {} expected a value for key {} but the IPC call used a bytes payload", command(),
        key));
  }
  const auto& doc = raw ? raw->args : std::get<json::Doc>(call_->payload);
  if (!doc.is_object()) return std::unexpected(bad_arg(key, "expected an object of arguments"));
  const json::Doc* found = nullptr;
  // Goes on after a match, since stopping there would hide a repeat: with fromId given as "1" and
  // then "2", the second match returns the duplicate text.
  for (const auto& [name, value] : doc.items()) {
    if (name != key) continue;
    if (found) return std::unexpected(bad_arg(key, fmt::format("duplicate field `{}`", key)));
    found = &value;
  }
  return found;
}

template <class T>
std::expected<T, std::string> Ctx::required(std::string_view key) const {
  auto m = member(key);
  if (!m) return std::unexpected(m.error());
  // Only an absent key counts as missing. An explicit null is a found member and fails in
  // read_json instead, as a null msg read as text does.
  if (!*m) {
    return std::unexpected(
        bad_arg(key, fmt::format("command {} missing required key {}", command(), key)));
  }
  T out{};
  if (auto st = json::read_json(**m, out); !st) return std::unexpected(bad_arg(key, st.error()));
  return out;
}

std::expected<std::string, std::string> Ctx::text(std::string_view key) const {
  return required<std::string>(key);
}
std::expected<bool, std::string> Ctx::flag(std::string_view key) const {
  return required<bool>(key);
}
std::expected<uint32_t, std::string> Ctx::u32(std::string_view key) const {
  return required<uint32_t>(key);
}
std::expected<uint64_t, std::string> Ctx::count(std::string_view key) const {
  return required<uint64_t>(key);
}

std::expected<std::optional<std::string>, std::string> Ctx::opt_text(std::string_view key) const {
  auto m = member(key);
  if (!m) return std::unexpected(m.error());
  std::optional<std::string> out;
  if (*m) {
    if (auto st = json::read_json(**m, out); !st) return std::unexpected(bad_arg(key, st.error()));
  }
  return out;
}

std::expected<json::Doc, std::string> Ctx::value(std::string_view key) const {
  auto m = member(key);
  if (!m) return std::unexpected(m.error());
  if (!*m) {
    return std::unexpected(
        bad_arg(key, fmt::format("command {} missing required key {}", command(), key)));
  }
  // Copies the value, so it can outlive the call; an explicit null comes back as a null value, not
  // as missing.
  return **m;
}

std::expected<std::optional<json::Value>, std::string> Ctx::opt_json(std::string_view key) const {
  auto m = member(key);
  if (!m) return std::unexpected(m.error());
  if (!*m || (*m)->is_null()) return std::optional<json::Value>();
  return std::optional<json::Value>(json::to_value(**m));
}

CommandTable::CommandTable() {
  for (const auto& c : command_catalogue()) {
    Command cmd;
    cmd.task = c.run == Run::Task;
    std::string name(c.name);
    if (cmd.task) {
      cmd.run = [name](Ctx) -> core::runtime::Task<Outcome> {
        co_return std::unexpected(unavailable(name));
      };
    } else {
      cmd.call = [name](Ctx&) -> Outcome { return std::unexpected(unavailable(name)); };
    }
    commands_.emplace(std::move(name), std::move(cmd));
  }
}

const Command* CommandTable::find(std::string_view name) const {
  auto it = commands_.find(name);
  return it == commands_.end() ? nullptr : &it->second;
}

bool CommandTable::set_call(std::string_view name, CallBody body) {
  auto it = commands_.find(name);
  if (it == commands_.end() || it->second.task) return false;
  it->second.call = std::move(body);
  it->second.wired = true;
  return true;
}

bool CommandTable::set_deferred(std::string_view name, DeferredBody body) {
  auto it = commands_.find(name);
  if (it == commands_.end() || it->second.task) return false;
  it->second.deferred = std::move(body);
  it->second.wired = true;
  return true;
}

bool CommandTable::set_task(std::string_view name, TaskBody body) {
  auto it = commands_.find(name);
  if (it == commands_.end() || !it->second.task) return false;
  it->second.run = std::move(body);
  it->second.wired = true;
  return true;
}

bool invoke_handler(const AppHandle& app, const CommandTable& table, Call call, Responder respond) {
  const Command* cmd = table.find(call.command);
  if (!cmd) return false;
  if (auto refusal = command_refusal(call.command, call.window, session_arg(call))) {
    core::log::warn("app", "{}", *refusal);
    respond(std::unexpected(std::move(*refusal)));
    return true;
  }
  // The gate needs the call before this move; afterwards its fields must be read through ctx or
  // shared.
  auto shared = std::make_shared<const Call>(std::move(call));
  Ctx ctx(app, shared);
  if (cmd->deferred) {
    auto once = std::make_shared<std::atomic<bool>>(false);
    Responder single = [once, respond](Outcome o) {
      // exchange returns the earlier value: the first answer sees false and goes out, later ones
      // see true and are dropped. The flag is behind a shared_ptr so that copies of the responder
      // count together.
      if (!once->exchange(true)) respond(std::move(o));
    };
    // The failure also goes through single, so a body that answers and then throws is logged but
    // the page keeps its first answer.
    guard_page_call(ctx.command(), [&] { cmd->deferred(ctx, single); },
                    [&](std::string text) { single(std::unexpected(std::move(text))); });
    return true;
  }
  if (!cmd->task) {
    respond(run_guarded(cmd->call, ctx));
    return true;
  }
  // The label comes from shared, not ctx: arguments are evaluated in no fixed order, so ctx may
  // already be moved from.
  core::runtime::spawn(app->executor, run_task(cmd->run, std::move(ctx), std::move(respond)),
                       "polecenie " + shared->command);
  return true;
}

}  // namespace vxr::app
