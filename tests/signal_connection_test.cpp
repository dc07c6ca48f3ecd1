/*
 * Drives single connections against the loopback server, without the signalling task around them,
 * and checks the URL parsing that comes before. Asynchronous steps are coroutines that run()
 * carries to their end on the test's own thread, while helper threads play the server's part where
 * both sides must act at once. A connection is opened first, then start_reading() hands out the
 * queue of received frames, which ends when the connection does. The last tests leave that queue
 * unread or overfill it to reach the limits on frame size and waiting bytes.
 */
#include "signal/connection.h"

#include "signal_server.h"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <thread>

namespace sig = vxr::core::signal;
namespace rt = vxr::core::runtime;
namespace asio = boost::asio;
using vxr::test::SignalServer;
using vxr::test::WsFrame;
using namespace std::chrono_literals;

namespace {

// Returns once the context has no work left, so the coroutine may capture the caller's locals by
// reference. `make_task` stays alive as a parameter for that whole time, which a coroutine lambda
// needs: its captures live in the lambda object and not in the coroutine frame. An open connection
// with reads pending would keep run() from returning, so the bodies close or abort it.
template <class F>
void run(F make_task) {
  asio::io_context io;
  bool done = false;
  auto strand = asio::make_strand(io);
  asio::co_spawn(strand, make_task(rt::Executor(strand)), [&](std::exception_ptr e) {
    done = true;
    // Thrown from the completion handler, the exception leaves io.run() and reaches gtest instead
    // of being lost.
    if (e) std::rethrow_exception(e);
  });
  io.run();
  // Stays false if the context ran out of work while the coroutine was still suspended.
  ASSERT_TRUE(done);
}

// Asks for a new context each time, so that a CA added for one check does not count in the next.
std::shared_ptr<asio::ssl::context> trusting(const std::string& ca_pem) {
  auto ctx = sig::system_tls_context();
  EXPECT_TRUE(ctx.has_value());
  (*ctx)->add_certificate_authority(asio::buffer(ca_pem));
  return *ctx;
}

// Opens a connection to `url`; the failure text, or "" on success.
std::string try_open(const std::string& url, std::shared_ptr<asio::ssl::context> tls) {
  // Differs from the "" of success, so a coroutine that did not reach its end cannot pass for one.
  std::string result = "not run";
  run([&](rt::Executor ex) -> rt::Task<void> {
    auto ep = sig::parse_url(url);
    if (!ep) {
      result = ep.error();
      co_return;
    }
    auto conn = sig::Connection::create(ex, *ep, tls);
    auto opened = co_await conn->open();
    result = opened ? "" : opened.error();
    conn->abort();
  });
  return result;
}

}  // namespace

TEST(ParseUrl, SchemesPortsAndTargets) {
  struct Case {
    const char* url;
    bool ok;
    bool tls;
    const char* host;
    const char* port;
    const char* target;
  };
  // The default port follows the scheme, whose case does not matter. A query without a path gets
  // "/" in front, a fragment is dropped, and an IPv6 address loses its brackets. Ports 0 and 65536
  // lie just outside the valid 1 to 65535.
  const Case cases[] = {
      {"ws://example.org", true, false, "example.org", "80", "/"},
      {"wss://example.org", true, true, "example.org", "443", "/"},
      {"WSS://example.org:8443/ws?x=1", true, true, "example.org", "8443", "/ws?x=1"},
      {"ws://127.0.0.1:9000?q", true, false, "127.0.0.1", "9000", "/?q"},
      {"ws://[::1]:81/a#frag", true, false, "::1", "81", "/a"},
      {"wss://[::1]", true, true, "::1", "443", "/"},
      {"http://example.org", false, false, "", "", ""},
      {"example.org", false, false, "", "", ""},
      {"ws://", false, false, "", "", ""},
      {"ws://host:0", false, false, "", "", ""},
      {"ws://host:65536", false, false, "", "", ""},
      {"ws://host:12ab", false, false, "", "", ""},
      {"ws://user@host", false, false, "", "", ""},
      {"ws://[::1", false, false, "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto ep = sig::parse_url(c.url);
    // Has to end the test on a mismatch, because the lines below read either the error or the
    // value, and only one of them exists.
    ASSERT_EQ(ep.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_FALSE(ep.error().empty());
      continue;
    }
    EXPECT_EQ(ep->tls, c.tls);
    EXPECT_EQ(ep->host, c.host);
    EXPECT_EQ(ep->port, c.port);
    EXPECT_EQ(ep->target, c.target);
  }
}

TEST(ParseUrl, LoopbackHosts) {
  for (const char* h : {"localhost", "LOCALHOST", "127.0.0.1", "127.8.9.10", "::1"}) {
    SCOPED_TRACE(h);
    EXPECT_TRUE(sig::is_loopback_host(h));
  }
  // "localhost.example.org" begins like a loopback name but is another host, so the whole name has
  // to be compared.
  for (const char* h : {"192.168.1.10", "localhost.example.org", "example.org", "::2", "10.0.0.1"}) {
    SCOPED_TRACE(h);
    EXPECT_FALSE(sig::is_loopback_host(h));
  }
}

TEST(Connection, CarriesTextBothWaysAndReportsEveryFrameKindInOrder) {
  auto server = SignalServer::start();
  server->set_behaviour(SignalServer::Behaviour::Silent);
  std::vector<sig::Frame> got;
  std::thread script;
  run([&](rt::Executor ex) -> rt::Task<void> {
    auto conn = sig::Connection::create(ex, *sig::parse_url(server->url() + "/path"), nullptr);
    auto opened = co_await conn->open();
    EXPECT_TRUE(opened) << opened.error();
    auto frames = conn->start_reading();
    EXPECT_TRUE(co_await conn->send_text(R"({"t":"hello"})"));
    // The server calls block until something has happened, so they need their own thread; on this
    // one they would keep the connection from reading.
    script = std::thread([&] {
      server->wait_connections(1, 2s);
      server->send_text(0, "eins");
      // The length is given because the leading zero byte would otherwise end the string.
      server->send_binary(0, std::string("\0\1", 2));
      server->send_ping(0, "p");
      // The library answers the protocol-level ping by itself.
      server->wait_frames(0, [](auto& fs) {
        for (auto& f : fs)
          if (f.kind == WsFrame::Kind::Pong && f.data == "p") return true;
        return false;
      }, 2s);
      server->send_close(0);
    });
    while (auto f = co_await frames.recv()) got.push_back(*f);
  });
  script.join();
  // The pong the library sends is outgoing and not among these; the server's close is reported as
  // the last frame.
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].kind, sig::Frame::Kind::Text);
  EXPECT_EQ(got[0].data, "eins");
  EXPECT_EQ(got[1].kind, sig::Frame::Kind::Binary);
  EXPECT_EQ(got[1].data, std::string("\0\1", 2));
  EXPECT_EQ(got[2].kind, sig::Frame::Kind::Ping);
  EXPECT_EQ(got[3].kind, sig::Frame::Kind::Close);
  ASSERT_TRUE(server->wait_frames(0, [](auto& fs) { return !fs.empty(); }, 2s));
  EXPECT_EQ(server->texts(0), std::vector<std::string>{R"({"t":"hello"})"});
  auto fs = server->frames(0);
  EXPECT_TRUE(std::any_of(fs.begin(), fs.end(), [](auto& f) { return f.kind == WsFrame::Kind::Pong; }));
}

TEST(Connection, CloseSendsACloseFrameWithoutStatus) {
  auto server = SignalServer::start();
  server->set_behaviour(SignalServer::Behaviour::Silent);
  run([&](rt::Executor ex) -> rt::Task<void> {
    auto conn = sig::Connection::create(ex, *sig::parse_url(server->url()), nullptr);
    EXPECT_TRUE(co_await conn->open());
    auto frames = conn->start_reading();
    co_await conn->close();
    // Frames are drained until the queue ends, which shows that the reader finishes after close().
    while (co_await frames.recv()) {
    }
  });
  ASSERT_TRUE(server->wait_ended(0, 2s));
  auto fs = server->frames(0);
  ASSERT_EQ(fs.size(), 1u);
  EXPECT_EQ(fs[0].kind, WsFrame::Kind::Close);
  EXPECT_EQ(fs[0].data, "");  // no status code
}

TEST(Connection, TlsVerifiesTheChainAndTheServerName) {
  auto server = SignalServer::start({.tls = true});
  auto stranger = vxr::test::make_test_ca();
  auto wrong_name = SignalServer::start({.tls = true, .cert_names = {"other.example"}});
  auto port = std::to_string(server->port());

  EXPECT_EQ(try_open(server->url(), trusting(server->ca().ca_pem)), "");
  EXPECT_EQ(try_open("wss://127.0.0.1:" + port, trusting(server->ca().ca_pem)), "");

  auto unknown = try_open(server->url(), trusting(stranger.ca_pem));
  EXPECT_TRUE(unknown.starts_with("tls: ")) << unknown;
  // The system's roots alone do not include the test CA, so this must fail like the stranger's.
  auto system_only = try_open(server->url(), *sig::system_tls_context());
  EXPECT_TRUE(system_only.starts_with("tls: ")) << system_only;
  // The chain is trusted here, so the refusal is down to the name in the certificate.
  auto mismatch = try_open(wrong_name->url(), trusting(wrong_name->ca().ca_pem));
  EXPECT_TRUE(mismatch.starts_with("tls: ")) << mismatch;
}

TEST(Connection, FailuresNameTheStepAndAbortEndsAPendingOpen) {
  // A port that nobody listens on.
  std::string closed_url;
  {
    auto gone = SignalServer::start();
    closed_url = gone->url();
  }
  auto refused = try_open(closed_url, nullptr);
  EXPECT_TRUE(refused.starts_with("tcp 127.0.0.1:")) << refused;
  // The .invalid domain is reserved and does not resolve, so the failure comes from the name
  // lookup.
  auto unresolved = try_open("ws://no-such-host.invalid", nullptr);
  EXPECT_TRUE(unresolved.starts_with("nazwa no-such-host.invalid: ")) << unresolved;

  auto stall = SignalServer::start();
  stall->set_behaviour(SignalServer::Behaviour::Stall);
  std::string result;
  run([&](rt::Executor ex) -> rt::Task<void> {
    auto conn = sig::Connection::create(ex, *sig::parse_url(stall->url()), nullptr);
    asio::steady_timer timer(ex, 100ms);
    // The handler holds its own reference to the connection, and it fires while open() waits for a
    // handshake the server does not finish. open() must then return an error and not hang.
    timer.async_wait([conn](auto) { conn->abort(); });
    auto opened = co_await conn->open();
    result = opened ? "" : opened.error();
  });
  EXPECT_EQ(result, "przerwano");
}

namespace {

// Runs `conn` against `server` connection 0 without ever taking a frame off
// its queue, until the server sees the end or `enough` frames wait (or
// `rounds` of 50 ms have passed, which only stops a hang).
size_t unread_frames_until_end(SignalServer& server, size_t enough, int rounds = 100) {
  size_t waiting = 0;
  run([&](rt::Executor ex) -> rt::Task<void> {
    auto conn = sig::Connection::create(ex, *sig::parse_url(server.url()), nullptr);
    EXPECT_TRUE(co_await conn->open());
    auto frames = conn->start_reading();
    server.wait_connections(1, 2s);
    // 100 rounds of 50 ms are 5 s, and the 600 used for the many small frames are 30 s.
    for (int i = 0; i < rounds && !server.ended(0) && frames.size() < enough; ++i) {
      asio::steady_timer timer(ex, 50ms);
      // Waiting on a timer gives the only thread back to the reader; a sleep would stop the very
      // reading under test.
      co_await timer.async_wait(asio::use_awaitable);
    }
    // Taken before the abort, so it is what the reader itself let pile up.
    waiting = frames.size();
    conn->abort();
  });
  return waiting;
}

}  // namespace

TEST(Connection, MessagesOverOneMebibyteEndTheConnection) {
  auto server = SignalServer::start();
  server->set_behaviour(SignalServer::Behaviour::Silent);
  std::vector<sig::Frame> got;
  run([&](rt::Executor ex) -> rt::Task<void> {
    auto conn = sig::Connection::create(ex, *sig::parse_url(server->url()), nullptr);
    EXPECT_TRUE(co_await conn->open());
    auto frames = conn->start_reading();
    server->wait_connections(1, 2s);
    // Exactly the limit still passes; one byte more, in the next frame, ends the connection, so
    // "after" must not arrive.
    server->send_text(0, std::string(sig::kMaxFrameBytes, 'a'));
    server->send_binary(0, std::string(sig::kMaxFrameBytes + 1, 'b'));
    server->send_text(0, "after");
    while (auto f = co_await frames.recv()) {
      // Takes the frame's share off the unread total. It has to come before the move below, which
      // takes the data out of the frame.
      conn->consumed(*f);
      got.push_back(std::move(*f));
      // Reached if the limit did not work; without it the loop would wait on a connection that
      // stays open.
      if (got.size() == 3) break;
    }
    conn->abort();
  });
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].data.size(), sig::kMaxFrameBytes);
  EXPECT_TRUE(server->wait_ended(0, 2s));
}

TEST(Connection, AFloodTheTaskDoesNotTakeEndsTheConnectionAfterAFewMebibytes) {
  auto server = SignalServer::start();
  server->set_behaviour(SignalServer::Behaviour::Silent);
  constexpr size_t kFrames = 64;  // 64 MiB if nothing stopped it
  std::thread flood([&] {
    server->wait_connections(1, 2s);
    for (size_t i = 0; i < kFrames; ++i) server->send_text(0, std::string(sig::kMaxFrameBytes, 'x'));
  });
  size_t waiting = unread_frames_until_end(*server, kFrames);
  flood.join();
  EXPECT_TRUE(server->wait_ended(0, 2s));
  // The limit is met in whole frames, so the total may pass it by up to one. If it were worth four
  // frames, four or five could be waiting; fewer would mean the connection ended too early.
  EXPECT_LE(waiting * sig::kMaxFrameBytes, sig::kMaxUnreadBytes + sig::kMaxFrameBytes);
  EXPECT_GE(waiting * sig::kMaxFrameBytes, sig::kMaxUnreadBytes);
}

TEST(Connection, AFloodOfEmptyFramesEndsTheConnectionToo) {
  // Each waiting frame costs its record and queue slot, payload or not.
  const size_t bound = sig::kMaxUnreadBytes / sig::kFrameOverhead;
  struct Case {
    const char* name;
    void (SignalServer::*send)(size_t, const std::string&);
  } cases[] = {
      {"text", &SignalServer::send_text},
      {"binary", &SignalServer::send_binary},
      {"ping", &SignalServer::send_ping},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = SignalServer::start();
    server->set_behaviour(SignalServer::Behaviour::Silent);
    std::thread flood([&] {
      server->wait_connections(1, 2s);
      // Sends up to twice the bound, so a missing limit would show in the count, and stops early
      // once the connection is gone.
      for (size_t i = 0; i < 2 * bound && !server->ended(0); ++i) ((*server).*c.send)(0, std::string());
    });
    size_t waiting = unread_frames_until_end(*server, 2 * bound, 600);
    flood.join();
    EXPECT_TRUE(server->wait_ended(0, 2s));
    // The frame that passes the limit may already be in the queue, hence one more than the bound.
    EXPECT_LE(waiting, bound + 1);
  }
}
