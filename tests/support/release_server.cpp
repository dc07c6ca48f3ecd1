#include "release_server.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace vxr::test {
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

struct ReleaseServer::Impl {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::thread accept_thread;
  mutable std::mutex mutex;
  std::condition_variable stopped_cv;
  bool stopped = false;
  std::map<std::string, Route> routes;
  std::map<std::string, int> hits;
  std::vector<std::thread> connections;

  void accept_loop() {
    for (;;) {
      boost::system::error_code ec;
      tcp::socket socket(io);
      acceptor.accept(socket, ec);
      if (ec) return;
      std::lock_guard lock(mutex);
      if (stopped) return;
      connections.emplace_back([this, s = std::move(socket)]() mutable { serve(std::move(s)); });
    }
  }

  void serve(tcp::socket socket) {
    boost::system::error_code ec;
    asio::streambuf buf;
    asio::read_until(socket, buf, "\r\n\r\n", ec);
    if (ec) return;
    std::string head(asio::buffers_begin(buf.data()), asio::buffers_end(buf.data()));
    std::string path;
    if (auto sp = head.find(' '); sp != std::string::npos)
      path = head.substr(sp + 1, head.find(' ', sp + 1) - sp - 1);
    Route route;
    {
      std::lock_guard lock(mutex);
      ++hits[path];
      auto it = routes.find(path);
      if (it != routes.end()) {
        route = it->second;
      } else {
        route.status = 404;
        route.content_type = "text/html";
        route.body = "<html><body><h1>404 Not Found</h1></body></html>";
      }
    }
    respond(socket, route);
  }

  void respond(tcp::socket& socket, const Route& r) {
    using Mode = Route::Mode;
    std::string head = "HTTP/1.1 " + std::to_string(r.status) + " X\r\nContent-Type: " + r.content_type + "\r\n";
    for (const auto& [name, value] : r.headers) head += name + ": " + value + "\r\n";
    const uint64_t whole = r.body.size() * r.repeat;
    if (r.mode == Mode::Announce)
      head += "Content-Length: " + std::to_string(r.announced) + "\r\n";
    else if (r.mode != Mode::NoLength && r.status != 204)
      head += "Content-Length: " + std::to_string(whole) + "\r\n";
    head += "Connection: close\r\n\r\n";
    boost::system::error_code ec;
    asio::write(socket, asio::buffer(head), ec);
    uint64_t send = r.status == 204 ? 0 : whole;
    if (r.mode == Mode::Stall || r.mode == Mode::Truncate) send /= 2;
    for (uint64_t at = 0; at < send && !ec;) {
      // One piece never crosses the end of a copy of the body.
      const size_t in_copy = static_cast<size_t>(at % r.body.size());
      const size_t n = static_cast<size_t>(std::min<uint64_t>({r.piece, send - at, r.body.size() - in_copy}));
      asio::write(socket, asio::buffer(r.body.data() + in_copy, n), ec);
      at += n;
    }
    if (r.mode == Mode::Stall) {
      std::unique_lock lock(mutex);
      stopped_cv.wait(lock, [this] { return stopped; });
    }
    socket.shutdown(tcp::socket::shutdown_both, ec);
    socket.close(ec);
  }
};

ReleaseServer::ReleaseServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

std::unique_ptr<ReleaseServer> ReleaseServer::start() {
  auto impl = std::make_unique<Impl>();
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  impl->acceptor.open(ep.protocol());
  impl->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl->acceptor.bind(ep);
  impl->acceptor.listen();
  Impl* raw = impl.get();
  impl->accept_thread = std::thread([raw] { raw->accept_loop(); });
  return std::unique_ptr<ReleaseServer>(new ReleaseServer(std::move(impl)));
}

ReleaseServer::~ReleaseServer() {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->stopped = true;
  }
  impl_->stopped_cv.notify_all();
  boost::system::error_code ec;
  // Wake the blocking accept with a connection of our own.
  {
    tcp::socket poke(impl_->io);
    poke.connect(impl_->acceptor.local_endpoint(), ec);
  }
  impl_->accept_thread.join();
  impl_->acceptor.close(ec);
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(impl_->mutex);
    threads.swap(impl_->connections);
  }
  for (auto& t : threads) t.join();
}

uint16_t ReleaseServer::port() const { return impl_->acceptor.local_endpoint().port(); }

std::string ReleaseServer::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port()) + path;
}

void ReleaseServer::set(const std::string& path, Route route) {
  std::lock_guard lock(impl_->mutex);
  impl_->routes[path] = std::move(route);
}

int ReleaseServer::hits(const std::string& path) const {
  std::lock_guard lock(impl_->mutex);
  auto it = impl_->hits.find(path);
  return it == impl_->hits.end() ? 0 : it->second;
}

std::string ReleaseServer::closed_url(const std::string& path) {
  // Bind a port, then let it go: nothing listens there afterwards.
  asio::io_context io;
  tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const auto port = a.local_endpoint().port();
  a.close();
  return "http://127.0.0.1:" + std::to_string(port) + path;
}

}  // namespace vxr::test
