/*
 * Turns a GET under /raw/ into a command call, and the call's outcome into the response body.
 * serve_raw resolves the token to a window label, builds JSON arguments from the query and hands a
 * closure to RawTokens::admit, which runs it at once or parks it until the lower numbers have
 * come. The outcome is posted to the application object's thread before the job is touched again.
 * Tokens and orders are kept without a lock, so calls must stay on one thread.
 */
#include "shell/raw_route.h"

#include "shell/context.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QPointer>
#include <QRandomGenerator>
#include <QUrlQuery>
#include <QWebEngineUrlRequestJob>

#include <array>
#include <memory>
#include <vector>

namespace vxr::shell {

namespace json = core::json;

namespace {

// command -> the names of its arguments
struct RawCommand {
  std::string_view name;
  // serve_raw reads both slots for each request, so a command with one argument does not fit this
  // table as it stands.
  std::array<std::string_view, 2> args;
};
constexpr RawCommand kRawCommands[] = {{"clipx_read", {"i", "offset"}}};

bool all_digits(const QString& s) {
  // 18446744073709551615, the largest 64-bit unsigned value, has 20 digits.
  if (s.isEmpty() || s.size() > 20) return false;
  for (QChar c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

void reply(QWebEngineUrlRequestJob* job, const QByteArray& mime, std::string_view body) {
  // The job owns the buffer, which must outlive this call because the engine reads from it later;
  // setData copies, so `body` may be short-lived.
  auto* buffer = new QBuffer(job);
  buffer->setData(body.data(), static_cast<qsizetype>(body.size()));
  buffer->open(QIODevice::ReadOnly);
  job->reply(mime, buffer);
}

}  // namespace

// Requests of one window waiting for an earlier one, at most: the page keeps
// a few reads in flight.
constexpr size_t kMaxWaiting = 64;

std::string RawTokens::issue(const std::string& label) {
  orders_.erase(label);
  for (const auto& [token, owner] : labels_) {
    if (owner == label) return token;
  }
  std::array<quint32, 8> words{};
  QRandomGenerator::system()->fillRange(words.data(), words.size());
  std::string token;
  // Padding fixes the length at 64 characters: a word of 0x1f becomes 0000001f.
  for (quint32 w : words) token += QString::number(w, 16).rightJustified(8, '0').toStdString();
  labels_.emplace(token, label);
  return token;
}

std::optional<std::string> RawTokens::label_of(std::string_view token) const {
  auto it = labels_.find(token);
  if (it == labels_.end()) return std::nullopt;
  return it->second;
}

bool RawTokens::admit(const std::string& label, uint64_t n, std::function<void()> run) {
  Order& order = orders_[label];
  // The first test keeps the subtraction from wrapping. With next at 3, number 2 is refused, 67
  // may wait and 68 is too far ahead.
  if (n < order.next || n - order.next > kMaxWaiting || order.waiting.contains(n)) return false;
  if (n > order.next) {
    order.waiting.emplace(n, std::move(run));
    return true;
  }
  // `run` may issue again (a page loaded anew) and so replace this order.
  order.next += 1;
  // The whole run is collected before the first call, and `order` is not touched afterwards. With
  // next at 3 and 4, 5 and 7 waiting, the arrival of 3 runs 3, 4 and 5, leaving next at 6.
  std::vector<std::function<void()>> due{std::move(run)};
  for (auto it = order.waiting.find(order.next); it != order.waiting.end(); it = order.waiting.find(order.next)) {
    due.push_back(std::move(it->second));
    order.waiting.erase(it);
    order.next += 1;
  }
  for (auto& f : due) f();
  return true;
}

void RawTokens::forget(const std::string& label) {
  std::erase_if(labels_, [&](const auto& entry) { return entry.second == label; });
  orders_.erase(label);
}

bool serve_raw(ShellContext& ctx, QWebEngineUrlRequestJob* job) {
  const QUrl url = job->requestUrl();
  const QStringList parts = url.path(QUrl::FullyEncoded).split('/');
  if (parts.size() < 2 || parts[1] != "raw") return false;
  // "/raw/T/clipx_read" splits into four parts, the first one empty.
  const auto label = parts.size() == 4 && ctx.raw ? ctx.raw->label_of(parts[2].toStdString()) : std::nullopt;
  const RawCommand* command = nullptr;
  for (const auto& c : kRawCommands) {
    if (parts.size() == 4 && parts[3].toStdString() == c.name) command = &c;
  }
  if (!label || !command) {
    job->fail(QWebEngineUrlRequestJob::RequestDenied);
    return true;
  }
  const QUrlQuery query(url);
  const QString seq = query.queryItemValue(QStringLiteral("n"));
  std::string args = "{";
  for (std::string_view name : command->args) {
    const QString value = query.queryItemValue(QString::fromUtf8(name.data(), static_cast<qsizetype>(name.size())));
    if (!all_digits(value)) {
      reply(job, "text/plain", "bad_body");
      return true;
    }
    if (args.size() > 1) args += ",";
    args += "\"" + std::string(name) + "\":" + value.toStdString();
  }
  // The text parsed looks like {"i":3,"offset":4096}; only digits reach it from the query.
  auto doc = json::parse(args + "}");
  if (!doc || !all_digits(seq)) {
    reply(job, "text/plain", "bad_body");
    return true;
  }
  QPointer<QWebEngineUrlRequestJob> guard(job);
  auto answer = [guard](app::Outcome outcome) {
    auto shared = std::make_shared<app::Outcome>(std::move(outcome));
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [guard, shared] {
          if (!guard) return;  // the page gave up the request
          if (!*shared) return reply(guard, "text/plain", shared->error());
          if (const auto* bytes = std::get_if<app::Bytes>(&**shared)) {
            return reply(guard, "application/octet-stream", bytes->data);
          }
          reply(guard, "text/plain", "bad_answer");
        },
        Qt::QueuedConnection);
  };
  const std::string name(command->name);
  // std::function needs a copyable closure, so the call is held by pointer and moved out in its
  // single run.
  auto call = std::make_shared<app::Call>(app::Call{name, *label, std::move(*doc)});
  auto run = [&ctx, guard, call, answer, name] {
    if (!app::invoke_handler(ctx.app, *ctx.commands, std::move(*call), answer) && guard) {
      reply(guard, "text/plain", app::not_found_text(name));
    }
  };
  if (!ctx.raw->admit(*label, seq.toULongLong(), std::move(run))) reply(job, "text/plain", "bad_order");
  return true;
}

}  // namespace vxr::shell
