// The signalling task: connection rounds of connect, register, serve, back off.
#include "signal/connection.h"
#include "signal/signal.h"

#include "runtime/process_info.h"
#include "log/log.h"
#include "runtime/select.h"
#include "runtime/task.h"
#include "runtime/waker.h"

#include <boost/asio/strand.hpp>
#include <openssl/ssl.h>

#include <algorithm>
#include <limits>

namespace vxr::core::signal {
namespace {

constexpr std::string_view kTarget = "vxr_core::signal";
using Clock = runtime::Clock;
using proto::SignalIn;
using proto::SignalOut;

// How an operation raced against the stop cell and a deadline behaves when
// the stop cell is set while it runs.
enum class OnStop {
  Ignore,  // keep waiting for the operation or the deadline
  Abort,   // abandon it at once
  Grace,   // let it finish within kCloseGrace, then abandon it
};

enum class RoundEnd { Reconnect, End };

class Client {
 public:
  Client(SignalConfig config, runtime::Receiver<SignalOut> outgoing,
         runtime::Sender<SignalEvent> events, runtime::StopCellPtr stop, Options options,
         runtime::Executor strand)
      : config_(std::move(config)),
        outgoing_(std::move(outgoing)),
        events_(std::move(events)),
        stop_(std::move(stop)),
        clock_(std::move(options.clock)),
        tls_(std::move(options.tls)),
        strand_(std::move(strand)) {}

  static runtime::Task<void> run(std::unique_ptr<Client> self) { co_await self->rounds(); }

 private:
  runtime::Task<void> rounds();
  runtime::Task<std::shared_ptr<Connection>> connect();
  runtime::Task<RoundEnd> serve(std::shared_ptr<Connection> conn);
  runtime::Task<bool> send(const std::shared_ptr<Connection>& conn, const SignalOut& message);
  runtime::Task<void> finish(std::shared_ptr<Connection> conn);
  runtime::Task<bool> back_off();
  bool handle_text(const std::string& text, SignalOut& answer);
  void report(SignalEvent::Body body) { events_.send(SignalEvent{std::move(body)}); }

  // Runs `op` beside this task and waits for its result, the deadline or the
  // stop cell (as `on_stop` says). Abandoning the operation aborts `conn`,
  // which makes the operation end soon after. Sets `stopped_` when the stop
  // cell was the reason to give up.
  template <class T>
  runtime::Task<std::optional<T>> until(runtime::Task<T> op, const std::shared_ptr<Connection>& conn,
                                        Clock::time_point deadline, OnStop on_stop);

  template <class T>
  static runtime::Task<void> deliver(runtime::Task<T> op, runtime::Sender<T> result) {
    T value = co_await std::move(op);
    result.send(std::move(value));
  }

  SignalConfig config_;
  runtime::Receiver<SignalOut> outgoing_;
  runtime::Sender<SignalEvent> events_;
  runtime::StopCellPtr stop_;
  std::shared_ptr<const Clock> clock_;
  std::shared_ptr<asio::ssl::context> tls_;
  runtime::Executor strand_;
  runtime::WakerPtr waker_;
  runtime::FairPoller poller_;
  std::uint32_t attempts_ = 0;
  bool stopped_ = false;
};

template <class T>
runtime::Task<std::optional<T>> Client::until(runtime::Task<T> op,
                                              const std::shared_ptr<Connection>& conn,
                                              Clock::time_point deadline, OnStop on_stop) {
  auto [tx, rx] = runtime::make_queue<T>();
  rx.attach(waker_);
  runtime::spawn(strand_, deliver(std::move(op), std::move(tx)), "signal-op");
  bool stop_seen = false;
  for (;;) {
    if (auto r = rx.try_recv()) co_return std::move(*r);
    if (rx.finished()) co_return std::nullopt;  // the operation threw: a bug, logged by the spawn
    auto now = clock_->now();
    if (!stop_seen && on_stop != OnStop::Ignore && stop_->is_set()) {
      stop_seen = true;
      if (on_stop == OnStop::Abort) {
        deadline = now;
      } else {
        deadline = std::min(deadline, now + kCloseGrace);
      }
    }
    if (now >= deadline) {
      conn->abort();
      stopped_ = stopped_ || stop_seen;
      co_return std::nullopt;
    }
    if (deadline == Clock::time_point::max()) {
      co_await waker_->wait();
    } else {
      co_await waker_->wait_until(*clock_, deadline);
    }
  }
}

runtime::Task<void> Client::rounds() {
  waker_ = runtime::make_waker(strand_);
  outgoing_.attach(waker_);
  stop_->attach(waker_);
  for (;;) {
    if (stop_->is_set()) co_return;
    auto conn = co_await connect();
    if (stopped_) co_return;
    if (conn) {
      RoundEnd end = co_await serve(conn);
      conn->abort();
      if (end == RoundEnd::End) co_return;
    }
    const bool again = co_await back_off();
    if (!again) co_return;
  }
}

runtime::Task<std::shared_ptr<Connection>> Client::connect() {
  auto ep = parse_url(config_.url);
  if (!ep) {
    log::warn(kTarget, "sygnalizacja: blad polaczenia: {}", ep.error());
    co_return nullptr;
  }
  if (!ep->tls && !is_loopback_host(ep->host)) {
    // The device key travels in "register": say so every time it goes out in clear.
    log::warn(kTarget, "sygnalizacja: polaczenie z {} bez szyfrowania (ws://) - klucz urzadzenia jawnym tekstem",
              ep->host);
  }
  std::shared_ptr<asio::ssl::context> tls = tls_;
  if (ep->tls && !tls) {
    auto fresh = system_tls_context();
    if (!fresh) {
      log::warn(kTarget, "sygnalizacja: blad polaczenia: {}", fresh.error());
      co_return nullptr;
    }
    tls = std::move(*fresh);
  }
  auto conn = Connection::create(strand_, *ep, std::move(tls));
  // GCC 12 mishandles temporaries inside co_await expressions: name them.
  auto open_op = conn->open();
  auto opened = co_await until(std::move(open_op), conn, clock_->now() + kAttemptLimit, OnStop::Abort);
  if (stopped_) co_return nullptr;
  if (!opened) {
    log::warn(kTarget, "sygnalizacja: blad polaczenia: brak polaczenia w ciagu {}s",
              kAttemptLimit.count());
    co_return nullptr;
  }
  if (!*opened) {
    log::warn(kTarget, "sygnalizacja: blad polaczenia: {}", opened->error());
    co_return nullptr;
  }
  co_return conn;
}

runtime::Task<bool> Client::send(const std::shared_ptr<Connection>& conn, const SignalOut& message) {
  auto op = conn->send_text(to_msg(message));
  // A server that stops reading would hold the write, and with it this task,
  // forever: the silence check could never run.
  auto sent = co_await until(std::move(op), conn, clock_->now() + kWriteLimit, OnStop::Grace);
  if (!sent && !stopped_) {
    log::warn(kTarget, "sygnalizacja: zapis trwa ponad {}s, rozlaczam", kWriteLimit.count());
  }
  co_return sent.value_or(false);
}

runtime::Task<RoundEnd> Client::serve(std::shared_ptr<Connection> conn) {
  // Whatever was queued while there was no connection belongs to sessions
  // of the old one.
  while (outgoing_.try_recv()) {
  }
  runtime::Receiver<Frame> frames = conn->start_reading();
  frames.attach(waker_);

  SignalOut::Register reg;
  reg.id = config_.id;
  reg.key = config_.key;
  reg.name = config_.name;
  reg.app = app_version().value_or("0.1.0");
  reg.pub = config_.pub;
  const SignalOut first{std::move(reg)};
  const bool registered = co_await send(conn, first);
  if (!registered) co_return stopped_ ? RoundEnd::End : RoundEnd::Reconnect;

  auto last_rx = clock_->now();
  auto next_tick = last_rx + kKeepAlive;
  for (;;) {
    std::optional<Frame> frame;
    std::optional<SignalOut> out;
    bool stream_end = false, queue_closed = false, tick = false, stop = false;
    int hit = poller_.poll({
        [&] {
          frame = frames.try_recv();
          if (frame) conn->consumed(*frame);
          stream_end = !frame && frames.finished();
          return frame || stream_end;
        },
        [&] {
          out = outgoing_.try_recv();
          queue_closed = !out && outgoing_.finished();
          return out || queue_closed;
        },
        [&] { return tick = clock_->now() >= next_tick; },
        [&] { return stop = stop_->is_set(); },
    });
    if (hit < 0) {
      co_await waker_->wait_until(*clock_, next_tick);
      continue;
    }
    if (stop) {
      auto finishing = finish(conn);
      co_await std::move(finishing);
      co_return RoundEnd::End;
    }
    if (queue_closed) co_return RoundEnd::End;
    if (stream_end) co_return RoundEnd::Reconnect;
    if (out) {
      const bool sent = co_await send(conn, *out);
      if (!sent) co_return stopped_ ? RoundEnd::End : RoundEnd::Reconnect;
      continue;
    }
    if (tick) {
      next_tick += kKeepAlive;
      if (runtime::elapsed_secs(last_rx, clock_->now()) >= static_cast<double>(kSilenceLimit.count())) {
        log::warn(kTarget, "sygnalizacja: brak odpowiedzi {}s, rozlaczam", kSilenceLimit.count());
        co_return RoundEnd::Reconnect;
      }
      const SignalOut ping{SignalOut::Ping{}};
      const bool sent = co_await send(conn, ping);
      if (!sent) co_return stopped_ ? RoundEnd::End : RoundEnd::Reconnect;
      continue;
    }
    last_rx = clock_->now();
    if (frame->kind == Frame::Kind::Close) co_return RoundEnd::Reconnect;
    if (frame->kind != Frame::Kind::Text) continue;  // the library answers protocol pings itself
    SignalOut answer;
    if (handle_text(frame->data, answer)) {
      // A lost pong costs nothing: the next read or ping finds a dead link.
      co_await send(conn, answer);
      if (stopped_) co_return RoundEnd::End;
    }
  }
}

// The end at a stop: what was queued before it goes out first (the host
// queues its sessions' last byes and then stops; the poller may see the stop
// before them), then the close handshake, all within kCloseGrace of the stop.
runtime::Task<void> Client::finish(std::shared_ptr<Connection> conn) {
  const auto limit = clock_->now() + kCloseGrace;
  while (auto out = outgoing_.try_recv()) {
    auto op = conn->send_text(to_msg(*out));
    auto sent = co_await until(std::move(op), conn, limit, OnStop::Ignore);
    if (!sent || !*sent) co_return;  // abandoned or failed: no handshake to make
  }
  auto op = conn->close();
  co_await until(std::move(op), conn, limit, OnStop::Ignore);
}

// Applies one text frame; true when `answer` is to be sent.
bool Client::handle_text(const std::string& text, SignalOut& answer) {
  auto msg = SignalIn::parse(text);
  if (!msg) {
    log::debug(kTarget, "sygnalizacja: nieznana wiadomosc: {}", log_excerpt(text));
    return false;
  }
  return std::visit(
      [&](auto& body) {
        using T = std::decay_t<decltype(body)>;
        if constexpr (std::is_same_v<T, SignalIn::Registered>) {
          attempts_ = 0;
          config_.id = body.id;
          report(std::move(body));
        } else if constexpr (std::is_same_v<T, SignalIn::Ping>) {
          answer = SignalOut{SignalOut::Pong{}};
          return true;
        } else if constexpr (std::is_same_v<T, SignalIn::Pong>) {
          // a sign of life, nothing more
        } else {
          report(std::move(body));
        }
        return false;
      },
      msg->body);
}

runtime::Task<bool> Client::back_off() {
  const std::uint64_t delay = backoff_secs(attempts_);
  if (attempts_ < std::numeric_limits<std::uint32_t>::max()) ++attempts_;
  report(SignalEvent::Disconnected{delay});
  const auto deadline = clock_->now() + std::chrono::seconds(delay);
  for (;;) {
    if (stop_->is_set()) co_return false;
    if (clock_->now() >= deadline) co_return true;
    co_await waker_->wait_until(*clock_, deadline);
  }
}

void append_escaped(std::string& out, unsigned char c) {
  switch (c) {
    case '\n': out += "\\n"; break;
    case '\r': out += "\\r"; break;
    case '\t': out += "\\t"; break;
    default: out += fmt::format("\\x{:02x}", c);
  }
}

}  // namespace

runtime::Join spawn(runtime::Executor ex, SignalConfig config,
                    runtime::Receiver<proto::SignalOut> outgoing,
                    runtime::Sender<SignalEvent> events, runtime::StopCellPtr stop, Options options) {
  // OpenSSL 3 loads its default provider once per process by itself; this
  // only makes sure the library is initialised before the first attempt.
  OPENSSL_init_ssl(0, nullptr);
  if (!options.clock) options.clock = runtime::system_clock();
  runtime::Executor strand = asio::make_strand(ex);
  auto client = std::make_unique<Client>(std::move(config), std::move(outgoing), std::move(events),
                                         std::move(stop), std::move(options), strand);
  return runtime::spawn(strand, Client::run(std::move(client)), "sygnalizacja");
}

std::string to_msg(const proto::SignalOut& message) { return message.to_json(); }

std::uint64_t backoff_secs(std::uint32_t attempts) {
  return std::min<std::uint64_t>(std::uint64_t{1} << std::min<std::uint32_t>(attempts, 5), kMaxBackoffSecs);
}

std::string log_excerpt(std::string_view text, std::size_t limit) {
  std::size_t keep = std::min(text.size(), limit);
  // Never end inside a UTF-8 sequence: back up over continuation bytes.
  if (keep < text.size()) {
    while (keep > 0 && (static_cast<unsigned char>(text[keep]) & 0xC0) == 0x80) --keep;
  }
  std::string out;
  out.reserve(keep + 16);
  for (std::size_t i = 0; i < keep; ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F) {
      append_escaped(out, c);
    } else if (c == 0xC2 && i + 1 < keep && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      // C1 controls (U+0080..U+009F) move terminals just as C0 ones do.
      out += fmt::format("\\u{:04x}", static_cast<unsigned char>(text[i + 1]));
      ++i;
    } else {
      out += static_cast<char>(c);
    }
  }
  if (keep < text.size()) out += fmt::format("... (+{} B)", text.size() - keep);
  return out;
}

}  // namespace vxr::core::signal
