// The native half of the page bytes (page_bytes.h): held bodies taken from
// the pages, the raw route that serves results of bytes.
#include "shell/page_bytes.h"

#include "shell/context.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QPointer>
#include <QRandomGenerator>
#include <QUrlQuery>
#include <QVariant>
#include <QWebEnginePage>
#include <QWebEngineUrlRequestJob>

#include <fmt/format.h>

#include <array>
#include <memory>
#include <vector>

namespace vxr::shell {

namespace json = core::json;

namespace {

// command -> the names of its arguments
struct RawCommand {
  std::string_view name;
  std::array<std::string_view, 2> args;
};
constexpr RawCommand kRawCommands[] = {{"clipx_read", {"i", "offset"}}};

// A read of "count" pieces (1 to kMaxPieces, default 1) at once: clipx_read
// gives at most one piece, and each request is a round trip through the
// engine's loader, so one piece per request cost the page's main thread
// more than the bytes did.
constexpr uint64_t kPiece = 65'536;
constexpr uint64_t kMaxPieces = 16;

// The answers of one request's pieces, in order; the bytes up to the first
// failure or short piece (a failure of the first piece is the answer).
struct Pieces {
  std::vector<std::optional<app::Outcome>> got;
  size_t left = 0;
};

bool all_digits(const QString& s) {
  if (s.isEmpty() || s.size() > 20) return false;
  for (QChar c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

void reply(QWebEngineUrlRequestJob* job, const QByteArray& mime, std::string_view body) {
  auto* buffer = new QBuffer(job);
  buffer->setData(body.data(), static_cast<qsizetype>(body.size()));
  buffer->open(QIODevice::ReadOnly);
  job->reply(mime, buffer);
}

}  // namespace

// ---- in ----

HeldBodies::HeldBodies(QWebEnginePage* page) : page_(page) {}

void HeldBodies::in_turn(std::function<void()> run) {
  if (turns_->empty()) {
    run();
    return;
  }
  turns_->push_back(std::make_shared<Turn>(Turn{std::move(run), true}));
}

void HeldBodies::run_ready(Turns& turns) {
  while (!turns.empty() && turns.front()->ready) {
    auto turn = std::move(turns.front());
    turns.pop_front();
    turn->run();
  }
}

void HeldBodies::take(int id, std::function<void(std::optional<std::string>)> run) {
  if (!page_) {
    in_turn([run = std::move(run)] { run(std::nullopt); });
    return;
  }
  auto turn = std::make_shared<Turn>();
  turns_->push_back(turn);
  std::weak_ptr<Turns> turns = turns_;
  auto taken = [turns, turn, run = std::move(run)](const QVariant& held) mutable {
    auto queue = turns.lock();
    if (!queue) return;
    std::optional<std::string> body;
    if (held.metaType() == QMetaType::fromType<QByteArray>()) {
      const QByteArray data = held.toByteArray();
      body.emplace(data.constData(), static_cast<size_t>(data.size()));
    }
    turn->run = [run = std::move(run), body = std::move(body)]() mutable { run(std::move(body)); };
    turn->ready = true;
    // A turn dropped with its page stays out of the queue and never runs.
    run_ready(*queue);
  };
  page_->runJavaScript(QStringLiteral("window.__vxrTakeBody?.(%1)").arg(id), taken);
}

void HeldBodies::take_command(int id, ShellContext& ctx, app::Call call, app::Responder respond) {
  take(id, [&ctx, call = std::move(call), respond = std::move(respond)](std::optional<std::string> bytes) mutable {
    const std::string name = call.command;
    app::guard_page_call(name, [&] {
      if (!bytes) return respond(std::unexpected("invalid raw body: the page holds none"));
      std::get<app::RawBody>(call.payload).bytes = std::move(*bytes);
      if (!app::invoke_handler(ctx.app, *ctx.commands, std::move(call), respond)) {
        respond(std::unexpected(app::not_found_text(name)));
      }
    }, [respond](std::string text) { respond(std::unexpected(std::move(text))); });
  });
}

void HeldBodies::drop() { turns_ = std::make_shared<Turns>(); }

// ---- out ----

// Requests of one window waiting for an earlier one, at most: the page keeps
// a few reads in flight.
constexpr size_t kMaxWaiting = 64;
// Results of one window held for its page, at most: a page fetches each as
// soon as its answer arrives.
constexpr size_t kMaxParked = 16;

std::string RawTokens::issue(const std::string& label) {
  orders_.erase(label);
  for (const auto& [token, owner] : labels_) {
    if (owner == label) return token;
  }
  std::array<quint32, 8> words{};
  QRandomGenerator::system()->fillRange(words.data(), words.size());
  std::string token;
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
  if (n < order.next || n - order.next > kMaxWaiting || order.waiting.contains(n)) return false;
  if (n > order.next) {
    order.waiting.emplace(n, std::move(run));
    return true;
  }
  // `run` may issue again (a page loaded anew) and so replace this order.
  order.next += 1;
  std::vector<std::function<void()>> due{std::move(run)};
  for (auto it = order.waiting.find(order.next); it != order.waiting.end(); it = order.waiting.find(order.next)) {
    due.push_back(std::move(it->second));
    order.waiting.erase(it);
    order.next += 1;
  }
  for (auto& f : due) f();
  return true;
}

void RawTokens::park(const std::string& label, int call, std::string bytes) {
  auto& held = parked_[label];
  held.insert_or_assign(call, std::move(bytes));
  while (held.size() > kMaxParked) held.erase(held.begin());
}

std::optional<std::string> RawTokens::take_parked(const std::string& label, int call) {
  auto it = parked_.find(label);
  if (it == parked_.end()) return std::nullopt;
  auto node = it->second.extract(call);
  if (!node) return std::nullopt;
  return std::move(node.mapped());
}

void RawTokens::drop_parked(const std::string& label) { parked_.erase(label); }

void RawTokens::forget(const std::string& label) {
  std::erase_if(labels_, [&](const auto& entry) { return entry.second == label; });
  orders_.erase(label);
  parked_.erase(label);
}

namespace {

// The calls of a request, one per piece: its arguments checked, or none.
std::optional<std::vector<json::Doc>> piece_calls(const QUrlQuery& query, const RawCommand& command) {
  for (std::string_view name : command.args) {
    if (!all_digits(query.queryItemValue(QString::fromUtf8(name.data(), static_cast<qsizetype>(name.size()))))) {
      return std::nullopt;
    }
  }
  const QString count_text = query.queryItemValue(QStringLiteral("count"));
  const uint64_t count = count_text.isEmpty() ? 1 : (all_digits(count_text) ? count_text.toULongLong() : 0);
  const uint64_t offset = query.queryItemValue(QStringLiteral("offset")).toULongLong();
  if (count < 1 || count > kMaxPieces || offset > UINT64_MAX - count * kPiece) return std::nullopt;
  const std::string i = query.queryItemValue(QStringLiteral("i")).toStdString();
  std::vector<json::Doc> docs;
  for (uint64_t k = 0; k < count; ++k) {
    auto doc = json::parse(fmt::format("{{\"i\":{},\"offset\":{}}}", i, offset + k * kPiece));
    if (!doc) return std::nullopt;
    docs.push_back(std::move(*doc));
  }
  return docs;
}

void reply_pieces(QWebEngineUrlRequestJob* job, const Pieces& pieces) {
  std::string bytes;
  for (const auto& got : pieces.got) {
    if (!*got) {
      if (bytes.empty()) return reply(job, "text/plain", got->error());
      break;
    }
    const auto* piece = std::get_if<app::Bytes>(&**got);
    if (!piece) return reply(job, "text/plain", "bad_answer");
    bytes += piece->data;
    if (piece->data.size() < kPiece) break;
  }
  reply(job, "application/octet-stream", bytes);
}

// Queues the calls of one request at once, so that no other request's come
// between them; the job is answered when the last has answered.
void queue_pieces(ShellContext& ctx, const std::string& name, const std::string& label,
                  std::vector<json::Doc>& docs, QPointer<QWebEngineUrlRequestJob> guard) {
  auto pieces = std::make_shared<Pieces>();
  pieces->got.resize(docs.size());
  pieces->left = docs.size();
  for (size_t k = 0; k < docs.size(); ++k) {
    auto answer = [pieces, guard, k](app::Outcome outcome) {
      auto shared = std::make_shared<app::Outcome>(std::move(outcome));
      QMetaObject::invokeMethod(
          QCoreApplication::instance(),
          [pieces, guard, k, shared] {
            pieces->got[k] = std::move(*shared);
            // none: the page gave up the request
            if (--pieces->left == 0 && guard) reply_pieces(guard, *pieces);
          },
          Qt::QueuedConnection);
    };
    if (!app::invoke_handler(ctx.app, *ctx.commands, app::Call{name, label, std::move(docs[k])}, answer)) {
      answer(std::unexpected(app::not_found_text(name)));
    }
  }
}

}  // namespace

namespace {

// The bytes of a channel call's answer, in the request's turn.
std::optional<std::function<void()>> result_request(ShellContext& ctx, const std::string& label,
                                                    const QUrlQuery& query,
                                                    QPointer<QWebEngineUrlRequestJob> guard) {
  const QString call = query.queryItemValue(QStringLiteral("call"));
  bool in_range = false;
  const int id = call.toInt(&in_range);
  if (!all_digits(call) || !in_range) return std::nullopt;
  return [&ctx, label, id, guard] {
    if (!guard) return;
    auto bytes = ctx.raw->take_parked(label, id);
    if (!bytes) return reply(guard, "text/plain", "gone");
    reply(guard, "application/octet-stream", *bytes);
  };
}

// The calls of a command of the route's own, in the request's turn.
std::optional<std::function<void()>> command_request(ShellContext& ctx, const std::string& label,
                                                     const RawCommand& command, const QUrlQuery& query,
                                                     QPointer<QWebEngineUrlRequestJob> guard) {
  auto docs = piece_calls(query, command);
  if (!docs) return std::nullopt;
  auto calls = std::make_shared<std::vector<json::Doc>>(std::move(*docs));
  return [&ctx, name = std::string(command.name), label, calls, guard] {
    queue_pieces(ctx, name, label, *calls, guard);
  };
}

}  // namespace

bool serve_raw(ShellContext& ctx, QWebEngineUrlRequestJob* job) {
  const QUrl url = job->requestUrl();
  const QStringList parts = url.path(QUrl::FullyEncoded).split('/');
  if (parts.size() < 2 || parts[1] != "raw") return false;
  const auto label = parts.size() == 4 && ctx.raw ? ctx.raw->label_of(parts[2].toStdString()) : std::nullopt;
  const std::string what = parts.size() == 4 ? parts[3].toStdString() : std::string();
  const RawCommand* command = nullptr;
  for (const auto& c : kRawCommands) {
    if (what == c.name) command = &c;
  }
  if (!label || (!command && what != "result")) {
    job->fail(QWebEngineUrlRequestJob::RequestDenied);
    return true;
  }
  const QUrlQuery query(url);
  const QString seq = query.queryItemValue(QStringLiteral("n"));
  QPointer<QWebEngineUrlRequestJob> guard(job);
  auto run = command ? command_request(ctx, *label, *command, query, guard) : result_request(ctx, *label, query, guard);
  if (!run || !all_digits(seq)) {
    reply(job, "text/plain", "bad_body");
    return true;
  }
  if (!ctx.raw->admit(*label, seq.toULongLong(), std::move(*run))) reply(job, "text/plain", "bad_order");
  return true;
}

}  // namespace vxr::shell
