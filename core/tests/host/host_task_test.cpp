/*
 * Drives a real host task through in-process fakes and checks what it sends, reports and waits
 * for. The fixture runs an io_context on one background thread; `start` gives the host hooks that
 * replace signalling and sessions with coroutines recording what reaches them. A test then works
 * from its own thread: it injects signalling events and session notes, sends commands through the
 * handle, and reads host events from a queue it polls. Since the two threads share the fakes'
 * records, those are read and written under each fake's mutex. Session tests first call `connect`,
 * which needs a started host.
 */
#include "host/host.h"
#include "perms.h"

#include "crypto.h"
#include "log_capture.h"
#include "pake.h"
#include "memory_platform.h"
#include "eventually.h"
#include "temp_dir.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <thread>

namespace vxr::core::host {
namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

using test::kAttended;

// The signalling side as the host sees it: records what it is asked to send
// and when it was stopped; the test injects events through `events`.
struct FakeSignal {
  std::mutex mutex;
  std::optional<signal::SignalConfig> config;
  // Unset until the spawn hook stores it, so its presence tells `signal_event` that the host has
  // started its signalling.
  runtime::Sender<signal::SignalEvent> events;
  std::vector<std::pair<Steady::time_point, proto::SignalOut>> out;
  std::optional<Steady::time_point> stopped_at;
  // Makes the spawn hook return an empty Join and start no coroutine. `events` then stays unset,
  // so `signal_event` can't be used in this mode.
  bool end_by_itself = false;

  size_t byes() {
    std::lock_guard lock(mutex);
    size_t n = 0;
    for (auto& [t, m] : out) n += std::holds_alternative<proto::SignalOut::Bye>(m.body);
    return n;
  }
};

// One waker serves both the outgoing queue and the stop cell, so a wake from either leads to the
// same pass over both. The shared pointer keeps the record alive when a test replaces `signal_`
// while this coroutine still runs.
runtime::Task<void> fake_signal_task(std::shared_ptr<FakeSignal> fake,
                                     runtime::Receiver<proto::SignalOut> rx,
                                     runtime::StopCellPtr stop) {
  auto waker = runtime::make_waker(co_await asio::this_coro::executor);
  rx.attach(waker);
  stop->attach(waker);
  for (;;) {
    while (auto m = rx.try_recv()) {
      // Locked per message and released before the wait below: a lock held across the suspension
      // would block the test thread's reads.
      std::lock_guard lock(fake->mutex);
      fake->out.emplace_back(Steady::now(), std::move(*m));
    }
    // Looked at only after the queue is drained, so messages queued before the stop are still
    // recorded, with times no later than `stopped_at`.
    if (stop->is_set()) {
      std::lock_guard lock(fake->mutex);
      fake->stopped_at = Steady::now();
      co_return;
    }
    co_await waker->wait();
  }
}

// Sessions as the host task sees them: each records the commands it gets
// and, told to close, reports its end at once; with `end_on_close` off it
// reports nothing by itself (the test sends its end, or it never ends).
struct FakeSessions {
  std::mutex mutex;
  // Entries stay after a session has ended. Their `note_tx` is how a test speaks as the session.
  std::map<std::string, session::SessionParams> params;
  std::map<std::string, std::vector<session::SessionCmd>> cmds;
  bool end_on_close = true;

  template <class T>
  bool got(const std::string& id) {
    std::lock_guard lock(mutex);
    // Indexing creates an empty list for an id that has had no command yet, so asking early gives
    // false rather than an error.
    for (const auto& c : cmds[id]) {
      if (std::holds_alternative<T>(c)) return true;
    }
    return false;
  }
  // What the session's own end sends last.
  void end(const std::string& id) {
    std::lock_guard lock(mutex);
    // `at` throws for an id the host never spawned, so call this only after `connect` has returned
    // for it.
    params.at(id).note_tx.send(session::note::Ended{id});
  }
};

// Runs until the command queue yields nothing or a Close is answered. In the first case no Ended
// note is sent; with `end_on_close` off a Close is recorded like any other command and the loop
// goes on.
runtime::Task<void> fake_session(std::shared_ptr<FakeSessions> s, std::string id,
                                 session::CmdReceiver rx, session::NoteSender notes) {
  while (auto c = co_await rx.recv()) {
    // Must be read before the command is moved into the record below.
    const bool close = std::holds_alternative<session::cmd::Close>(*c);
    bool end = false;
    {
      std::lock_guard lock(s->mutex);
      s->cmds[id].push_back(std::move(*c));
      end = close && s->end_on_close;
    }
    if (end) {
      notes.send(session::note::Ended{id});
      co_return;
    }
  }
}

class MissingBoth : public test::MemoryPlatform {
 public:
  std::vector<std::string> missing_permissions() override {
    return {"screen_recording", "accessibility"};
  }
};

class HostTask : public ::testing::Test {
 protected:
  // The work guard keeps `run` from returning while nothing is pending. The thread starts in the
  // constructor's body, when all members, including those declared after it, are already built.
  HostTask() : work_(io_.get_executor()) {
    thread_ = std::thread([this] { io_.run(); });
  }
  ~HostTask() override {
    // `stop` makes `run` return even with coroutines still waiting, and the join must come before
    // the members go away: destroying a joinable thread terminates the program.
    work_.reset();
    io_.stop();
    thread_.join();
  }

  // Starts a host with the fakes that are in `signal_` and `sessions_` at this moment. Each call
  // replaces `events_`, so a test that starts several hosts must finish reading one before
  // starting the next.
  HostHandle start(platform::PlatformPtr platform = std::make_shared<test::MemoryPlatform>(),
                   std::optional<std::string> password = std::nullopt,
                   std::optional<std::string> phc = std::nullopt,
                   std::shared_ptr<const runtime::Clock> clock = runtime::system_clock()) {
    auto [tx, rx] = runtime::make_queue<HostEvent>();
    events_ = std::move(rx);
    HostHooks hooks;
    hooks.make_platform = [platform] { return platform; };
    hooks.clock = clock;
    hooks.remote_input = remote_input_;
    // The fakes are captured by value as shared pointers, so a host keeps the ones it was started
    // with even after a test swaps in fresh ones.
    hooks.spawn_session = [s = sessions_, ex = io_.get_executor()](session::SessionParams p) {
      auto [ctx, crx] = runtime::make_queue<session::SessionCmd>();
      // The id and note sender are copied out here because `p` is moved into the record just
      // below.
      runtime::spawn(ex, fake_session(s, p.session, std::move(crx), p.note_tx), "fake-session");
      std::lock_guard lock(s->mutex);
      s->params.insert_or_assign(p.session, std::move(p));
      return ctx;
    };
    hooks.spawn_signal = [f = signal_](runtime::Executor ex, signal::SignalConfig config,
                                       runtime::Receiver<proto::SignalOut> out,
                                       runtime::Sender<signal::SignalEvent> events,
                                       runtime::StopCellPtr stop) {
      {
        std::lock_guard lock(f->mutex);
        f->config = std::move(config);
        // Stored under the same lock as the config, so a test that got past `signal_event` finds
        // the config set too.
        if (!f->end_by_itself) f->events = std::move(events);
      }
      if (f->end_by_itself) return runtime::Join{};
      return runtime::spawn(ex, fake_signal_task(f, std::move(out), std::move(stop)), "fake");
    };
    // The test's own desktop is no business of these hosts.
    hooks.check_desktop = [] { return std::optional<std::string>(); };
    // Runs after the defaults are in place, so a test can replace a hook or reuse one already
    // built, as the spawner factory test does with `spawn_session`.
    if (adjust_) adjust_(hooks);
    HostConfig config{
        "wss://signal.example/ws", "123456789", "dev-key", "Desk", password, phc, false};
    return start_host(io_.get_executor(), config, std::move(tx), hooks);
  }

  // The next event within two seconds; none when the queue ended or nothing came.
  std::optional<HostEvent> next_event() {
    const auto until = Steady::now() + 2s;
    while (Steady::now() < until) {
      // Tried before the end check, so events queued ahead of the queue's end are still delivered.
      if (auto e = events_.try_recv()) return e;
      if (events_.finished()) return std::nullopt;
      std::this_thread::sleep_for(1ms);
    }
    return std::nullopt;
  }
  // Throws away the events it meets while waiting for the end, so read the ones a test cares about
  // first.
  bool events_end() {
    const auto until = Steady::now() + 2s;
    while (Steady::now() < until) {
      while (events_.try_recv()) {
      }
      if (events_.finished()) return true;
      std::this_thread::sleep_for(1ms);
    }
    return false;
  }
  template <class T>
  std::optional<T> next_of() {
    // Events of other types are dropped on the way, so ask for types in the order they are
    // expected. The two-second limit starts anew with each event received.
    while (auto e = next_event()) {
      if (auto* p = std::get_if<T>(&*e)) return *p;
    }
    return std::nullopt;
  }

  void signal_event(signal::SignalEvent e) {
    // About two seconds of tries. The failure at the end returns only from this helper, and the
    // calling test runs on.
    for (int i = 0; i < 2000; ++i) {
      {
        std::lock_guard lock(signal_->mutex);
        if (signal_->events) {
          signal_->events.send(std::move(e));
          return;
        }
      }
      std::this_thread::sleep_for(1ms);
    }
    FAIL() << "the signalling task never started";
  }
  // Incoming and hello; waits for the request to the user unless `pake`.
  void connect(const std::string& session, const std::string& from_id, bool pake = false) {
    // The viewer's name and key derive from its id: "1" becomes "V1" and "K1".
    signal::SignalEvent::Incoming in;
    in.session = session;
    in.from_id = from_id;
    in.from_name = "V" + from_id;
    signal_event(signal::SignalEvent{in});
    session::NoteSender notes;
    // The session's params appear once the host has called the spawn hook. The sender is copied
    // under the lock and used after it is released.
    for (int i = 0; i < 2000 && !notes; ++i) {
      {
        std::lock_guard lock(sessions_->mutex);
        if (auto it = sessions_->params.find(session); it != sessions_->params.end()) {
          notes = it->second.note_tx;
        }
      }
      if (!notes) std::this_thread::sleep_for(1ms);
    }
    ASSERT_TRUE(notes);
    notes.send(session::note::Hello{session, "sha-256 AA", "sha-256 BB", "K" + from_id, pake});
    if (!pake) {
      // Consumes the queue up to and including the request, so anything the host reported earlier
      // is gone for the caller.
      ASSERT_TRUE(next_of<event::IncomingRequest>());
    }
  }

  // Declared first and so destroyed last, after the guard and the thread object that use it.
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
  runtime::Receiver<HostEvent> events_;
  std::shared_ptr<FakeSignal> signal_ = std::make_shared<FakeSignal>();
  std::shared_ptr<FakeSessions> sessions_ = std::make_shared<FakeSessions>();
  std::shared_ptr<RemoteInputStamp> remote_input_ = std::make_shared<RemoteInputStamp>();
  // Changes the hooks of the next start.
  std::function<void(HostHooks&)> adjust_;
};

TEST_F(HostTask, StartReportsMissingPermissionsAndStartsSignalling) {
  auto handle = start(std::make_shared<MissingBoth>());
  auto a = next_of<event::PermissionMissing>();
  auto b = next_of<event::PermissionMissing>();
  ASSERT_TRUE(a && b);
  // The events are expected in the order in which the platform lists the permissions.
  EXPECT_EQ(a->kind, "screen_recording");
  EXPECT_EQ(b->kind, "accessibility");
  signal_event(signal::SignalEvent{signal::SignalEvent::Disconnected{4}});
  EXPECT_EQ(next_of<event::SignalDisconnected>()->retry_in_secs, 4u);
  std::lock_guard lock(signal_->mutex);
  ASSERT_TRUE(signal_->config);
  EXPECT_EQ(signal_->config->url, "wss://signal.example/ws");
  EXPECT_EQ(signal_->config->id, "123456789");
  EXPECT_EQ(signal_->config->key, "dev-key");
  EXPECT_EQ(signal_->config->name, "Desk");
  ASSERT_TRUE(signal_->config->pub);
  EXPECT_EQ(signal_->config->pub->size(), 43u);
}

TEST_F(HostTask, AHostThatCannotServeSaysSoOnEveryTickAndRefusesAtOnce) {
  adjust_ = [](HostHooks& hooks) {
    hooks.check_desktop = [] { return std::optional<std::string>("wayland"); };
  };
  auto handle = start();
  // At start, and again a second later for a window that was not listening.
  for (int i = 0; i < 2; ++i) {
    auto said = next_of<event::PermissionMissing>();
    ASSERT_TRUE(said);
    EXPECT_EQ(said->kind, "wayland");
  }
  signal::SignalEvent::Incoming in;
  in.session = "s1";
  in.from_id = "111";
  signal_event(signal::SignalEvent{in});
  ASSERT_TRUE(test::eventually([&] { return signal_->byes() == 1; }));
  // Taken only after the wait above, because `byes` locks the same non-recursive mutex.
  std::lock_guard lock(signal_->mutex);
  auto* bye = std::get_if<proto::SignalOut::Bye>(&signal_->out.back().second.body);
  ASSERT_TRUE(bye);
  EXPECT_EQ(bye->session, "s1");
  EXPECT_EQ(bye->reason, "rejected");
  std::lock_guard sessions(sessions_->mutex);
  // The refusal must come without a session having been spawned for it.
  EXPECT_TRUE(sessions_->params.empty());
}

TEST_F(HostTask, TheSpawnerFactoryIsTriedAtStartAndAgainAtEachRequestUntilItWorks) {
  auto tries = std::make_shared<std::atomic<int>>(0);
  adjust_ = [tries](HostHooks& hooks) {
    // Keeps the fake spawner that `start` just built and hands it out from the factory. The direct
    // hook is then cleared, which leaves the factory as the only way to get a spawner.
    hooks.make_spawner = [tries, spawn = hooks.spawn_session]()
        -> std::expected<session::Spawner, std::string> {
      // Try 1 at start fails and is reported as "webrtc", try 2 for "s1" fails and ends in a bye,
      // try 3 for "s2" succeeds, so the bye count stays at 1.
      if (++*tries <= 2) return std::unexpected(std::string("no stack"));
      return spawn;
    };
    hooks.spawn_session = {};
  };
  auto handle = start();
  auto said = next_of<event::PermissionMissing>();
  ASSERT_TRUE(said);
  EXPECT_EQ(said->kind, "webrtc");
  EXPECT_EQ(tries->load(), 1);
  signal::SignalEvent::Incoming in;
  in.session = "s1";
  in.from_id = "111";
  signal_event(signal::SignalEvent{in});
  ASSERT_TRUE(test::eventually([&] { return signal_->byes() == 1; }));
  EXPECT_EQ(tries->load(), 2);
  connect("s2", "111");
  EXPECT_EQ(tries->load(), 3);
  EXPECT_EQ(signal_->byes(), 1u);
}

TEST_F(HostTask, ShutdownEndsEverySessionThenStopsSignallingNoSooner100msLater) {
  auto handle = start();
  connect("a1", "1");
  connect("a2", "2");
  // Left unanswered, so the shutdown has to end a session that still waits for the user as well as
  // two accepted ones.
  connect("q", "3");
  handle.accept("a1", kAttended);
  handle.accept("a2", kAttended);
  ASSERT_TRUE(next_of<event::SessionStarted>());
  ASSERT_TRUE(next_of<event::SessionStarted>());

  // Taken before the command goes out, so the measured gap can't come out shorter than the host's
  // own delay.
  const auto sent = Steady::now();
  handle.send(cmd::Shutdown{});
  std::vector<std::string> ended;
  while (auto e = next_of<event::SessionEnded>()) ended.push_back(e->session + ":" + e->reason);
  // The order in which the sessions end is not part of the check.
  std::sort(ended.begin(), ended.end());
  EXPECT_EQ(ended, (std::vector<std::string>{"a1:closed", "a2:closed", "q:closed"}));
  EXPECT_TRUE(events_end());

  std::lock_guard lock(signal_->mutex);
  ASSERT_TRUE(signal_->stopped_at);
  EXPECT_GE(*signal_->stopped_at - sent, 100ms);
  size_t byes = 0;
  for (auto& [t, m] : signal_->out) {
    if (auto* b = std::get_if<proto::SignalOut::Bye>(&m.body)) {
      EXPECT_EQ(b->reason, "closed");
      EXPECT_LT(t, *signal_->stopped_at);
      ++byes;
    }
  }
  EXPECT_EQ(byes, 3u);
  for (const auto* id : {"a1", "a2", "q"}) EXPECT_TRUE(sessions_->got<session::cmd::Close>(id)) << id;
}

TEST_F(HostTask, DroppingTheLastHandleShutsDownTheSameWay) {
  auto handle = start();
  connect("s", "1");
  // The host must survive the loss of the first handle and shut down when the copy goes too.
  auto copy = handle;
  handle = HostHandle{};
  copy = HostHandle{};
  auto e = next_of<event::SessionEnded>();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->reason, "closed");
  EXPECT_TRUE(events_end());
  std::lock_guard lock(signal_->mutex);
  EXPECT_TRUE(signal_->stopped_at);
}

// The host ends only after its sessions have finished their own end (the
// desktop they changed given back), not once their byes are out: a session
// that ends late ends the host right after it; one that never ends is left
// behind, with a warning, at the bound.
TEST_F(HostTask, ShutdownWaitsForTheSessionsOwnEndWithinItsBound) {
  struct Case {
    std::string name;
    std::vector<std::string> never;  // sessions that do not end
  };
  const Case cases[] = {{"every session ends late", {}}, {"one session never ends", {"n"}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::clear_log();
    // Both cases use the id "late". With the old record `connect` would find the previous host's
    // params and send its hello to that one.
    signal_ = std::make_shared<FakeSignal>();
    sessions_ = std::make_shared<FakeSessions>();
    sessions_->end_on_close = false;
    auto clock = std::make_shared<runtime::ManualClock>();
    auto handle = start(std::make_shared<test::MemoryPlatform>(), std::nullopt, std::nullopt, clock);
    connect("late", "1");
    for (const auto& id : c.never) connect(id, "2");
    // Checks the present state without waiting, unlike `events_end`; it also discards queued
    // events, since the queue counts as finished only when read to its end.
    auto host_ended = [&] {
      while (events_.try_recv()) {
      }
      return events_.finished();
    };
    // What the application's exit awaits: called once, after the end.
    auto announced = std::make_shared<std::atomic<int>>(0);
    handle.on_ended([announced] { announced->fetch_add(1); });
    const auto t0 = clock->now();
    handle.send(cmd::Shutdown{});
    // The clock moves only once the host is waiting for this moment. The second wait is measured
    // from `t0` as well, so the first 100 ms count towards the limit.
    ASSERT_TRUE(test::waits_until(*clock, t0 + 100ms));
    clock->advance(100ms);
    ASSERT_TRUE(test::waits_until(*clock, t0 + kSessionEndLimit));
    EXPECT_TRUE(test::eventually([&] { return sessions_->got<session::cmd::Close>("late"); }));
    EXPECT_TRUE(test::eventually([&] { return signal_->byes() == 1 + c.never.size(); }));
    EXPECT_FALSE(host_ended());
    EXPECT_FALSE(handle.ended());
    EXPECT_EQ(announced->load(), 0);
    {
      std::lock_guard lock(signal_->mutex);
      EXPECT_FALSE(signal_->stopped_at);  // the signalling stops after the sessions
    }

    sessions_->end("late");
    if (c.never.empty()) {
      EXPECT_TRUE(events_end());  // without the clock moving
    } else {
      ASSERT_TRUE(test::settled(*clock));
      // Brings the clock to 100 ms + (limit - 101 ms) = limit - 1 ms, where the host must still be
      // waiting. The last millisecond below reaches the limit exactly.
      clock->advance(kSessionEndLimit - 100ms - 1ms);
      ASSERT_TRUE(test::settled(*clock));
      EXPECT_FALSE(host_ended());
      clock->advance(1ms);
      EXPECT_TRUE(events_end());
    }
    EXPECT_TRUE(test::eventually([&] { return handle.ended(); }));
    EXPECT_EQ(announced->load(), 1);
    EXPECT_TRUE(events_.finished());  // the host's event queue closed before
    bool late = false;
    // Capturing a local by reference works because the callback runs inside this call.
    handle.on_ended([&] { late = true; });  // after the end: at once
    EXPECT_TRUE(late);
    std::lock_guard lock(signal_->mutex);
    EXPECT_TRUE(signal_->stopped_at);
    EXPECT_FALSE(test::logged_containing("sesja late: nie zakonczyla"));
    for (const auto& id : c.never) {
      EXPECT_TRUE(test::logged("sesja " + id + ": nie zakonczyla sie w ciagu 5 s - host konczy bez niej"));
    }
  }
}

TEST_F(HostTask, AnEndedHostDropsCommandsAndAnswersNoUpdate) {
  auto handle = start();
  handle.send(cmd::Shutdown{});
  ASSERT_TRUE(events_end());
  handle.accept("s", kAttended);  // dropped without a word
  auto wait = handle.prepare_update("/nonexistent/g.json");
  // Runs the wait on the io thread and gives this thread a future, so that a missing answer fails
  // the timed wait rather than hanging the test.
  auto answer = asio::co_spawn(io_, wait.get(), asio::use_future);
  ASSERT_EQ(answer.wait_for(1s), std::future_status::ready);
  EXPECT_FALSE(answer.get());
}

TEST_F(HostTask, PrepareUpdateAnswersAboutHalfASecondLater) {
  test::TempDir dir;
  auto handle = start();
  const auto sent = Steady::now();
  auto wait = handle.prepare_update((dir / "update-grace.json").string());
  auto answer = asio::co_spawn(io_, wait.get(), asio::use_future);
  ASSERT_EQ(answer.wait_for(3s), std::future_status::ready);
  EXPECT_TRUE(answer.get());
  EXPECT_GE(Steady::now() - sent, 500ms);
  // No session was connected, so the list written is empty.
  EXPECT_EQ(test::read_file(dir / "update-grace.json"), "[]");
}

TEST_F(HostTask, KeepsServingWhenSignallingEndsByItself) {
  signal_->end_by_itself = true;
  auto handle = start();
  auto [reply, wait] = runtime::make_reply<std::vector<TrustedComputer>>();
  handle.send(cmd::ListTrusted{std::move(reply)});
  auto answer = asio::co_spawn(io_, wait.get(), asio::use_future);
  ASSERT_EQ(answer.wait_for(2s), std::future_status::ready);
  // Checks that an answer came, whatever the list holds.
  EXPECT_TRUE(answer.get());
}

TEST_F(HostTask, PasswordsOfTheConfiguration) {
  crypto::init();
  const auto phc = crypto::pake::hash_password("x").value();
  // An absent password and an empty one differ: with none the stored hash applies, while an empty
  // one is a value that overrides the hash and turns the password off.
  struct Case {
    std::string name;
    std::optional<std::string> password;
    std::optional<std::string> phc;
    bool on;
  };
  const Case cases[] = {
      {"stored hash", std::nullopt, phc, true},
      {"empty plain password overrides the hash", "", phc, false},
      {"plain password", "abc", std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    signal_ = std::make_shared<FakeSignal>();
    sessions_ = std::make_shared<FakeSessions>();
    auto handle = start(std::make_shared<test::MemoryPlatform>(), c.password, c.phc);
    connect("s", "1", true);
    bool offered = false;
    for (int i = 0; i < 2000 && !offered; ++i) {
      offered = sessions_->got<session::cmd::PakeOffer>("s");
      // With no password in force the host should ask the user instead, so that request ends the
      // polling early. With one, the loop runs until the offer is recorded or the tries run out.
      if (!offered && !c.on && next_of<event::IncomingRequest>()) break;
      std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(offered, c.on);
    handle.send(cmd::Shutdown{});
    // The host must be finished before the next case replaces `events_` with a new queue.
    EXPECT_TRUE(events_end());
  }
}

// The stamp the application reads is the one every session reports to, and
// the sessions share one desktop picture (its hide count is per host).
TEST_F(HostTask, SessionsShareTheHostsServices) {
  auto handle = start();
  connect("a1", "1");
  connect("a2", "2");
  session::HostServices a, b;
  {
    std::lock_guard lock(sessions_->mutex);
    a = sessions_->params.at("a1").services;
    b = sessions_->params.at("a2").services;
  }
  // Compares pointers, so equal means the very same object, not one of equal content.
  EXPECT_EQ(a.input_report, remote_input_);
  EXPECT_EQ(b.input_report, remote_input_);
  ASSERT_TRUE(a.desktop_picture && a.diagnostics);
  EXPECT_EQ(a.desktop_picture, b.desktop_picture);
  EXPECT_EQ(a.diagnostics, b.diagnostics);

  EXPECT_FALSE(remote_input_->within(60'000));
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  // Reported through one session's services and read back through the fixture's own stamp, which
  // shows that the two are connected.
  a.input_report->injected(static_cast<uint64_t>(now));
  EXPECT_TRUE(remote_input_->within(60'000));
  EXPECT_EQ(remote_input_->last_ms(), static_cast<uint64_t>(now));
  handle.send(cmd::Shutdown{});
  EXPECT_TRUE(events_end());
}

TEST(RemoteInput, Within) {
  struct Case {
    uint64_t last;
    int64_t now;
    bool within;
  };
  const int64_t t = 1'700'000'000'000;
  // The window includes its edge: an age of 2500 ms still counts and 2501 ms does not. A stamp
  // 9000 ms ahead gives a negative age, which counts as within, and so does any stamp when the
  // clock reads -1.
  const Case cases[] = {
      {0, t, false},
      {static_cast<uint64_t>(t - 2500), t, true},
      {static_cast<uint64_t>(t - 2501), t, false},
      {static_cast<uint64_t>(t + 9000), t, true},  // a stamp in the future counts as now
      {static_cast<uint64_t>(t), -1, true},        // clock before 1970
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.now - static_cast<int64_t>(c.last));
    EXPECT_EQ(remote_input_within(2500, c.last, c.now), c.within);
  }
}

}  // namespace
}  // namespace vxr::core::host
