/*
 * Runs a scriptable WebSocket signalling peer on one I/O thread, where coroutines accept sockets,
 * finish handshakes, record incoming frames and answer protocol messages. A connection is known by
 * its index in `conns`, which hosts and sessions refer to as well. Text to be answered goes from
 * the read loop in `serve` through `record` and `on_text` to a handler; replies and scripted sends
 * go through `post` into a per-connection write queue. The test thread reads shared state under
 * `mutex` and waits on `changed`, signalled when a connection is added, a frame is recorded or a
 * connection ends.
 */
#include "signal_server.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <nlohmann/json.hpp>

#include <fcntl.h>

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace vxr::test {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using json = nlohmann::json;
// Awaited operations return their error code in a tuple instead of throwing, so the coroutines
// test it after each step.
constexpr auto use_awaitable = asio::as_tuple(asio::use_awaitable);

struct Out {
  enum class Kind { Text, Binary, Ping, Close, Drop } kind;
  std::string data;
};

}  // namespace

// Everything below runs on the server's one I/O thread unless it takes
// `mutex`; the mutex guards what the test thread observes and the relay
// tables, which connection handlers also touch.
class SignalServer::Impl {
 public:
  // Hides the stream type, so that plain and TLS connections share one list and one way of
  // sending.
  struct Conn {
    virtual ~Conn() = default;
    virtual void post(Out out) = 0;  // any thread

    // Guarded by Impl::mutex.
    std::vector<WsFrame> frames;
    // Set by `on_end` and never cleared; the entry itself stays in `conns`.
    bool ended = false;
    enum class Role { Unknown, Host, Viewer } role = Role::Unknown;
    std::string id, name;
    std::optional<std::string> pub;
  };

  explicit Impl(Options o) : options(std::move(o)), acceptor(io) {}

  Options options;
  asio::io_context io;
  tcp::acceptor acceptor;
  // Holds a value only for a TLS server; `accept_loop` picks the stream type by it.
  std::optional<ssl::context> tls;
  TestCa ca;
  std::thread thread;

  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  // Only ever appended to, because `hosts`, `sessions` and the tests keep indices into it.
  std::vector<std::shared_ptr<Conn>> conns;
  Behaviour behaviour = Behaviour::Serve;
  std::optional<std::string> assigned_id;
  std::map<std::string, std::string> aliases;  // host id -> alias
  std::optional<json> turn;
  json incoming_extra = json::object();
  // A later registration of the same id replaces the earlier one. Entries outlive their
  // connection, so users must check `ended`.
  std::map<std::string, size_t> hosts;  // id -> connection
  struct Session {
    size_t host, viewer;
  };
  std::map<std::string, Session> sessions;
  uint64_t next_id = 100000001;
  uint64_t next_session = 1;

  void start();
  asio::awaitable<void> accept_loop();
  template <class Ws>
  asio::awaitable<void> serve(std::shared_ptr<Conn> conn, Ws& ws, size_t index, Behaviour b);

  std::shared_ptr<Conn> conn_at(size_t i) const {
    std::lock_guard lock(mutex);
    return i < conns.size() ? conns[i] : nullptr;
  }
  // Takes `mutex` itself, so it must not be called with the lock held.
  void record(size_t i, WsFrame f) {
    {
      std::lock_guard lock(mutex);
      conns[i]->frames.push_back(std::move(f));
    }
    changed.notify_all();
  }
  // Can be called with `mutex` held, since `post` only hands the text to the I/O context and never
  // writes at once. The index is not checked.
  void send_json(size_t i, const json& j) { conns[i]->post({Out::Kind::Text, j.dump()}); }

  // Protocol handling; called with `mutex` held.
  void on_text(size_t from, const std::string& text);
  void on_register(size_t from, const json& msg, bool viewer);
  void on_connect(size_t from, const json& msg);
  void on_relay(size_t from, const json& msg);
  void on_end(size_t i);
};

namespace {

// One WebSocket connection of stream type Ws, with one write in flight.
template <class Ws>
class WsConn final : public SignalServer::Impl::Conn,
                     public std::enable_shared_from_this<WsConn<Ws>> {
  // The queue and its two flags are touched only by handlers on this context's single thread,
  // which is why they need no lock.
  asio::io_context& io_;

 public:
  // The arguments go straight to the stream: the socket, followed by the TLS context when there is
  // one.
  template <class... Args>
  explicit WsConn(asio::io_context& io, Args&&... args) : io_(io), ws(std::forward<Args>(args)...) {}

  // The handler holds a shared pointer to the connection, so the object outlives the wait in the
  // I/O context. Output posted before `opened` just collects in the queue.
  void post(Out out) override {
    asio::post(io_, [self = this->shared_from_this(), out = std::move(out)]() mutable {
      self->queue_.push_back(std::move(out));
      if (self->open_ && !self->writing_) self->write_next();
    });
  }

  // The opening handshake is done: queued output may flow.
  void opened() {
    open_ = true;
    if (!writing_) write_next();
  }

  // Errors are ignored, so closing a socket twice does no harm. A read pending on it fails, which
  // ends the loop in `serve`.
  void close_socket() {
    beast::error_code ec;
    beast::get_lowest_layer(ws).socket().shutdown(tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(ws).socket().close(ec);
  }

  Ws ws;

 private:
  // Starts the front entry and leaves it queued until its completion handler runs. That handler
  // calls back here, so entries go out one by one in the order posted; a stream allows only one
  // message write at a time.
  void write_next() {
    if (queue_.empty()) {
      writing_ = false;
      return;
    }
    writing_ = true;
    // The write buffers point into this entry, so it must stay in the queue until `done` pops it.
    // Appending to a deque leaves references to its elements valid.
    Out& out = queue_.front();
    auto done = [self = this->shared_from_this()](beast::error_code ec, size_t = 0) {
      self->queue_.pop_front();
      // After a failed write the rest of the queue is discarded, as the stream can no longer carry
      // it.
      if (ec) {
        self->queue_.clear();
        self->writing_ = false;
        return;
      }
      self->write_next();
    };
    switch (out.kind) {
      case Out::Kind::Text:
        ws.text(true);
        ws.async_write(asio::buffer(out.data), std::move(done));
        break;
      case Out::Kind::Binary:
        ws.binary(true);
        ws.async_write(asio::buffer(out.data), std::move(done));
        break;
      case Out::Kind::Ping:
        // A control frame's payload is limited to 125 bytes by the WebSocket protocol.
        ws.async_ping(websocket::ping_data(out.data), [done](beast::error_code ec) { done(ec); });
        break;
      case Out::Kind::Close:
        ws.async_close(websocket::close_code::normal, [done](beast::error_code ec) { done(ec); });
        break;
      case Out::Kind::Drop:
        close_socket();
        done(beast::error_code{});
        break;
    }
  }

  std::deque<Out> queue_;
  // Becomes true after the WebSocket handshake; writing earlier would put frames into the middle
  // of it.
  bool open_ = false;
  bool writing_ = false;
};

using PlainWs = websocket::stream<beast::tcp_stream>;
using TlsWs = websocket::stream<ssl::stream<beast::tcp_stream>>;

// A missing member and one of another type both give nullopt, so a malformed message does not make
// the handlers throw.
std::optional<std::string> text_member(const json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

// The acceptor listens before the thread starts, so a client may connect as soon as this returns,
// and errors from opening or binding are thrown to the caller.
void SignalServer::Impl::start() {
  if (options.tls) {
    ca = make_test_ca(options.cert_names);
    tls.emplace(ssl::context::tls_server);
    tls->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                     ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
    tls->use_certificate_chain(asio::buffer(ca.cert_pem));
    tls->use_private_key(asio::buffer(ca.key_pem), ssl::context::pem);
  }
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), options.port);
  acceptor.open(ep.protocol());
  // A child the test starts later (a browser) must not keep the port, so
  // that a server restarted on it can listen again.
  ::fcntl(acceptor.native_handle(), F_SETFD, FD_CLOEXEC);
  // Has to be set before `bind` to have an effect. It lets a restarted server take a port whose
  // old connections are still winding down.
  acceptor.set_option(tcp::acceptor::reuse_address(true));
  acceptor.bind(ep);
  acceptor.listen();
  // Spawned before `run`, which would return at once if the context had no work.
  asio::co_spawn(io, accept_loop(), asio::detached);
  thread = std::thread([this] { io.run(); });
}

// Gives each socket an index and a coroutine of its own, so a slow or stalled handshake does not
// hold up the next accept.
asio::awaitable<void> SignalServer::Impl::accept_loop() {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(use_awaitable);
    if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
    // One failed accept does not end the loop.
    if (ec) continue;
    Behaviour b;
    size_t index;
    std::shared_ptr<Conn> conn;
    if (tls) {
      auto c = std::make_shared<WsConn<TlsWs>>(io, std::move(socket), *tls);
      conn = c;
      {
        // The index is read and the entry appended under one lock, so they match. The behaviour is
        // copied here too, and later changes leave this connection as it is.
        std::lock_guard lock(mutex);
        b = behaviour;
        index = conns.size();
        conns.push_back(conn);
      }
      changed.notify_all();
      // The lambda receives everything as parameters, which are copied into the coroutine frame.
      // Captures would live in the temporary lambda object, which is gone once the coroutine has
      // first suspended.
      asio::co_spawn(io, [](Impl* self, std::shared_ptr<WsConn<TlsWs>> c, size_t i, Behaviour b)
                             -> asio::awaitable<void> {
        if (b == Behaviour::Stall) co_return;  // the socket stays open in `conns`
        auto [hec] = co_await c->ws.next_layer().async_handshake(ssl::stream_base::server, use_awaitable);
        // A client that rejects the certificate may end up here; the connection still counts and
        // is marked as ended.
        if (hec) {
          self->on_end(i);
          co_return;
        }
        co_await self->serve(c, c->ws, i, b);
      }(this, c, index, b), asio::detached);
    } else {
      auto c = std::make_shared<WsConn<PlainWs>>(io, std::move(socket));
      conn = c;
      {
        std::lock_guard lock(mutex);
        b = behaviour;
        index = conns.size();
        conns.push_back(conn);
      }
      changed.notify_all();
      asio::co_spawn(io, [](Impl* self, std::shared_ptr<WsConn<PlainWs>> c, size_t i, Behaviour b)
                             -> asio::awaitable<void> {
        if (b == Behaviour::Stall) co_return;
        co_await self->serve(c, c->ws, i, b);
      }(this, c, index, b), asio::detached);
    }
  }
}

// Takes one connection from the WebSocket handshake to its end. `conn` is held by the coroutine
// frame, which keeps `ws` alive across the awaits.
template <class Ws>
asio::awaitable<void> SignalServer::Impl::serve(std::shared_ptr<Conn> conn, Ws& ws, size_t index,
                                                Behaviour b) {
  // The cast holds because both callers in `accept_loop` pass a `WsConn<Ws>` together with its own
  // stream.
  auto* wc = static_cast<WsConn<Ws>*>(conn.get());
  // Beast calls this from within a read operation, so control frames are recorded only while the
  // read loop runs; a `Deaf` connection records none.
  ws.control_callback([this, index, &ws](websocket::frame_type kind, beast::string_view payload) {
    switch (kind) {
      case websocket::frame_type::ping:
        record(index, {WsFrame::Kind::Ping, std::string(payload)});
        break;
      case websocket::frame_type::pong:
        record(index, {WsFrame::Kind::Pong, std::string(payload)});
        break;
      case websocket::frame_type::close: {
        auto code = ws.reason().code;
        record(index, {WsFrame::Kind::Close,
                       code == websocket::close_code::none ? std::string() : std::to_string(code)});
        break;
      }
    }
  });
  auto [aec] = co_await ws.async_accept(use_awaitable);
  if (aec) {
    on_end(index);
    co_return;
  }
  if (b == Behaviour::Drop) {
    wc->close_socket();
    on_end(index);
    co_return;
  }
  // Must follow the accept: it releases what tests queued while the handshake was still going on.
  wc->opened();
  if (b == Behaviour::Deaf) co_return;  // the socket stays open in `conns`
  for (;;) {
    // A fresh buffer for each message, since `async_read` appends to what the buffer already
    // holds.
    beast::flat_buffer buffer;
    auto [ec, n] = co_await ws.async_read(buffer, use_awaitable);
    if (ec) break;
    std::string data = beast::buffers_to_string(buffer.data());
    bool text = ws.got_text();
    // Recorded before it is handled, so a test that sees the reply can also find the request. It
    // must stay outside the lock below, which `record` takes itself.
    record(index, {text ? WsFrame::Kind::Text : WsFrame::Kind::Binary, data});
    // `Silent` differs from `Serve` only here: its frames are recorded but not answered.
    if (text && b == Behaviour::Serve) {
      std::lock_guard lock(mutex);
      on_text(index, data);
    }
  }
  on_end(index);
}

// Parses without exceptions: text that is not a JSON object, has no string "t" or names an unknown
// type is ignored, though `serve` has already recorded it.
void SignalServer::Impl::on_text(size_t from, const std::string& text) {
  json msg = json::parse(text, nullptr, false);
  if (!msg.is_object()) return;
  auto t = text_member(msg, "t");
  if (!t) return;
  if (*t == "register") {
    on_register(from, msg, false);
  } else if (*t == "register_viewer") {
    on_register(from, msg, true);
  } else if (*t == "connect") {
    on_connect(from, msg);
  } else if (*t == "signal" || *t == "bye") {
    on_relay(from, msg);
  } else if (*t == "ping") {
    send_json(from, {{"t", "pong"}});
  }
}

// Registering again on the same connection overwrites its name, key and id.
void SignalServer::Impl::on_register(size_t from, const json& msg, bool viewer) {
  Conn& c = *conns[from];
  c.name = text_member(msg, "name").value_or("");
  c.pub = text_member(msg, "pub");
  auto asked = text_member(msg, "id");
  if (viewer) {
    c.role = Conn::Role::Viewer;
    // A viewer's id is taken as sent and is not entered in `hosts`, so it cannot be a "connect"
    // target.
    c.id = asked.value_or("");
    json reply = {{"t", "registered_viewer"}};
    if (turn) reply["turn"] = *turn;
    send_json(from, reply);
    return;
  }
  c.role = Conn::Role::Host;
  // The scripted id wins over the requested one, and the counter comes last: the first host that
  // asks for none gets "100000001", the next "100000002".
  if (assigned_id) {
    c.id = *assigned_id;
  } else if (asked && !asked->empty()) {
    c.id = *asked;
  } else {
    c.id = std::to_string(next_id++);
  }
  hosts[c.id] = from;
  json reply = {{"t", "registered"}, {"id", c.id}};
  if (turn) reply["turn"] = *turn;
  if (auto a = aliases.find(c.id); a != aliases.end()) reply["alias"] = a->second;
  send_json(from, reply);
}

// Opens a session between the asking connection and the host it names, then tells both ends the
// same session name, "sess-1" for the first.
void SignalServer::Impl::on_connect(size_t from, const json& msg) {
  std::string target = text_member(msg, "target").value_or("");
  std::string host_id = target;
  // A target that matches no alias is used as a host id. If several hosts share an alias, the last
  // id in map order wins.
  for (const auto& [id, alias] : aliases) {
    if (alias == target) host_id = id;
  }
  auto h = hosts.find(host_id);
  // A host that registered and then went away is still in `hosts`, so it has to be ruled out here.
  if (h == hosts.end() || conns[h->second]->ended) {
    send_json(from, {{"t", "error"}, {"code", "not_found"}, {"msg", "unknown target"}});
    return;
  }
  const Conn& host = *conns[h->second];
  const Conn& viewer = *conns[from];
  std::string session = "sess-" + std::to_string(next_session++);
  sessions[session] = {h->second, from};

  json connecting = {{"t", "connecting"}, {"session", session}, {"host_id", host.id}};
  if (host.pub) connecting["host_pub"] = *host.pub;
  send_json(from, connecting);

  json incoming = {{"t", "incoming"},    {"session", session},       {"from", viewer.id},
                   {"from_id", viewer.id}, {"from_name", viewer.name}};
  if (viewer.pub) incoming["from_pub"] = *viewer.pub;
  if (auto m = text_member(msg, "message"); m && !m->empty()) incoming["message"] = *m;
  // Merged last, so a scripted member replaces a standard one of the same name, such as
  // "from_name".
  for (const auto& [k, v] : incoming_extra.items()) incoming[k] = v;
  send_json(h->second, incoming);
}

// Passes a message to the other end of its session. Messages for an unknown session, or from a
// connection that is not part of it, are dropped without an error reply.
void SignalServer::Impl::on_relay(size_t from, const json& msg) {
  auto session = text_member(msg, "session");
  if (!session) return;
  auto s = sessions.find(*session);
  if (s == sessions.end()) return;
  size_t to;
  if (from == s->second.host) {
    to = s->second.viewer;
  } else if (from == s->second.viewer) {
    to = s->second.host;
  } else {
    return;  // not an end of this session
  }
  // Built anew rather than forwarded, so other members the sender added do not get through.
  // `on_text` has made sure that "t" exists.
  json out = {{"t", msg["t"]}, {"session", *session}};
  if (msg["t"] == "signal") {
    // A signal without "data" is relayed with a null in its place.
    out["data"] = msg.contains("data") ? msg["data"] : json();
  } else {
    out["reason"] = text_member(msg, "reason").value_or("");
    // The first "bye" ends the session, so a second one from the other end finds nothing and is
    // dropped.
    sessions.erase(s);
  }
  send_json(to, out);
}

// Takes `mutex` itself, unlike the handlers above. It may run twice for one connection, from
// `drop` and then from the failing read loop; by then its sessions are gone, so no second "bye" is
// sent.
void SignalServer::Impl::on_end(size_t i) {
  {
    std::lock_guard lock(mutex);
    conns[i]->ended = true;
    // The other end of every session of this connection learns that it is gone.
    for (auto s = sessions.begin(); s != sessions.end();) {
      if (s->second.host == i || s->second.viewer == i) {
        size_t other = s->second.host == i ? s->second.viewer : s->second.host;
        send_json(other, {{"t", "bye"}, {"session", s->first}, {"reason", "signal_lost"}});
        // `erase` returns the next entry, which keeps the loop valid. The message above must be
        // built first, as it reads the key.
        s = sessions.erase(s);
      } else {
        ++s;
      }
    }
  }
  changed.notify_all();
}

// --- public face ---

SignalServer::SignalServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

std::unique_ptr<SignalServer> SignalServer::start(Options options) {
  auto impl = std::make_unique<Impl>(std::move(options));
  impl->start();
  return std::unique_ptr<SignalServer>(new SignalServer(std::move(impl)));
}

SignalServer::~SignalServer() {
  asio::post(impl_->io, [impl = impl_.get()] {
    beast::error_code ec;
    impl->acceptor.close(ec);
  });
  impl_->io.stop();
  // The thread uses `Impl` throughout, so it has to finish before `impl_` is destroyed.
  if (impl_->thread.joinable()) impl_->thread.join();
}

// Asks the socket, because `options.port` may be 0 and the system then picks the port.
uint16_t SignalServer::port() const { return impl_->acceptor.local_endpoint().port(); }

// With TLS, a client that checks names needs "localhost" among `cert_names`.
std::string SignalServer::url() const {
  return (impl_->options.tls ? "wss://localhost:" : "ws://127.0.0.1:") + std::to_string(port());
}

// Needs no lock: it is written only in `Impl::start`, before the I/O thread exists.
const TestCa& SignalServer::ca() const { return impl_->ca; }

void SignalServer::set_behaviour(Behaviour b) {
  std::lock_guard lock(impl_->mutex);
  impl_->behaviour = b;
}

void SignalServer::set_assigned_id(std::optional<std::string> id) {
  std::lock_guard lock(impl_->mutex);
  impl_->assigned_id = std::move(id);
}

void SignalServer::set_alias(const std::string& id, const std::string& alias) {
  std::lock_guard lock(impl_->mutex);
  impl_->aliases[id] = alias;
}

void SignalServer::set_turn(std::optional<std::string> turn_json) {
  std::lock_guard lock(impl_->mutex);
  if (turn_json) {
    // Invalid JSON throws here before the assignment, so the earlier value stays.
    impl_->turn = json::parse(*turn_json);
  } else {
    impl_->turn.reset();
  }
}

void SignalServer::set_incoming_extra(std::string json_object) {
  // Parsed and checked before the lock is taken; on bad input this throws and the previous members
  // stay in force.
  json extra = json::parse(json_object);
  if (!extra.is_object()) throw std::invalid_argument("incoming extra must be a JSON object");
  std::lock_guard lock(impl_->mutex);
  impl_->incoming_extra = std::move(extra);
}

namespace {
// An unknown connection number throws in the calling test rather than on the I/O thread. The lock
// covers only the lookup, as the shared pointer keeps the connection alive afterwards.
void post_to(const SignalServer::Impl& impl, size_t conn, Out out) {
  std::shared_ptr<SignalServer::Impl::Conn> c;
  {
    std::lock_guard lock(impl.mutex);
    if (conn >= impl.conns.size()) throw std::out_of_range("no such connection");
    c = impl.conns[conn];
  }
  c->post(std::move(out));
}
}  // namespace

void SignalServer::send_text(size_t conn, const std::string& text) {
  post_to(*impl_, conn, {Out::Kind::Text, text});
}
void SignalServer::send_binary(size_t conn, const std::string& bytes) {
  post_to(*impl_, conn, {Out::Kind::Binary, bytes});
}
void SignalServer::send_ping(size_t conn, const std::string& payload) {
  post_to(*impl_, conn, {Out::Kind::Ping, payload});
}
void SignalServer::send_close(size_t conn) { post_to(*impl_, conn, {Out::Kind::Close, {}}); }

void SignalServer::drop(size_t conn) {
  auto c = impl_->conn_at(conn);
  if (!c) throw std::out_of_range("no such connection");
  // Bypasses the write queue: a stalled connection never opened it.
  asio::post(impl_->io, [impl = impl_.get(), c, conn] {
    // Just one of the two casts succeeds, since `accept_loop` creates no other connection types.
    if (auto* p = dynamic_cast<WsConn<PlainWs>*>(c.get())) p->close_socket();
    if (auto* t = dynamic_cast<WsConn<TlsWs>*>(c.get())) t->close_socket();
    // Called directly because a stalled or deaf connection has no read loop that would notice the
    // closed socket.
    impl->on_end(conn);
  });
}

size_t SignalServer::connection_count() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->conns.size();
}

// Counts connections accepted since the start, including ended ones.
bool SignalServer::wait_connections(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->changed.wait_for(lock, timeout, [&] { return impl_->conns.size() >= n; });
}

std::vector<WsFrame> SignalServer::frames(size_t conn) const {
  std::lock_guard lock(impl_->mutex);
  // Returns a copy made under the lock, so the caller can go through it while more frames arrive.
  // An unknown number gives an empty list.
  return conn < impl_->conns.size() ? impl_->conns[conn]->frames : std::vector<WsFrame>{};
}

std::vector<std::string> SignalServer::texts(size_t conn) const {
  std::vector<std::string> out;
  for (auto& f : frames(conn)) {
    if (f.kind == WsFrame::Kind::Text) out.push_back(f.data);
  }
  return out;
}

// Frames already recorded count, as the predicate is tested before waiting. It runs with `mutex`
// held and must not call methods of this server that lock it, or it would deadlock.
bool SignalServer::wait_frames(size_t conn,
                               const std::function<bool(const std::vector<WsFrame>&)>& pred,
                               std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->changed.wait_for(lock, timeout, [&] {
    return conn < impl_->conns.size() && pred(impl_->conns[conn]->frames);
  });
}

// Finds the earliest matching frame, even one that arrived before the call, and gives nullopt on a
// timeout.
std::optional<std::string> SignalServer::wait_text(size_t conn, const std::string& t,
                                                   std::chrono::milliseconds timeout) const {
  std::optional<std::string> found;
  wait_frames(conn, [&](const std::vector<WsFrame>& fs) {
    for (auto& f : fs) {
      if (f.kind == WsFrame::Kind::Text && frame_type(f.data) == t) {
        found = f.data;
        return true;
      }
    }
    return false;
  }, timeout);
  return found;
}

// An unknown number gives false, the same as a live connection.
bool SignalServer::ended(size_t conn) const {
  std::lock_guard lock(impl_->mutex);
  return conn < impl_->conns.size() && impl_->conns[conn]->ended;
}

bool SignalServer::wait_ended(size_t conn, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->changed.wait_for(lock, timeout, [&] {
    return conn < impl_->conns.size() && impl_->conns[conn]->ended;
  });
}

// The connection returned may have ended already, since `hosts` keeps its entries.
std::optional<size_t> SignalServer::host_connection(const std::string& id) const {
  std::lock_guard lock(impl_->mutex);
  auto h = impl_->hosts.find(id);
  if (h == impl_->hosts.end()) return std::nullopt;
  return h->second;
}

// Also returns an empty string when "t" is missing or is not a string.
std::string frame_type(const std::string& text) {
  json j = json::parse(text, nullptr, false);
  if (!j.is_object()) return {};
  return text_member(j, "t").value_or("");
}

}  // namespace vxr::test
