/*
 * Wraps the asynchronous sig::Connection in blocking calls. An I/O thread runs the io_context;
 * connect, send and close hand it a coroutine through on_strand and wait for the result. Incoming
 * text takes another path: read_all moves it into a queue under a mutex, and recv waits on that
 * queue. The connection is used on the strand, while the test thread and the reader share only the
 * inbox and the `ended` flag.
 */
#include "ws_test_client.h"

#include "signal/connection.h"
#include "signal_server.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace vxr::test {

namespace sig = core::signal;
namespace rt = core::runtime;
namespace asio = boost::asio;

class WsTestClient::Impl {
 public:
  asio::io_context io;
  asio::strand<asio::io_context::executor_type> strand{io.get_executor()};
  std::shared_ptr<sig::Connection> conn;
  std::thread thread;
  std::mutex mutex;
  std::condition_variable arrived;
  std::deque<std::string> inbox;
  bool ended = false;

  // Frames other than text are dropped. When the channel runs dry for good, `ended` wakes a
  // waiting recv, which would otherwise sit out its timeout.
  static rt::Task<void> read_all(Impl* self, rt::Receiver<sig::Frame> frames) {
    while (auto f = co_await frames.recv()) {
      if (f->kind != sig::Frame::Kind::Text) continue;
      std::lock_guard lock(self->mutex);
      self->inbox.push_back(std::move(f->data));
      self->arrived.notify_all();
    }
    std::lock_guard lock(self->mutex);
    self->ended = true;
    self->arrived.notify_all();
  }

  // Runs the coroutine `f` makes on the strand and blocks for its result.
  // `f` lives in the frame of the coroutine that awaits it.
  template <class F>
  auto on_strand(F f) {
    using R = typename std::invoke_result_t<F&>::value_type;
    std::promise<R> done;
    auto result = done.get_future();
    asio::co_spawn(strand, [](F f, std::promise<R> done) -> rt::Task<void> {
      done.set_value(co_await f());
    }(std::move(f), std::move(done)), asio::detached);
    // Blocks the calling thread, so it must not be called from the I/O thread, which would wait
    // for itself.
    return result.get();
  }
};

WsTestClient::WsTestClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

std::unique_ptr<WsTestClient> WsTestClient::connect(const std::string& url, const std::string& ca_pem) {
  auto impl = std::make_unique<Impl>();
  auto ep = sig::parse_url(url);
  if (!ep) throw std::runtime_error(ep.error());
  std::shared_ptr<asio::ssl::context> tls;
  if (ep->tls) {
    auto ctx = sig::system_tls_context();
    if (!ctx) throw std::runtime_error(ctx.error());
    tls = *ctx;
    if (!ca_pem.empty()) tls->add_certificate_authority(asio::buffer(ca_pem));
  }
  impl->conn = sig::Connection::create(rt::Executor(impl->strand), *ep, tls);
  // The guard keeps run() from returning while nothing is queued. It moves into the thread's
  // function, so run() goes on until the destructor stops the context.
  auto guard = asio::make_work_guard(impl->io);
  impl->thread = std::thread([io = &impl->io, g = std::move(guard)] { io->run(); });
  Impl* self = impl.get();
  auto opened = self->on_strand([self]() -> rt::Task<std::expected<void, std::string>> {
    auto r = co_await self->conn->open();
    if (r) {
      asio::co_spawn(self->strand, Impl::read_all(self, self->conn->start_reading()), asio::detached);
    }
    co_return r;
  });
  // The client takes over Impl before the error check: when opening failed, the throw runs its
  // destructor, which joins the thread. Destroying a std::thread that is still joinable would end
  // the program.
  auto client = std::unique_ptr<WsTestClient>(new WsTestClient(std::move(impl)));
  if (!opened) throw std::runtime_error(opened.error());
  return client;
}

WsTestClient::~WsTestClient() {
  asio::post(impl_->strand, [conn = impl_->conn] { conn->abort(); });
  // stop() ends run() despite the work guard. After the join no coroutine runs any more, so Impl,
  // which read_all holds by plain pointer, can be destroyed.
  impl_->io.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

void WsTestClient::send(const std::string& text) {
  Impl* self = impl_.get();
  bool ok = self->on_strand([self, text]() -> rt::Task<bool> { co_return co_await self->conn->send_text(text); });
  if (!ok) throw std::runtime_error("send failed");
}

std::optional<std::string> WsTestClient::recv(std::chrono::milliseconds timeout) {
  std::unique_lock lock(impl_->mutex);
  impl_->arrived.wait_for(lock, timeout, [&] { return !impl_->inbox.empty() || impl_->ended; });
  // Looks at the inbox, not at `ended`, so messages that came before the connection ended are
  // still handed out.
  if (impl_->inbox.empty()) return std::nullopt;
  std::string text = std::move(impl_->inbox.front());
  impl_->inbox.pop_front();
  return text;
}

std::optional<std::string> WsTestClient::recv_type(const std::string& t, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // The deadline covers the whole search: with 5000 ms and a message of another type after 1200
    // ms, the next recv gets at most 3800 ms. Skipped messages are gone from the inbox.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    auto text = recv(left);
    if (!text) return std::nullopt;
    if (frame_type(*text) == t) return text;
  }
}

void WsTestClient::close() {
  Impl* self = impl_.get();
  // The result is ignored, unlike in send. The task still returns a bool because on_strand passes
  // a value through its promise.
  self->on_strand([self]() -> rt::Task<bool> { co_return co_await self->conn->close(); });
}

}  // namespace vxr::test
