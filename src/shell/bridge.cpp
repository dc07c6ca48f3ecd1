/*
 * Carries calls from one window's page to native code and their answers back. A call arrives with
 * an id at `invoke`, or at `invoke_held` when the page holds a binary body. Names with an
 * operation prefix run here through the operation table, and the others go to the application's
 * commands. The `answered` signal carries the reply under the same id, while binary results are
 * parked in `ctx_->raw` for the page to fetch. Responders, notifications and HTTP fetches hold a
 * `QPointer`, as the window can go before they end.
 */
#include "shell/bridge.h"

#include "app/state.h"
#include "bridge/gate.h"
#include "http/http.h"
#include "log/log.h"
#include "shell/notifications.h"
#include "shell/page.h"
#include "shell/qt_windows.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QWebEnginePage>

#include <fmt/format.h>

#include <cmath>

namespace vxr::shell {

namespace json = core::json;

namespace {

QString qs(const std::string& s) { return QString::fromStdString(s); }

// Events only native code sends; a page may not forge them for other windows.
bool native_event(std::string_view name) {
  return name == "host-event" || name == "update-status" || name == "update-state" ||
         name == "viewer-reopen" || name == "window-active" ||
         name == "window-minimized";
}

// Reads one member of an operation's arguments.
template <class T>
std::expected<T, std::string> op_arg(const json::Doc& args, std::string_view key, bool required,
                                      T fallback = T{}) {
  // Arguments that are not an object count as having no members: a required one is then missing
  // and an optional one takes `fallback`. A member that is present but cannot be read as `T` fails
  // even when it is optional.
  if (args.is_object()) {
    for (const auto& [name, value] : args.items()) {
      if (name != key) continue;
      T out{};
      if (auto st = json::read_json(value, out); !st) {
        return std::unexpected(fmt::format("invalid argument {}: {}", key, st.error()));
      }
      return out;
    }
  }
  if (required) return std::unexpected(fmt::format("missing argument {}", key));
  return fallback;
}

std::string not_found_operation(const std::string& name) {
  return fmt::format("Operation {} not found", name);
}

// The request of an http.fetch call (its body, if any, is the call's held
// body); the failure text of the first unusable argument.
std::expected<app::HttpRequest, std::string> http_request(const json::Doc& args) {
  // All four are read first and checked afterwards, so with several bad arguments the error names
  // the first in the order url, method, timeout_ms, headers. Without a timeout the request gets
  // 30000 ms.
  auto url = op_arg<std::string>(args, "url", true);
  auto method = op_arg<std::string>(args, "method", false, std::string("GET"));
  auto timeout = op_arg<uint64_t>(args, "timeout_ms", false, uint64_t{30000});
  auto headers = op_arg<json::Value>(args, "headers", false);
  if (!url) return std::unexpected(url.error());
  if (!method) return std::unexpected(method.error());
  if (!timeout) return std::unexpected(timeout.error());
  if (!headers) return std::unexpected(headers.error());
  app::HttpRequest req;
  req.url = *url;
  req.method = *method;
  req.timeout_ms = *timeout;
  if (headers->is_object()) {
    for (const auto& [k, v] : headers->items()) {
      // One value that is not a text refuses the whole request instead of sending it with a header
      // missing.
      if (!v.is_string()) return std::unexpected("invalid argument headers");
      req.headers.emplace_back(k, v.get<std::string>());
    }
  }
  return req;
}

}  // namespace

Bridge::Bridge(ShellContext* ctx, std::string label, QWebEnginePage* page, QWidget* window)
    : QObject(window), ctx_(ctx), label_(std::move(label)), page_(page), window_(window), held_(page) {
  // What a page that is gone held or was to fetch never arrives.
  auto drop = [this] {
    held_.drop();
    if (ctx_->raw) ctx_->raw->drop_parked(label_);
  };
  connect(page, &QWebEnginePage::loadStarted, this, drop);
  connect(page, &QWebEnginePage::renderProcessTerminated, this, drop);
}

Bridge::~Bridge() {
  if (ctx_->raw) ctx_->raw->forget(label_);
}

// Reads the page's present URL each time, so a page that has navigated away from a local address
// gets neither events nor answers, even to calls it made before.
bool Bridge::local() const { return page_ && local_url(page_->url()); }

void Bridge::deliver_event(const QString& name, const QString& payload_json) {
  if (local()) Q_EMIT event(name, payload_json);
}

// An error becomes {"err": text} and JSON becomes {"ok": value}; bytes leave through
// `answer_bytes`.
void Bridge::answer(int id, const app::Outcome& outcome) {
  if (!local()) return;
  json::Ordered reply = json::Ordered::object();
  if (!outcome) {
    reply["err"] = outcome.error();
  } else if (const auto* bytes = std::get_if<app::Bytes>(&*outcome)) {
    // `nullptr` becomes a null JSON value, so the reply has "raw" but no "ok".
    return answer_bytes(id, bytes->data, nullptr);
  } else {
    reply["ok"] = std::get<json::Ordered>(*outcome);
  }
  Q_EMIT answered(id, qs(json::dump(reply)));
}

// Keeps the bytes out of the JSON reply. For call 7 with fields the page gets {"ok": fields,
// "raw": 7} and fetches the bytes separately.
void Bridge::answer_bytes(int id, std::string bytes, const json::Ordered& fields) {
  if (!local()) return;
  if (!ctx_->raw) return answer(id, std::unexpected("raw results unavailable"));
  // Parked before the signal goes out, so that the bytes are there when the page hears of them.
  ctx_->raw->park(label_, id, std::move(bytes));
  json::Ordered reply = json::Ordered::object();
  if (!fields.is_null()) reply["ok"] = fields;
  reply["raw"] = id;
  Q_EMIT answered(id, qs(json::dump(reply)));
}

// The returned function only queues the outcome, so a handler may call it from its own thread.
// `self` is tested once back on the application's thread, because the window could close between a
// test made elsewhere and its use.
app::Responder Bridge::responder(int id) {
  QPointer<Bridge> self(this);
  return [self, id](app::Outcome outcome) {
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [self, id, outcome = std::move(outcome)] {
          if (self) self->answer(id, outcome);
        },
        Qt::QueuedConnection);
  };
}

void Bridge::dispatch(int id, app::Call call) {
  // Copied because `call` is moved away before the not-found text needs the name.
  const std::string command = call.command;
  if (!app::invoke_handler(ctx_->app, *ctx_->commands, std::move(call), responder(id))) {
    answer(id, std::unexpected(app::not_found_text(command)));
  }
}

// A name with one of these prefixes is treated as an operation even if the table lacks it, so it
// never falls through to the application's commands.
static bool operation_name(std::string_view name) {
  return name.starts_with("window.") || name.starts_with("event.") ||
         name.starts_with("notification.") || name.starts_with("http.") || name.starts_with("raw.");
}

void Bridge::invoke(int id, const QString& name_q, const QString& args_json) {
  if (!local()) return;
  held_.in_turn([this, id, name = name_q.toStdString(), args_json] {
    app::guard_page_call(name, [&] { take_call(id, name, args_json); }, failure(id));
  });
}

// Not wrapped in `in_turn` as `invoke` is: each path of `take_held_call` hands itself to `held_`.
void Bridge::invoke_held(int id, const QString& name_q, const QString& args_json) {
  if (!local()) return;
  const std::string name = name_q.toStdString();
  app::guard_page_call(name, [&] { take_held_call(id, name, args_json); }, failure(id));
}

std::function<void(std::string)> Bridge::failure(int id) {
  return [this, id](std::string text) {
    // Already logged; an answer that cannot be made leaves the page waiting.
    try {
      answer(id, std::unexpected(std::move(text)));
    } catch (...) {
    }
  };
}

// Empty text counts as an empty object. Arguments that do not parse are refused with the parser's
// message before the kind of call is decided.
void Bridge::take_call(int id, const std::string& name, const QString& args_json) {
  auto doc = json::parse(args_json.isEmpty() ? std::string("{}") : args_json.toStdString());
  if (!doc) {
    answer(id, std::unexpected(fmt::format("invalid args for command `{}`: {}", name, doc.error())));
    return;
  }
  if (operation_name(name)) {
    op(id, name, *doc);
    return;
  }
  dispatch(id, app::Call{name, label_, std::move(*doc)});
}

void Bridge::take_held_call(int id, const std::string& name, const QString& args_json) {
  if (operation_name(name) && name != "http.fetch") {
    held_.in_turn([this, id, name] {
      answer(id, std::unexpected(fmt::format("operation {} takes no raw body", name)));
    });
    return;
  }
  // Empty text becomes null here, not {} as in `take_call`; null and objects are accepted, while
  // arrays, numbers and texts are refused.
  auto args = json::parse(args_json.isEmpty() ? std::string("null") : args_json.toStdString());
  if (!args || !(args->is_object() || args->is_null())) {
    held_.in_turn([this, id] {
      answer(id, std::unexpected("invalid raw body: the headers are not a JSON object"));
    });
    return;
  }
  // Only this window's page is asked, and the body goes in as this
  // window's call.
  if (name != "http.fetch") {
    held_.take_command(id, *ctx_, app::Call{name, label_, app::RawBody{{}, std::move(*args)}}, responder(id));
    return;
  }
  QPointer<Bridge> self(this);
  held_.take(id, [self, id, args = std::move(*args)](std::optional<std::string> bytes) mutable {
    if (!self) return;
    // This may run after the guard in `invoke_held` has returned, so the fetch is guarded again.
    app::guard_page_call("http.fetch", [&] {
      // No value means the page had no body; an empty body is a value and is sent as such.
      if (!bytes) return self->answer(id, std::unexpected("invalid raw body: the page holds none"));
      self->http_fetch_with(id, args, std::move(*bytes));
    }, self->failure(id));
  });
}

// The shell's own operations by name; each answers its call once.
const Bridge::Operation* Bridge::find_operation(std::string_view name) {
  // Static storage keeps the returned pointer valid after the call. A new operation needs an entry
  // here and a prefix that `operation_name` knows.
  static constexpr Operation kOperations[] = {
      {"window.set_title", &Bridge::set_title},
      {"window.set_size", &Bridge::set_size},
      {"window.close", &Bridge::close_window},
      {"window.set_focus", &Bridge::set_focus},
      {"window.is_active", &Bridge::is_active},
      {"window.is_fullscreen", &Bridge::is_fullscreen},
      {"window.set_fullscreen", &Bridge::set_fullscreen},
      {"event.emit", &Bridge::emit_event},
      {"event.emit_to", &Bridge::emit_event_to},
      {"notification.notify", &Bridge::notify},
      {"notification.permission", &Bridge::notification_permission},
      {"http.fetch", &Bridge::http_fetch},
      {"raw.token", &Bridge::raw_token},
  };
  for (const auto& op : kOperations) {
    if (op.name == name) return &op;
  }
  return nullptr;
}

void Bridge::op(int id, const std::string& name, const json::Doc& args) {
  // The gate comes before the lookup, so a window without the right is refused alike for known and
  // unknown names. `true` stands for the local page, which `invoke` tested when the call came in.
  if (!app::operations_allowed(label_, true)) {
    answer(id, std::unexpected(fmt::format("operation {} not allowed in window {}", name, label_)));
    return;
  }
  const Operation* found = find_operation(name);
  if (!found) return fail(id, not_found_operation(name));
  (this->*found->run)(id, args);
}

void Bridge::fail(int id, const std::string& text) { answer(id, std::unexpected(text)); }

void Bridge::ok(int id) { answer(id, app::null_answer()); }

void Bridge::set_title(int id, const json::Doc& args) {
  auto title = op_arg<std::string>(args, "title", true);
  if (!title) return fail(id, title.error());
  // A window already gone is skipped and the call still succeeds; `set_size`, `set_focus` and
  // `set_fullscreen` do the same.
  if (window_) window_->setWindowTitle(qs(*title));
  ok(id);
}

void Bridge::set_size(int id, const json::Doc& args) {
  auto w = op_arg<double>(args, "width", true);
  auto h = op_arg<double>(args, "height", true);
  if (!w) return fail(id, w.error());
  if (!h) return fail(id, h.error());
  // Written as a negated range so that NaN, for which these comparisons are false, is refused too.
  // The limits apply before rounding: 0.6 is refused, while 800.5 becomes 801.
  if (!(*w >= 1 && *w <= 16384 && *h >= 1 && *h <= 16384)) return fail(id, "invalid window size");
  if (window_) window_->resize(static_cast<int>(std::lround(*w)), static_cast<int>(std::lround(*h)));
  ok(id);
}

void Bridge::close_window(int id, const json::Doc&) {
  // Answered first and closed through the event queue, since closing may destroy the page and this
  // bridge while the call is still running.
  ok(id);
  if (window_) QMetaObject::invokeMethod(window_.data(), "close", Qt::QueuedConnection);
}

void Bridge::set_focus(int id, const json::Doc&) {
  if (window_) {
    window_->raise();
    window_->activateWindow();
  }
  ok(id);
}

// The desktop's focus: inside the web engine a page keeps its document
// focus while another top-level window is in front.
void Bridge::is_active(int id, const json::Doc&) {
  answer(id, app::Answer(json::Ordered(window_ && window_->isActiveWindow())));
}

void Bridge::is_fullscreen(int id, const json::Doc&) {
  answer(id, app::Answer(json::Ordered(window_ && window_->isFullScreen())));
}

void Bridge::set_fullscreen(int id, const json::Doc& args) {
  auto on = op_arg<bool>(args, "fullscreen", true);
  if (!on) return fail(id, on.error());
  if (window_) *on ? window_->showFullScreen() : window_->showNormal();
  ok(id);
}

void Bridge::emit_event(int id, const json::Doc& args) { emit_page_event(id, args, false); }

void Bridge::emit_event_to(int id, const json::Doc& args) { emit_page_event(id, args, true); }

// Shared by both emit operations; `to_one` makes "label" required and passes it as the target. The
// arguments are all checked before anything is emitted.
void Bridge::emit_page_event(int id, const json::Doc& args, bool to_one) {
  auto event_name = op_arg<std::string>(args, "event", true);
  if (!event_name) return fail(id, event_name.error());
  if (native_event(*event_name)) return fail(id, "event " + *event_name + " is not for pages");
  auto payload = op_arg<json::Value>(args, "payload", false);
  if (!payload) return fail(id, payload.error());
  std::optional<std::string> target;
  if (to_one) {
    auto l = op_arg<std::string>(args, "label", true);
    if (!l) return fail(id, l.error());
    target = *l;
  }
  ctx_->windows->emit(*event_name, json::dump(*payload), target);
  ok(id);
}

void Bridge::notify(int id, const json::Doc& args) {
  auto title = op_arg<std::string>(args, "title", true);
  auto body = op_arg<std::string>(args, "body", false);
  if (!title) return fail(id, title.error());
  if (!body) return fail(id, body.error());
  QPointer<Bridge> self(this);
  ctx_->notifier->notify(qs(*title), qs(*body), [self, id](bool good, QString text) {
    if (!self) return;
    // On success `text` carries a number, which the page gets as a number; `toUInt` yields 0 for
    // anything else. On failure it is the error message.
    if (good) self->answer(id, app::Answer(json::Ordered(text.toUInt())));
    else self->answer(id, std::unexpected(text.toStdString()));
  });
}

void Bridge::notification_permission(int id, const json::Doc&) {
  QPointer<Bridge> self(this);
  // The flag is ignored: the page gets the text as a normal result either way.
  ctx_->notifier->permission([self, id](bool, QString text) {
    if (self) self->answer(id, app::Answer(json::Ordered(text.toStdString())));
  });
}

// The token this window's page fetches raw results with (page_bytes.h).
void Bridge::raw_token(int id, const json::Doc&) {
  if (!ctx_->raw) return fail(id, "raw results unavailable");
  answer(id, app::Answer(json::Ordered(ctx_->raw->issue(label_))));
}

void Bridge::http_fetch(int id, const json::Doc& args) { http_fetch_with(id, args, {}); }

void Bridge::http_fetch_with(int id, const json::Doc& args, std::string body) {
  // Tested again because a call with a held body comes from `take_held_call` and never passes
  // through `op`.
  if (!app::operations_allowed(label_, true)) {
    return fail(id, fmt::format("operation http.fetch not allowed in window {}", label_));
  }
  auto req = http_request(args);
  if (!req) return fail(id, req.error());
  if (!ctx_->http) return fail(id, "HTTP unavailable");
  req->body = std::move(body);
  QPointer<Bridge> self(this);
  // On the HTTP agent's own thread: a request that hangs holds no thread of
  // the blocking pool, which the viewers' password exchange and the
  // clipboard need. The body comes back over the raw route.
  app::http_fetch(*ctx_->http, ctx_->scope, std::move(*req), [self, id](app::HttpOutcome r) {
    // The reply is built back on the application's thread, where the window cannot be destroyed
    // between the test of `self` and its use.
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [self, id, r = std::move(r)]() mutable {
          if (!self) return;
          if (!r) return self->answer(id, std::unexpected(r.error()));
          json::Ordered o = json::Ordered::object();
          // The status is passed on as it came, so a 404 is an "ok" answer with status 404; "err"
          // is left for an outcome that is itself an error.
          o["status"] = r->status;
          json::Ordered hs = json::Ordered::array();
          // Pairs in an array, unlike members of an object, keep their order and repeated names,
          // such as two set-cookie headers.
          for (const auto& [k, v] : r->headers) hs.push_back(json::Ordered::array({k, v}));
          o["headers"] = std::move(hs);
          self->answer_bytes(id, std::move(r->body), o);
        },
        Qt::QueuedConnection);
  });
}

}  // namespace vxr::shell
