// The signalling task against the real loopback server, with its 25 s / 60 s
// / 30 s / 20 s behaviours on a scaled or manual clock.
#include "signal/signal.h"

#include "eventually.h"
#include "log_capture.h"
#include "signal/connection.h"
#include "signal_server.h"
#include "ws_test_client.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <thread>

namespace sig = vxr::core::signal;
namespace rt = vxr::core::runtime;
namespace proto = vxr::core::proto;
namespace asio = boost::asio;
using vxr::test::SignalServer;
using vxr::test::WsFrame;
using vxr::test::eventually;
using json = nlohmann::json;
using namespace std::chrono_literals;

namespace {

constexpr auto kWait = 5s;  // real time; generous for loaded CI machines

// Lets the task act on what it has just seen before a manual clock moves on:
// it has done so once it polls the clock again.
void settle(const rt::ManualClock& clock) { EXPECT_TRUE(vxr::test::settled(clock, 30)); }

// Lets the task's back-off of `d` pass: once it waits for its end, the clock
// moves on by exactly that much.
void back_off(rt::ManualClock& clock, rt::Clock::duration d) {
  ASSERT_TRUE(vxr::test::waits_until(clock, clock.now() + d));
  clock.advance(d);
}

// Counts JSON messages by their "t" field among the text frames the server got. A WebSocket ping
// is a frame of another kind and is not in this count.
size_t count_type(const SignalServer& s, size_t conn, const std::string& t) {
  size_t n = 0;
  for (auto& text : s.texts(conn)) n += vxr::test::frame_type(text) == t;
  return n;
}

// Runs the task on two threads of its own while the test body waits on gtest's thread. The test
// speaks to the task through out_ and stop_, hears from it through events_, and learns of its end
// through join_. A test that starts a second task first ends the one before and puts a fresh cell
// into stop_, since a cell that is already set would end the new task at once.
class SignalTask : public testing::Test {
 protected:
  void SetUp() override {
    vxr::test::clear_log();
    // The threads enter run() before there is a task; work_ keeps them from returning for lack of
    // work.
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }

  // The order matters. The task is stopped and waited for while the threads still run, because
  // nothing else would carry it to its end. After that the context may stop and the threads can be
  // joined. The joins have to happen even after a failed expectation: a std::thread destroyed
  // while joinable terminates the process.
  void TearDown() override {
    if (started_ && !join_.finished()) {
      stop_->set();
      EXPECT_TRUE(eventually([&] { return join_.finished(); }));
    }
    work_.reset();
    // Makes run() return even with handlers still pending, so the joins do not hang when the wait
    // above has timed out.
    io_.stop();
    for (auto& t : threads_) t.join();
  }

  static sig::SignalConfig config(const std::string& url) {
    return {url, "111222333", "KEY", "Desk", "PUBKEY"};
  }

  // Each call makes new queues and keeps the test's ends of them, replacing those of an earlier
  // run. The task gets the cell that is in stop_ at this moment, so tests exchange the cell
  // between two runs, after the first has been joined.
  void start(sig::SignalConfig cfg, std::shared_ptr<const rt::Clock> clock,
             std::shared_ptr<asio::ssl::context> tls = nullptr) {
    auto [otx, orx] = rt::make_queue<proto::SignalOut>();
    auto [etx, erx] = rt::make_queue<sig::SignalEvent>();
    out_ = std::move(otx);
    events_ = std::move(erx);
    join_ = sig::spawn(io_.get_executor(), std::move(cfg), std::move(orx), std::move(etx), stop_,
                       {.clock = std::move(clock), .tls = std::move(tls)});
    started_ = true;
  }

  // Polls instead of blocking: the lambda stores what it took in `e`, and eventually() repeats it
  // until there was something to take or the time is up. An empty result means nothing came, which
  // is why tests also use a short timeout to show that no event follows.
  std::optional<sig::SignalEvent> next_event(std::chrono::milliseconds timeout = kWait) {
    std::optional<sig::SignalEvent> e;
    eventually([&] { return (e = events_.try_recv()).has_value(); }, timeout);
    return e;
  }

  // The retry delay of the next event, which must be a Disconnected.
  std::optional<uint64_t> next_disconnect(std::chrono::milliseconds timeout = kWait) {
    auto e = next_event(timeout);
    if (!e) return std::nullopt;
    auto* d = std::get_if<sig::SignalEvent::Disconnected>(&e->body);
    // Another kind of event fails the test with its variant index, and the caller gets nullopt
    // just as after a timeout. The event is used up in both cases.
    EXPECT_NE(d, nullptr) << "event index " << e->body.index();
    return d ? std::optional(d->retry_in_secs) : std::nullopt;
  }

  // Looks at exactly one event: a Disconnected ahead of the Registered is a failure and is not
  // skipped. The result is a copy, since the pointer leads into the local `e`.
  std::optional<sig::SignalEvent::Registered> next_registered() {
    auto e = next_event();
    if (!e) return std::nullopt;
    auto* r = std::get_if<sig::SignalEvent::Registered>(&e->body);
    EXPECT_NE(r, nullptr) << "event index " << e->body.index();
    return r ? std::optional(*r) : std::nullopt;
  }

  // The session name is the payload too, so messages can be told apart on the wire: "a" goes out
  // with session "a" and data {"n":"a"}.
  void queue_signal(const std::string& session) {
    out_.send(proto::SignalOut{proto::SignalOut::Signal{session, json{{"n", session}}}});
  }

  // Against a server that does not read: queues one message far larger than
  // the loopback socket buffers hold, and is true once the task is writing it
  // and waits for the write's limit. The clock moves on a little first, so
  // that wait is told apart from those of the writes before it.
  bool write_stuck(rt::ManualClock& clock) {
    settle(clock);
    clock.advance(1ms);
    // 32 << 20 is 33,554,432 characters in a single message, so the limit waited for below belongs
    // to one write.
    out_.send(proto::SignalOut{proto::SignalOut::Signal{"s", json{{"n", std::string(32 << 20, 'x')}}}});
    // With the clock at 0 before the step, an earlier write has its limit at kWriteLimit and this
    // one at kWriteLimit + 1 ms, so the exact time singles out the right wait.
    return vxr::test::waits_until(clock, clock.now() + sig::kWriteLimit);
  }

  bool joined_within(std::chrono::milliseconds timeout) {
    return eventually([&] { return join_.finished(); }, timeout);
  }

  // The server lives only as long as this call. Its port was free to bind a moment ago and has no
  // listener once `gone` is destroyed, so a connection attempt is refused quickly instead of
  // running into a time limit.
  static std::string closed_port_url() {
    auto gone = SignalServer::start();
    return gone->url();
  }

  // Declared first and therefore destroyed last, after the members that hold its executor or were
  // served by it.
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  std::vector<std::thread> threads_;
  // One of possibly several senders: the task ends when the last copy is gone, so resetting this
  // one is not enough while a test holds another.
  rt::Sender<proto::SignalOut> out_;
  rt::Receiver<sig::SignalEvent> events_;
  rt::StopCellPtr stop_ = std::make_shared<rt::StopCell>();
  rt::Join join_;
  // Tells TearDown whether join_ belongs to a task; some tests could fail before they reach
  // start().
  bool started_ = false;
};

}  // namespace

TEST(Backoff, DelaysDoubleUpToThirtySeconds) {
  // The delay is 2^attempts seconds up to the cap: 4 gives 16, while 5 would give 32 and yields
  // 30. The largest uint32_t stands for a count far beyond the width of the result, where a plain
  // shift by that amount would be undefined.
  const std::pair<uint32_t, uint64_t> cases[] = {{0, 1},  {1, 2},  {2, 4},   {3, 8},
                                                 {4, 16}, {5, 30}, {6, 30}, {0xFFFFFFFF, 30}};
  for (auto [attempts, secs] : cases) {
    SCOPED_TRACE(attempts);
    EXPECT_EQ(sig::backoff_secs(attempts), secs);
  }
}

// Log text that comes from the server must stay on one line; an unescaped line feed would let the
// rest of a frame look like a log record of its own.
TEST(LogExcerpt, EscapesControlsAndCutsOnACharacterBoundary) {
  struct Case {
    std::string in;
    size_t limit;
    std::string out;
  };
  // The suffix counts the bytes left out, not characters: 600 - 512 = 88, and for "aż" 3 - 1 = 2
  // although one character is missing. C2 85 is the UTF-8 form of the control character U+0085 and
  // is escaped, while the two-byte letters of "zażółć" pass unchanged.
  const Case cases[] = {
      {R"({"t":"x"})", 512, R"({"t":"x"})"},
      {"a\nINFO forged line\r\x1b[2J\x7f", 512, "a\\nINFO forged line\\r\\x1b[2J\\x7f"},
      {"tab\there", 512, "tab\\there"},
      {"c1\xc2\x85x", 512, "c1\\u0085x"},
      {"zażółć", 512, "zażółć"},
      {std::string(600, 'a'), 512, std::string(512, 'a') + "... (+88 B)"},
      // "ż" is two bytes; a limit between them keeps neither.
      {"aż", 2, "a... (+2 B)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(sig::log_excerpt(c.in, c.limit), c.out);
  }
}

// A stop that comes before the task exists has to count as well, so the task must look at the
// cell's state and not just wait for a change. It ends without a connection and without an event.
TEST_F(SignalTask, StopSetBeforeStartNeverConnects) {
  auto server = SignalServer::start();
  stop_->set();
  start(config(server->url()), std::make_shared<rt::ScaledClock>(100));
  EXPECT_TRUE(joined_within(kWait));
  EXPECT_EQ(server->connection_count(), 0u);
  EXPECT_FALSE(events_.try_recv());
}

TEST_F(SignalTask, FailedConnectionsBackOffOneToThirtySeconds) {
  auto server = SignalServer::start();
  server->set_behaviour(SignalServer::Behaviour::Drop);
  const struct {
    const char* name;
    std::string url;
    bool warned;  // a failed attempt is warned about, a lost connection is not
  } cases[] = {{"refused", closed_port_url(), true}, {"dropped before registered", server->url(), false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vxr::test::clear_log();
    // On the manual clock, moved only while the task backs off: an attempt's
    // own 20 s limit cannot run out on a loaded machine.
    auto clock = std::make_shared<rt::ManualClock>();
    start(config(c.url), clock);
    std::vector<uint64_t> delays;
    // Seven rounds reach past the cap: the fifth delay is 16 s, the sixth would be 32 s and is cut
    // to 30 s, and the seventh shows that it stays there.
    for (int i = 0; i < 7; ++i) {
      const uint64_t d = next_disconnect().value_or(0);
      delays.push_back(d);
      // 0 stands for a missing or wrong event. Leaving the loop here lets the list comparison
      // below show how far the sequence got.
      if (d == 0) break;
      back_off(*clock, std::chrono::seconds(d));
      // An ASSERT inside back_off() returns from that function alone, so the loop has to check for
      // it; otherwise it would go on with a clock that did not move.
      if (HasFatalFailure()) return;
    }
    EXPECT_EQ(delays, (std::vector<uint64_t>{1, 2, 4, 8, 16, 30, 30}));
    EXPECT_EQ(vxr::test::logged_containing("sygnalizacja: blad polaczenia: tcp 127.0.0.1:"), c.warned);
    // The last back-off has run out by now, so the stop may meet the task in the middle of an
    // eighth attempt.
    stop_->set();
    EXPECT_TRUE(joined_within(kWait));
    stop_ = std::make_shared<rt::StopCell>();
  }
  // Seven attempts were dropped for certain; the eighth may or may not have reached the server
  // before the stop, hence no exact count.
  EXPECT_GE(server->connection_count(), 7u);
}

TEST_F(SignalTask, RegisteredResetsTheBackoffAndItsIdGoesIntoTheNextRegister) {
  auto server = SignalServer::start();
  server->set_behaviour(SignalServer::Behaviour::Drop);
  server->set_assigned_id("222333444");
  server->set_alias("222333444", "desk@qv");
  server->set_turn(R"({"urls":["turn:t.example:3478"],"username":"u","credential":"c","ttl":600})");
  // On the manual clock, moved only while the task backs off: neither an
  // attempt's 20 s limit nor the 60 s silence can run out on a loaded machine.
  auto clock = std::make_shared<rt::ManualClock>();
  start(config(server->url()), clock);
  EXPECT_EQ(next_disconnect(), 1u);
  back_off(*clock, 1s);
  EXPECT_EQ(next_disconnect(), 2u);
  // Changed while the task sits in its 2 s back-off. The clock stands still, so the third attempt
  // is sure to meet a server that serves.
  server->set_behaviour(SignalServer::Behaviour::Serve);
  back_off(*clock, 2s);

  auto reg = next_registered();
  ASSERT_TRUE(reg);
  EXPECT_EQ(reg->id, "222333444");
  EXPECT_EQ(reg->alias, "desk@qv");
  ASSERT_TRUE(reg->turn);
  EXPECT_EQ(reg->turn->urls, std::vector<std::string>{"turn:t.example:3478"});
  EXPECT_EQ(reg->turn->credential, "c");
  EXPECT_EQ(reg->turn->ttl, 600u);
  // Looked up by the assigned ID, because the two dropped attempts were connections too. The first
  // register, checked next, still carries the configured ID 111222333.
  const size_t first = *server->host_connection("222333444");
  EXPECT_EQ(server->texts(first).at(0),
            R"({"t":"register","v":1,"id":"111222333","key":"KEY","name":"Desk","os":"linux","app":"0.1.0","pub":"PUBKEY"})");

  server->drop(first);
  EXPECT_EQ(next_disconnect(), 1u);  // not 4: "registered" reset the count
  back_off(*clock, 1s);
  ASSERT_TRUE(next_registered());
  const size_t second = *server->host_connection("222333444");
  EXPECT_GT(second, first);
  // The configuration still says 111222333; the ID from the "registered" message has taken its
  // place for the reconnect.
  EXPECT_EQ(json::parse(server->texts(second).at(0))["id"], "222333444");
}

// The two missing values are written differently: the ID goes out as null, while "pub" is left out
// altogether. The quote and the line feed in the name show that it is escaped as JSON.
TEST_F(SignalTask, RegisterWithoutIdOrPublicKey) {
  auto server = SignalServer::start();
  start({server->url(), std::nullopt, "KEY", "Na\"me\n", std::nullopt}, std::make_shared<rt::ScaledClock>(1));
  ASSERT_TRUE(next_registered());
  EXPECT_EQ(server->texts(0).at(0),
            R"({"t":"register","v":1,"id":null,"key":"KEY","name":"Na\"me\n","os":"linux","app":"0.1.0"})");
}

TEST_F(SignalTask, OnlyMessagesQueuedAfterRegisterAreSentInOrder) {
  auto server = SignalServer::start();
  auto clock = std::make_shared<rt::ManualClock>();
  queue_signal("before-first");
  start(config(server->url()), clock);
  ASSERT_TRUE(next_registered());
  for (auto s : {"a", "b", "c"}) queue_signal(s);
  // Four frames are the register and the three signals; dropping the connection earlier could lose
  // one of them.
  ASSERT_TRUE(server->wait_frames(0, [](auto& fs) { return fs.size() >= 4; }, kWait));

  server->drop(0);
  EXPECT_EQ(next_disconnect(), 1u);
  // Queued while the task backs off. It must be discarded, not kept for the next connection, so
  // "d" is the one signal expected there.
  queue_signal("while-down");
  back_off(*clock, 1s);
  ASSERT_TRUE(next_registered());
  queue_signal("d");
  // Two frames would be the register and one signal. Had "while-down" been kept, it would be the
  // second and "d" a third still on its way, so the lists are compared after the task has settled.
  ASSERT_TRUE(server->wait_frames(1, [](auto& fs) { return fs.size() >= 2; }, kWait));
  settle(*clock);

  // Shows a signal by its session and another message by its type, so that one list comparison
  // covers both content and order.
  auto sessions = [&](size_t conn) {
    std::vector<std::string> out;
    for (auto& t : server->texts(conn)) {
      auto j = json::parse(t);
      out.push_back(j["t"] == "signal" ? j["session"].get<std::string>() : j["t"].get<std::string>());
    }
    return out;
  };
  EXPECT_EQ(sessions(0), (std::vector<std::string>{"register", "a", "b", "c"}));
  EXPECT_EQ(sessions(1), (std::vector<std::string>{"register", "d"}));
  EXPECT_EQ(server->texts(0).at(1), R"({"t":"signal","session":"a","data":{"n":"a"}})");
}

TEST_F(SignalTask, AnswersPingsIgnoresUnknownFramesAndPassesServerMessagesOn) {
  auto server = SignalServer::start();
  start(config(server->url()), std::make_shared<rt::ScaledClock>(1));
  ASSERT_TRUE(next_registered());
  server->send_text(0, R"({"t":"ping"})");
  ASSERT_TRUE(server->wait_text(0, "pong", kWait));
  EXPECT_EQ(server->texts(0).back(), R"({"t":"pong"})");

  // None of these five frames may produce an event or cost the connection. They go out before the
  // real messages, so an event wrongly made from one of them would turn up as a mismatch in the
  // first round of the loop below.
  server->send_text(0, R"({"t":"pong"})");
  server->send_text(0, R"({"t":"nope"})");
  server->send_text(0, "not json\nINFO vxr_core::host: forged");
  server->send_text(0, R"({"t":"signal","session":"s1"})");  // data is required
  server->send_binary(0, "\x01\x02");
  const std::string messages[] = {
      R"({"t":"incoming","session":"s1","from_id":"123456789","from_name":"Lap","same_account":true})",
      R"({"t":"signal","session":"s1","data":{"sdp":{"type":"offer","sdp":"v=0"}}})",
      R"({"t":"bye","session":"s1"})",
      R"({"t":"error","code":"rate_limited","msg":"slow down"})",
      R"({"t":"update_available","version":"not a version!"})",
  };
  for (auto& m : messages) server->send_text(0, m);

  for (auto& m : messages) {
    SCOPED_TRACE(m);
    auto e = next_event();
    ASSERT_TRUE(e);
    // The expected value comes from parsing the same text, so the comparison covers the fields
    // without listing them here.
    auto in = proto::SignalIn::parse(m);
    ASSERT_TRUE(in);
    // The same variant with the same payload: the event carries the message unchanged.
    std::visit(
        [&](auto& expected) {
          using T = std::decay_t<decltype(expected)>;
          if constexpr (std::is_same_v<T, proto::SignalIn::Ping> || std::is_same_v<T, proto::SignalIn::Pong>) {
            // None of `messages` is a ping or a pong, so getting here would mean that parse() took
            // a message for the wrong type.
            ADD_FAILURE();
          } else {
            auto* got = std::get_if<T>(&e->body);
            // Leaves the lambda and not the test: the loop goes on with the next message after a
            // failure.
            ASSERT_NE(got, nullptr);
            EXPECT_EQ(*got, expected);
          }
        },
        in->body);
  }
  EXPECT_FALSE(next_event(50ms));  // "pong" and the unreadable frames made none
  EXPECT_TRUE(vxr::test::logged(R"(sygnalizacja: nieznana wiadomosc: {"t":"nope"})"));
  // The line feed in the frame shows up as a backslash and an "n", which keeps the entry on one
  // line.
  EXPECT_TRUE(vxr::test::logged("sygnalizacja: nieznana wiadomosc: not json\\nINFO vxr_core::host: forged"));
  EXPECT_TRUE(vxr::test::logged(R"(sygnalizacja: nieznana wiadomosc: {"t":"signal","session":"s1"})"));
  EXPECT_EQ(server->connection_count(), 1u);
  EXPECT_FALSE(server->ended(0));
}

TEST_F(SignalTask, UnknownFrameTextIsCutInTheLog) {
  auto server = SignalServer::start();
  start(config(server->url()), std::make_shared<rt::ScaledClock>(1));
  ASSERT_TRUE(next_registered());
  server->send_text(0, std::string(100000, 'x'));
  ASSERT_TRUE(eventually([] { return vxr::test::logged_containing("sygnalizacja: nieznana wiadomosc: xxx"); }));
  for (auto& l : vxr::test::log_lines()) {
    if (l.message.starts_with("sygnalizacja: nieznana")) {
      EXPECT_EQ(l.target, "vxr_core::signal");
      EXPECT_EQ(l.level, vxr::core::log::Level::Debug);
      // 34 bytes of prefix, 512 of excerpt and 14 of suffix make 560. The suffix follows from
      // 100000 - 512 = 99488.
      EXPECT_LT(l.message.size(), 600u);
      EXPECT_TRUE(l.message.ends_with("... (+99488 B)"));
    }
  }
}

TEST_F(SignalTask, SilenceDropsAtTheFirstTickPastSixtySecondsAndAnyFrameResetsIt) {
  auto server = SignalServer::start();
  server->set_behaviour(SignalServer::Behaviour::Silent);
  auto clock = std::make_shared<rt::ManualClock>();
  start(config(server->url()), clock);
  // This server does not answer the register, so the frames sent from here on are the task's only
  // signs of life and no Registered event comes first.
  ASSERT_TRUE(server->wait_text(0, "register", kWait));
  settle(*clock);

  // Ticks every 25 s. Each frame lands 50 s after the previous sign of life,
  // so without its reset the tick 25 s later would find 75 s of silence.
  auto frame_at = [&](int secs) {
    switch (secs) {
      case 50: server->send_binary(0, "b"); break;
      case 100:
        server->send_ping(0, "p");
        // The answer proves that the ping has been read on the task's side; settling alone could
        // come too early for a frame still on its way.
        server->wait_frames(0, [](auto& fs) { return fs.back().kind == WsFrame::Kind::Pong; }, kWait);
        break;
      case 150: server->send_text(0, R"({"t":"pong"})"); break;
      default: return;
    }
    // The frame has to be taken in at the current clock time. If the one of 150 s were handled at
    // 175 s, the tick at 225 s would find 50 s of silence and not drop the connection.
    settle(*clock);
  };
  // The ticks at 50, 100, 150 and 200 s find the longest silence of this loop, 50 s, which is
  // under the limit.
  for (int t = 25; t <= 200; t += 25) {
    SCOPED_TRACE(t);
    clock->advance(25s);
    ASSERT_TRUE(eventually([&] { return count_type(*server, 0, "ping") == static_cast<size_t>(t / 25); }));
    // The ping's write has come back and the task waits for the next tick:
    // moving the clock 25 s while the write was still on its way back would
    // take it past the write's 10 s limit.
    ASSERT_TRUE(vxr::test::waits_until(*clock, clock->now() + 25s));
    frame_at(t);
  }
  EXPECT_FALSE(server->ended(0));
  EXPECT_FALSE(vxr::test::logged("sygnalizacja: brak odpowiedzi 60s, rozlaczam"));

  clock->advance(25s);  // 225 s: 75 s since the last frame
  EXPECT_EQ(next_disconnect(), 1u);
  EXPECT_TRUE(vxr::test::logged("sygnalizacja: brak odpowiedzi 60s, rozlaczam"));
  EXPECT_TRUE(server->wait_ended(0, kWait));
  // 200 / 25 = 8. The tick at 225 s finds the silence and drops the connection without sending a
  // ninth ping.
  EXPECT_EQ(count_type(*server, 0, "ping"), 8u);
  back_off(*clock, 1s);
  EXPECT_TRUE(server->wait_text(1, "register", kWait));
}

TEST_F(SignalTask, ServerCloseFrameLeadsToAReconnect) {
  auto server = SignalServer::start();
  // On the manual clock: an attempt's 20 s limit cannot run out on a loaded machine.
  auto clock = std::make_shared<rt::ManualClock>();
  start(config(server->url()), clock);
  ASSERT_TRUE(next_registered());
  // A close from the server counts as a lost connection, not as a request to end: the task reports
  // it, waits the first delay and connects again.
  server->send_close(0);
  EXPECT_EQ(next_disconnect(), 1u);
  back_off(*clock, 1s);
  ASSERT_TRUE(next_registered());
  EXPECT_EQ(server->connection_count(), 2u);
  EXPECT_FALSE(join_.finished());
}

TEST_F(SignalTask, StopWhileConnectedSendsACloseFrameAndEnds) {
  auto server = SignalServer::start();
  start(config(server->url()), std::make_shared<rt::ScaledClock>(1));
  ASSERT_TRUE(next_registered());
  stop_->set();
  EXPECT_TRUE(joined_within(kWait));
  // The server's list of frames is complete once the connection has ended; read earlier, it could
  // lack the close frame.
  ASSERT_TRUE(server->wait_ended(0, kWait));
  auto fs = server->frames(0);
  ASSERT_FALSE(fs.empty());
  EXPECT_EQ(fs.back().kind, WsFrame::Kind::Close);
  EXPECT_EQ(fs.back().data, "");
  EXPECT_FALSE(events_.try_recv());  // ending sends no event
}

// The host queues its sessions' last byes and then stops: each of them goes
// out before the close frame (the task sees both at once, and the stop must
// not win).
TEST_F(SignalTask, MessagesQueuedBeforeTheStopGoOutBeforeTheCloseFrame) {
  auto server = SignalServer::start();
  start(config(server->url()), std::make_shared<rt::ScaledClock>(1));
  ASSERT_TRUE(next_registered());
  constexpr int kByes = 200;
  // Nothing waits between these sends and the stop, so an unknown part of the 200 is still queued
  // when the cell is set. The checks below want them complete and in order, whichever way the
  // split falls.
  for (int i = 0; i < kByes; ++i) {
    out_.send(proto::SignalOut{proto::SignalOut::Bye{"s" + std::to_string(i), "closed"}});
  }
  stop_->set();
  EXPECT_TRUE(joined_within(kWait));
  ASSERT_TRUE(server->wait_ended(0, kWait));
  auto fs = server->frames(0);
  ASSERT_FALSE(fs.empty());
  EXPECT_EQ(fs.back().kind, WsFrame::Kind::Close);
  std::vector<std::string> byes;
  for (auto& t : server->texts(0)) {
    auto j = json::parse(t);
    if (j["t"] == "bye") byes.push_back(j["session"].get<std::string>() + "/" + j["reason"].get<std::string>());
  }
  ASSERT_EQ(byes.size(), size_t{kByes});
  for (int i = 0; i < kByes; ++i) EXPECT_EQ(byes[i], "s" + std::to_string(i) + "/closed");
}

// A server that stops reading cannot hold the end: the queued messages and
// the close get kCloseGrace together.
TEST_F(SignalTask, MessagesQueuedBeforeTheStopWaitNoLongerThanTheCloseGrace) {
  auto server = SignalServer::start();
  server->set_behaviour(SignalServer::Behaviour::Deaf);
  auto clock = std::make_shared<rt::ManualClock>();
  start(config(server->url()), clock);
  ASSERT_TRUE(server->wait_connections(1, kWait));
  settle(*clock);
  // 4 x 16 MiB is 64 MiB, more than the socket buffers take, so writing the queue cannot finish
  // against a server that does not read.
  for (int i = 0; i < 4; ++i) {
    out_.send(proto::SignalOut{proto::SignalOut::Signal{"s", json{{"n", std::string(16 << 20, 'x')}}}});
  }
  stop_->set();
  ASSERT_TRUE(vxr::test::waits_until(*clock, clock->now() + sig::kCloseGrace));
  EXPECT_FALSE(join_.finished());
  // One step of the clock has to be enough. A grace period for each message would leave the task
  // waiting for the next one here.
  clock->advance(sig::kCloseGrace);
  EXPECT_TRUE(joined_within(kWait));
}

TEST_F(SignalTask, StopDuringBackoffEndsAtOnce) {
  auto clock = std::make_shared<rt::ManualClock>();  // the delay never runs out by itself
  start(config(closed_port_url()), clock);
  EXPECT_EQ(next_disconnect(), 1u);
  stop_->set();
  // The bound is real time. The clock does not move, so nothing but the stop can end the 1 s
  // back-off.
  EXPECT_TRUE(joined_within(1s));
  EXPECT_FALSE(events_.try_recv());
}

TEST_F(SignalTask, DroppingEveryOutgoingSenderEndsWithoutACloseFrame) {
  auto server = SignalServer::start();
  auto clock = std::make_shared<rt::ManualClock>();
  start(config(server->url()), clock);
  ASSERT_TRUE(next_registered());
  auto session_sender = out_;  // a session's clone
  out_.reset();
  // Gives the task the chance to end wrongly: with one copy of the sender left it has to keep
  // running.
  settle(*clock);
  EXPECT_FALSE(join_.finished());
  session_sender.reset();
  EXPECT_TRUE(joined_within(1s));
  ASSERT_TRUE(server->wait_ended(0, kWait));
  for (auto& f : server->frames(0)) EXPECT_NE(f.kind, WsFrame::Kind::Close);
}

TEST_F(SignalTask, HandshakeThatNeverCompletesFailsWithinTheLimitAndStopStillEndsAtOnce) {
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "wss" : "ws");
    vxr::test::clear_log();
    auto server = SignalServer::start({.tls = tls});
    server->set_behaviour(SignalServer::Behaviour::Stall);
    auto clock = std::make_shared<rt::ManualClock>();
    std::shared_ptr<asio::ssl::context> ctx;
    if (tls) {
      ctx = *sig::system_tls_context();
      ctx->add_certificate_authority(asio::buffer(server->ca().ca_pem));
    }
    start(config(server->url()), clock, ctx);
    // The TCP connection is accepted, and the clock has not moved since the start, so the 20 s
    // below count from 0 and cover a handshake that gets no answer.
    ASSERT_TRUE(server->wait_connections(1, kWait));
    settle(*clock);
    clock->advance(19s);
    EXPECT_FALSE(next_event(50ms));
    clock->advance(1s);
    EXPECT_EQ(next_disconnect(), 1u);
    EXPECT_TRUE(vxr::test::logged("sygnalizacja: blad polaczenia: brak polaczenia w ciagu 20s"));

    back_off(*clock, 1s);
    ASSERT_TRUE(server->wait_connections(2, kWait));
    // The second attempt is under way here, so the stop meets a pending handshake and not the
    // back-off.
    settle(*clock);
    stop_->set();
    EXPECT_TRUE(joined_within(1s));
    EXPECT_FALSE(events_.try_recv());
    stop_ = std::make_shared<rt::StopCell>();
  }
}

TEST_F(SignalTask, WssTrustsTheInjectedCaAndNothingElse) {
  auto server = SignalServer::start({.tls = true});
  auto ctx = *sig::system_tls_context();
  ctx->add_certificate_authority(asio::buffer(server->ca().ca_pem));
  start(config(server->url()), std::make_shared<rt::ScaledClock>(1), ctx);
  ASSERT_TRUE(next_registered());
  stop_->set();
  ASSERT_TRUE(joined_within(kWait));

  stop_ = std::make_shared<rt::StopCell>();
  // Needs a context separate from the first: one that still held the server's CA would accept the
  // connection.
  auto stranger = *sig::system_tls_context();
  stranger->add_certificate_authority(asio::buffer(vxr::test::make_test_ca().ca_pem));
  start(config(server->url()), std::make_shared<rt::ManualClock>(), stranger);
  EXPECT_EQ(next_disconnect(), 1u);
  EXPECT_TRUE(vxr::test::logged_containing("sygnalizacja: blad polaczenia: tls: "));
  EXPECT_EQ(server->host_connection("111222333"), 0u);  // only the first run registered
}

TEST_F(SignalTask, PlainConnectionsOutsideLoopbackAreWarnedAbout) {
  start(config("ws://192.0.2.1:9/signal"), std::make_shared<rt::ManualClock>());
  EXPECT_TRUE(eventually([] {
    return vxr::test::logged(
        "sygnalizacja: polaczenie z 192.0.2.1 bez szyfrowania (ws://) - klucz urzadzenia jawnym tekstem");
  }));
  stop_->set();
  EXPECT_TRUE(joined_within(1s));

  auto server = SignalServer::start();
  stop_ = std::make_shared<rt::StopCell>();
  vxr::test::clear_log();
  start(config(server->url()), std::make_shared<rt::ScaledClock>(1));
  ASSERT_TRUE(next_registered());
  // As the first half shows, the warning does not depend on a finished connection, so it would be
  // in the log by the time Registered arrives.
  EXPECT_FALSE(vxr::test::logged_containing("bez szyfrowania"));
}

TEST_F(SignalTask, RelaysASessionBetweenTheHostTaskAndAViewer) {
  auto server = SignalServer::start({.tls = true});
  auto ctx = *sig::system_tls_context();
  ctx->add_certificate_authority(asio::buffer(server->ca().ca_pem));
  start(config(server->url()), std::make_shared<rt::ScaledClock>(1), ctx);
  ASSERT_TRUE(next_registered());

  auto viewer = vxr::test::WsTestClient::connect(server->url(), server->ca().ca_pem);
  viewer->send(R"({"t":"register_viewer","v":1,"id":"444555666","key":"k","name":"Lap","app":"1","os":"web","pub":"VPUB"})");
  ASSERT_TRUE(viewer->recv_type("registered_viewer"));
  viewer->send(R"({"t":"connect","target":"111222333"})");
  // A missing reply becomes an empty object, so the checks fail with a readable value instead of
  // the parser throwing.
  auto connecting = json::parse(viewer->recv_type("connecting").value_or("{}"));
  EXPECT_EQ(connecting["host_pub"], "PUBKEY");
  const std::string session = connecting.value("session", "");

  auto incoming = next_event();
  ASSERT_TRUE(incoming);
  auto* in = std::get_if<sig::SignalEvent::Incoming>(&incoming->body);
  ASSERT_NE(in, nullptr);
  // Both ends must hold the same session ID, since the messages relayed below are addressed by it.
  EXPECT_EQ(in->session, session);
  EXPECT_EQ(in->from_id, "444555666");
  EXPECT_EQ(in->from_pub, "VPUB");

  viewer->send(json({{"t", "signal"}, {"session", session}, {"data", {{"sdp", {{"type", "offer"}, {"sdp", "v=0"}}}}}}).dump());
  auto sigev = next_event();
  ASSERT_TRUE(sigev);
  ASSERT_NE(std::get_if<sig::SignalEvent::Signal>(&sigev->body), nullptr);

  out_.send(proto::SignalOut{proto::SignalOut::Signal{session, json{{"sdp", {{"type", "answer"}, {"sdp", "v=0"}}}}}});
  auto answer = json::parse(viewer->recv_type("signal").value_or("{}"));
  EXPECT_EQ(answer["data"]["sdp"]["type"], "answer");

  out_.send(proto::SignalOut{proto::SignalOut::Bye{session, "rejected"}});
  auto bye = json::parse(viewer->recv_type("bye").value_or("{}"));
  EXPECT_EQ(bye["reason"], "rejected");
}

TEST_F(SignalTask, AServerThatStopsReadingIsLeftAfterTheWriteLimit) {
  auto server = SignalServer::start();
  server->set_behaviour(SignalServer::Behaviour::Deaf);
  auto clock = std::make_shared<rt::ManualClock>();
  start(config(server->url()), clock);
  ASSERT_TRUE(server->wait_connections(1, kWait));
  ASSERT_TRUE(write_stuck(*clock));
  clock->advance(sig::kWriteLimit - 1s);
  // The clock is 1 s short of the limit here; the step after it reaches the limit exactly, and
  // that has to be enough.
  EXPECT_FALSE(next_event(100ms));
  clock->advance(1s);
  EXPECT_EQ(next_disconnect(), 1u);
  EXPECT_TRUE(vxr::test::logged("sygnalizacja: zapis trwa ponad 10s, rozlaczam"));
  back_off(*clock, 1s);
  EXPECT_TRUE(server->wait_connections(2, kWait));
}

TEST_F(SignalTask, AFloodWhileAWriteIsStuckDropsTheConnectionWithoutWaitingForTheLimit) {
  auto server = SignalServer::start();
  server->set_behaviour(SignalServer::Behaviour::Deaf);
  auto clock = std::make_shared<rt::ManualClock>();
  start(config(server->url()), clock);
  ASSERT_TRUE(server->wait_connections(1, kWait));
  // From here the task waits for its write and takes no frames, while its connection goes on
  // reading and queueing them.
  ASSERT_TRUE(write_stuck(*clock));
  // 64 MiB of server messages while the task cannot take any: the reader
  // gives up after a few mebibytes, with the clock short of the write limit.
  for (int i = 0; i < 64; ++i) server->send_text(0, std::string(sig::kMaxFrameBytes, 'y'));
  EXPECT_EQ(next_disconnect(), 1u);
  // The amount comes before this text in the log line, so a part of the line is matched.
  EXPECT_TRUE(vxr::test::logged_containing("B od serwera czeka na obsluge, rozlaczam"));
}
