/*
 * Serves canned responses over HTTP or HTTPS on a loopback port picked by the system. One thread
 * accepts connections and gives each its own thread, which reads a single request head, counts the
 * hit, copies the route for that path, writes it out and closes. Routes, hit counts, the thread
 * list and the stop flag share one mutex, so routes can be changed while requests are running. The
 * destructor sets the stop flag first, then wakes the accept thread and any stalled responses, and
 * joins them all.
 */
#include "release_server.h"

#include "test_ca.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <optional>
#include <type_traits>
#include <mutex>
#include <thread>
#include <vector>

namespace vxr::test {
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

struct ReleaseServer::Impl {
  // Never run: every socket call here is blocking and happens on a plain thread.
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::thread accept_thread;
  mutable std::mutex mutex;
  std::condition_variable stopped_cv;
  bool stopped = false;
  std::map<std::string, Route> routes;
  std::map<std::string, int> hits;
  // Finished threads stay in the list too, and are joined only by the destructor.
  std::vector<std::thread> connections;
  std::optional<TestCa> ca;  // set: HTTPS
  std::optional<asio::ssl::context> tls;

  void accept_loop() {
    for (;;) {
      boost::system::error_code ec;
      tcp::socket socket(io);
      acceptor.accept(socket, ec);
      if (ec) return;
      std::lock_guard lock(mutex);
      // Checked under the lock that also guards the list, so no thread is added once stopped is
      // set. The destructor's own wake-up connection ends here.
      if (stopped) return;
      connections.emplace_back([this, s = std::move(socket)]() mutable { serve(std::move(s)); });
    }
  }

  void serve(tcp::socket socket) {
    if (!tls) return serve_on(socket);
    // The stream only refers to the socket, which therefore has to outlive it. After a failed
    // handshake nothing is read and no hit is counted.
    asio::ssl::stream<tcp::socket&> stream(socket, *tls);
    boost::system::error_code ec;
    stream.handshake(asio::ssl::stream_base::server, ec);
    if (!ec) serve_on(stream);
  }

  template <class Stream>
  void serve_on(Stream& socket) {
    boost::system::error_code ec;
    asio::streambuf buf;
    asio::read_until(socket, buf, "\r\n\r\n", ec);
    if (ec) return;
    std::string head(asio::buffers_begin(buf.data()), asio::buffers_end(buf.data()));
    std::string path;
    // For "GET /a?x=1 HTTP/1.1" the spaces are at 3 and 10, so this takes 6 characters from 4:
    // "/a?x=1". The query is part of the key for routes and hits.
    if (auto sp = head.find(' '); sp != std::string::npos)
      path = head.substr(sp + 1, head.find(' ', sp + 1) - sp - 1);
    Route route;
    {
      std::lock_guard lock(mutex);
      // Counted before the lookup, so paths that end in a 404 have hits as well.
      ++hits[path];
      auto it = routes.find(path);
      if (it != routes.end()) {
        // A copy, so that set() may replace the route meanwhile and a slow send does not hold the
        // mutex.
        route = it->second;
      } else {
        route.status = 404;
        route.content_type = "text/html";
        route.body = "<html><body><h1>404 Not Found</h1></body></html>";
      }
    }
    respond(socket, route);
  }

  // The modes differ in the length they declare and the bytes they send. With a 10-byte body and
  // repeat 3, Truncate declares 30 and sends 15, Stall does the same but keeps the connection
  // open, NoLength declares nothing and lets the close mark the end, and Announce declares
  // r.announced while sending all 30.
  template <class Stream>
  void respond(Stream& socket, const Route& r) {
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
      // With a 10-byte body, repeat 3 and piece 8, the writes are 8, 2, 8, 2, 8, 2. An empty body
      // makes send 0, so the loop and its modulo are never entered.
      const size_t n = static_cast<size_t>(std::min<uint64_t>({r.piece, send - at, r.body.size() - in_copy}));
      asio::write(socket, asio::buffer(r.body.data() + in_copy, n), ec);
      at += n;
    }
    if (r.mode == Mode::Stall) {
      std::unique_lock lock(mutex);
      // The wait releases the mutex, so other connections are still served while this one hangs
      // until the destructor runs.
      stopped_cv.wait(lock, [this] { return stopped; });
    }
    if constexpr (std::is_same_v<Stream, tcp::socket>) {
      socket.shutdown(tcp::socket::shutdown_both, ec);
      socket.close(ec);
    } else {
      // Ends the TLS session before the TCP connection, so a truncated body shows by its length
      // and not as a broken TLS stream.
      socket.shutdown(ec);
      socket.next_layer().shutdown(tcp::socket::shutdown_both, ec);
      socket.next_layer().close(ec);
    }
  }
};

ReleaseServer::ReleaseServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

std::unique_ptr<ReleaseServer> ReleaseServer::start(bool https) {
  auto impl = std::make_unique<Impl>();
  if (https) {
    impl->ca = make_test_ca({"127.0.0.1"});
    impl->tls.emplace(asio::ssl::context::tls_server);
    impl->tls->use_certificate_chain(asio::buffer(impl->ca->cert_pem));
    impl->tls->use_private_key(asio::buffer(impl->ca->key_pem), asio::ssl::context::pem);
  }
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  impl->acceptor.open(ep.protocol());
  impl->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl->acceptor.bind(ep);
  // Listening before the thread starts means clients can connect as soon as start() returns.
  impl->acceptor.listen();
  // Moving the unique_ptr leaves Impl at the same heap address, so the thread's pointer stays
  // valid.
  Impl* raw = impl.get();
  impl->accept_thread = std::thread([raw] { raw->accept_loop(); });
  return std::unique_ptr<ReleaseServer>(new ReleaseServer(std::move(impl)));
}

ReleaseServer::~ReleaseServer() {
  {
    std::lock_guard lock(impl_->mutex);
    // Set under the mutex, so a stalled response cannot check the flag and then miss the
    // notification.
    impl_->stopped = true;
  }
  impl_->stopped_cv.notify_all();
  boost::system::error_code ec;
  // Wake the blocking accept with a connection of our own.
  {
    tcp::socket poke(impl_->io);
    poke.connect(impl_->acceptor.local_endpoint(), ec);
  }
  // Joined before the list is taken, as this thread is the one that adds to it.
  impl_->accept_thread.join();
  impl_->acceptor.close(ec);
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(impl_->mutex);
    // Swapped out so that the joins run without the mutex, which the connection threads still need
    // to finish.
    threads.swap(impl_->connections);
  }
  for (auto& t : threads) t.join();
}

uint16_t ReleaseServer::port() const { return impl_->acceptor.local_endpoint().port(); }

std::string ReleaseServer::url(const std::string& path) const {
  return (impl_->tls ? "https" : "http") + std::string("://127.0.0.1:") + std::to_string(port()) + path;
}

std::string ReleaseServer::ca_pem() const { return impl_->ca ? impl_->ca->ca_pem : std::string(); }

// Replaces an earlier route for the path. Responses already past their lookup go on with the old
// copy.
void ReleaseServer::set(const std::string& path, Route route) {
  std::lock_guard lock(impl_->mutex);
  impl_->routes[path] = std::move(route);
}

int ReleaseServer::hits(const std::string& path) const {
  std::lock_guard lock(impl_->mutex);
  // Uses find, so asking about a path that was never requested gives 0 without adding an entry.
  auto it = impl_->hits.find(path);
  return it == impl_->hits.end() ? 0 : it->second;
}

std::string ReleaseServer::closed_url(const std::string& path) {
  // Bind a port, then let it go: nothing listens there afterwards.
  asio::io_context io;
  tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  // Read before the close, since a closed acceptor has no local endpoint left to ask.
  const auto port = a.local_endpoint().port();
  a.close();
  return "http://127.0.0.1:" + std::to_string(port) + path;
}

}  // namespace vxr::test
