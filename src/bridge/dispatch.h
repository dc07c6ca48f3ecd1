// The page command dispatcher: the one handler of the application's
// commands (bridge/catalogue.h lists them). A page call names a command and
// carries either a JSON object of named arguments or raw bytes with headers;
// it receives exactly one answer: a JSON value, raw bytes, or one error text.
//
// Every command of the catalogue is in the table from the start, with
// whether it runs inside the call or as a task on the runtime. A command
// whose body has not been wired answers "command {name} not available";
// modules wire their bodies with set_call/set_task during assembly, before
// the first page loads.
//
// Thread contract: invoke_handler runs on the thread that delivers page calls
// (the GUI thread); call bodies run there, task bodies on the runtime. The
// responder is called exactly once per accepted call, from either.
#pragma once

#include "app/app.h"
#include "proto/json.h"
#include "runtime/asio.h"

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>

namespace vxr::app {

// A call's raw bytes and the named arguments beside them (a JSON object, or
// null for none), read as a call's arguments are.
struct RawBody {
  std::string bytes;
  core::json::Doc args;
};

struct Call {
  std::string command;
  std::string window;  // the calling window's label
  std::variant<core::json::Doc, RawBody> payload;
};

struct Bytes {
  std::string data;
};
using Answer = std::variant<core::json::Ordered, Bytes>;
using Outcome = std::expected<Answer, std::string>;
using Responder = std::function<void(Outcome)>;

// The inputs of one call, taken with the bridge's failure texts.
class Ctx {
 public:
  Ctx(AppHandle app, std::shared_ptr<const Call> call) : app_(std::move(app)), call_(std::move(call)) {}

  const AppHandle& app() const { return app_; }
  const std::string& command() const { return call_->command; }
  const std::string& window() const { return call_->window; }

  // The application's state (never null).
  const std::shared_ptr<AppState>& state() const;

  std::expected<std::string, std::string> text(std::string_view key) const;
  std::expected<std::optional<std::string>, std::string> opt_text(std::string_view key) const;
  std::expected<bool, std::string> flag(std::string_view key) const;
  std::expected<uint32_t, std::string> u32(std::string_view key) const;
  std::expected<uint64_t, std::string> count(std::string_view key) const;
  // A required value of any JSON type, as written (repeated names kept).
  std::expected<core::json::Doc, std::string> value(std::string_view key) const;
  std::expected<std::optional<core::json::Value>, std::string> opt_json(std::string_view key) const;

  // The raw body, none when the page sent named arguments.
  const RawBody* body() const { return std::get_if<RawBody>(&call_->payload); }

  // The bridge's text for a key whose value is unusable.
  std::string bad_arg(std::string_view key, std::string_view inner) const;

 private:
  // The member `key`, none when absent; a failure text for a raw payload or
  // a repeated key.
  std::expected<const core::json::Doc*, std::string> member(std::string_view key) const;
  template <class T>
  std::expected<T, std::string> required(std::string_view key) const;

  AppHandle app_;
  std::shared_ptr<const Call> call_;
};

// One named argument and the Ctx reader that takes it, for read_args:
//   auto a = read_args(ctx, arg::text("target"), arg::opt_text("password"));
//   if (!a) return std::unexpected(a.error());
//   auto& [target, password] = *a;
template <class T>
struct Arg {
  std::expected<T, std::string> (Ctx::*read)(std::string_view) const;
  std::string_view key;
};

namespace arg {
inline Arg<std::string> text(std::string_view key) { return {&Ctx::text, key}; }
inline Arg<std::optional<std::string>> opt_text(std::string_view key) { return {&Ctx::opt_text, key}; }
inline Arg<uint32_t> u32(std::string_view key) { return {&Ctx::u32, key}; }
inline Arg<uint64_t> count(std::string_view key) { return {&Ctx::count, key}; }
inline Arg<core::json::Doc> value(std::string_view key) { return {&Ctx::value, key}; }
inline Arg<std::optional<core::json::Value>> opt_json(std::string_view key) { return {&Ctx::opt_json, key}; }
}  // namespace arg

// Every argument, in order; the failure text of the first one that is
// missing or unusable.
template <class... T>
std::expected<std::tuple<T...>, std::string> read_args(const Ctx& ctx, Arg<T>... args) {
  std::tuple<std::expected<T, std::string>...> got{(ctx.*args.read)(args.key)...};
  std::optional<std::string> failure;
  std::apply([&](const auto&... g) { ((failure || g ? void() : void(failure = g.error())), ...); }, got);
  if (failure) return std::unexpected(std::move(*failure));
  return std::apply([](auto&... g) { return std::tuple<T...>(std::move(*g)...); }, got);
}

using CallBody = std::function<Outcome(Ctx&)>;
using TaskBody = std::function<core::runtime::Task<Outcome>(Ctx)>;
// A body that runs inside the call and answers through the responder once,
// at once or later (for services that report on the GUI thread, such as the
// keychain's jobs). The dispatcher keeps the answer to one.
using DeferredBody = std::function<void(Ctx&, Responder)>;

struct Command {
  bool task = false;
  CallBody call;
  TaskBody run;
  DeferredBody deferred;  // when set, used instead of `call`
  bool wired = false;     // a body was set
};

class CommandTable {
 public:
  // The catalogue's commands, none wired.
  CommandTable();
  const Command* find(std::string_view name) const;
  // Wires a body; false for a name that is not a command or runs the other way.
  bool set_call(std::string_view name, CallBody body);
  bool set_task(std::string_view name, TaskBody body);
  bool set_deferred(std::string_view name, DeferredBody body);
  size_t size() const { return commands_.size(); }

 private:
  std::map<std::string, Command, std::less<>> commands_;
};

// Null, the answer of a body that returns nothing.
inline Outcome null_answer() { return Answer(core::json::Ordered(nullptr)); }

// Dispatches one call. False (and `respond` never called) when the name is
// not a command: the bridge then answers "Command {name} not found". The
// window gate refuses before any input is taken; then the inputs and the
// body as the table says. A body that throws still answers, with a failure.
bool invoke_handler(const AppHandle& app, const CommandTable& table, Call call, Responder respond);

// Runs a call body for `ctx`'s command; one that throws is logged and
// answered "command {name} failed". Also for bodies run later on another
// executor (deferred commands).
Outcome run_guarded(const CallBody& call, Ctx& ctx);

// Runs `body`, a page call's handling on the thread that delivers page calls
// (a Qt slot, which no exception may leave). One that throws is logged and
// `fail` gets "command {name} failed"; `fail` runs only then, at most once,
// and must not throw.
void guard_page_call(std::string_view name, const std::function<void()>& body,
                     const std::function<void(std::string)>& fail);

// The bridge's texts.
std::string not_found_text(std::string_view command);
std::string failed_text(std::string_view command);

}  // namespace vxr::app
