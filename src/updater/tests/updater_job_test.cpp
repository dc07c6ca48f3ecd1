#include "updater/updater.h"

#include "eventually.h"
#include "log_capture.h"
#include "temp_dir.h"

#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

namespace vxr::app::updater {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

// What the fake updater does on each call.
struct Script {
  std::mutex mutex;
  std::expected<std::optional<Update>, std::string> check = std::optional<Update>{};
  std::vector<std::pair<uint64_t, std::optional<uint64_t>>> chunks{{100, 100}};
  std::optional<std::string> download_error;
  std::expected<void, std::string> install = {};
  std::atomic<bool> install_held{false};       // the install waits until let go
  std::atomic<bool> install_started{false};
  bool install_throws = false;
  std::atomic<bool> install_saw_cancel{false};
  std::atomic<bool> install_finished{false};
  std::optional<std::filesystem::path> by_package;
  int checks = 0, installs = 0, restarts = 0;
};

class FakeUpdater final : public ReleaseUpdater {
 public:
  explicit FakeUpdater(std::shared_ptr<Script> s) : s_(std::move(s)) {}
  std::optional<std::filesystem::path> updated_by_package() override { return s_->by_package; }
  std::expected<std::optional<Update>, std::string> check() override {
    std::lock_guard lock(s_->mutex);
    ++s_->checks;
    return s_->check;
  }
  std::expected<package::File, std::string> download(const Update&, const ChunkHandler& on_chunk) override {
    uint64_t n = 0;
    for (auto [len, total] : s_->chunks) {
      on_chunk(len, total);
      n += len;
    }
    if (s_->download_error) return std::unexpected(*s_->download_error);
    auto file = package::File::create_in(std::filesystem::temp_directory_path());
    if (!file) return std::unexpected(file.error());
    const std::string bytes(n, 7);
    EXPECT_EQ(::write(file->fd(), bytes.data(), bytes.size()), static_cast<ssize_t>(n));
    return file;
  }
  std::expected<void, std::string> install(const Update&, const package::File&,
                                           const std::atomic<bool>& cancel) override {
    ++s_->installs;
    s_->install_started = true;
    while (s_->install_held) std::this_thread::sleep_for(1ms);
    if (s_->install_throws) throw std::runtime_error("boom");
    s_->install_saw_cancel = cancel.load();
    s_->install_finished = true;
    return s_->install;
  }
  std::string restart() override {
    ++s_->restarts;
    return "fake: no restart";
  }

 private:
  std::shared_ptr<Script> s_;
};

class FakeShell final : public Shell {
 public:
  std::mutex mutex;
  std::vector<std::string> events;  // "name payload"
  std::atomic<unsigned> active{0};
  std::vector<std::string> chats;
  int host_starts = 0;
  int restarts_prepared = 0;
  int hand_overs = 0;
  std::chrono::seconds hand_over_takes{0};  // on the job's clock
  std::shared_ptr<std::atomic<bool>> last_abandoned;
  bool throw_on_installing = false;
  bool throw_on_host_start = false;
  bool throw_on_hand_over = false;
  bool leave_on_countdown = false;  // every viewer leaves once the countdown runs
  bool keep_relaunch = false;       // else the relaunch is dropped unrun, as if the exit never came
  std::function<std::string()> relaunch;
  std::shared_ptr<const runtime::Clock> clock;
  std::filesystem::path dir;

  void emit(std::string_view event, const nlohmann::ordered_json& payload) override {
    if (throw_on_installing && payload.contains("phase") && payload["phase"] == "installing")
      throw std::runtime_error("window gone");
    if (leave_on_countdown && payload.contains("phase") && payload["phase"] == "countdown") active = 0;
    std::lock_guard lock(mutex);
    events.push_back(std::string(event) + " " + payload.dump());
  }
  unsigned active_count() override { return active; }
  void notify_all(const std::string& text) override {
    std::lock_guard lock(mutex);
    chats.push_back(text);
  }
  void start_core_host() override {
    if (throw_on_host_start) throw std::runtime_error("host gone");
    std::lock_guard lock(mutex);
    ++host_starts;
  }
  runtime::Task<void> prepare_for_update(std::shared_ptr<std::atomic<bool>> abandoned) override {
    {
      std::lock_guard lock(mutex);
      ++hand_overs;
      last_abandoned = abandoned;
    }
    if (throw_on_hand_over) throw std::runtime_error("sessions gone");
    auto pause = runtime::sleep_for(*clock, hand_over_takes);
    co_await std::move(pause);
  }
  bool restart(std::function<std::string()> start) override {
    std::lock_guard lock(mutex);
    ++restarts_prepared;
    if (keep_relaunch) relaunch = std::move(start);
    return true;
  }
  int restarts_asked() {
    std::lock_guard lock(mutex);
    return restarts_prepared;
  }
  std::filesystem::path data_dir() override { return dir; }

  std::vector<std::string> snapshot() {
    std::lock_guard lock(mutex);
    return events;
  }
  int starts() {
    std::lock_guard lock(mutex);
    return host_starts;
  }
};

// One application's updater, on a clock that moves only when a test moves it
// (a test that lets time pass gives its own and keeps it).
struct Fixture {
  test::TempDir tmp;
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  std::vector<std::thread> threads;
  asio::thread_pool pool{2};
  std::shared_ptr<const runtime::Clock> clock;
  std::shared_ptr<Script> script = std::make_shared<Script>();
  std::shared_ptr<FakeShell> shell = std::make_shared<FakeShell>();
  UpdatesPtr u;

  explicit Fixture(std::shared_ptr<const runtime::Clock> c = std::make_shared<runtime::ManualClock>())
      : clock(std::move(c)) {
    shell->clock = clock;
    shell->dir = tmp.path();
    auto s = script;
    u = std::make_shared<Updates>(UpdatesConfig{
        "0.1.12", shell,
        [s]() -> std::expected<std::unique_ptr<ReleaseUpdater>, std::string> {
          return std::make_unique<FakeUpdater>(s);
        },
        io.get_executor(), &pool, clock, tmp.path() / "logs"});
    for (int i = 0; i < 2; ++i) threads.emplace_back([this] { io.run(); });
  }
  ~Fixture() {
    script->install_held = false;  // a test that stopped early lets its install end
    work.reset();
    io.stop();
    for (auto& t : threads) t.join();
    pool.join();
  }
  void newer(std::string v = "0.1.13") { script->check = std::optional<Update>{Update{v, "u", "s"}}; }
  std::expected<void, std::string> job() {
    return asio::co_spawn(io, check_and_install(u), asio::use_future).get();
  }
  void once() { asio::co_spawn(io, run_once(u), asio::use_future).get(); }
  // The update log's messages, without time and version.
  std::vector<std::string> lines() {
    std::ifstream in(tmp.path() / "logs" / "update.log");
    std::vector<std::string> out;
    std::string line;
    while (std::getline(in, line)) {
      std::istringstream ws(line);
      std::string secs, version;
      ws >> secs >> version;
      EXPECT_EQ(version, "v0.1.12");
      std::string rest;
      std::getline(ws, rest);
      out.push_back(rest.substr(1));
    }
    return out;
  }
  // Lets the runtime run out of work: every task still waiting on the clock
  // has come to its end.
  bool drain() {
    work.reset();
    return test::eventually([&] { return io.stopped(); });
  }
};

std::vector<std::string> filtered(const std::vector<std::string>& events, std::string_view prefix) {
  std::vector<std::string> out;
  for (const auto& e : events)
    if (e.starts_with(prefix)) out.push_back(e);
  return out;
}

TEST(UpdateJob, FailureTable) {
  enum class Step { Check, Nothing, Download, Install, Throws, Overrun };
  struct Case {
    Step step;
    std::vector<std::string> lines;
    std::string last_status;
    bool failed_event;
    int host_starts;
    std::optional<std::string> result;
  };
  const std::vector<Case> cases = {
      {Step::Check, {"sprawdzenie nieudane: offline"}, R"({"state":"check_failed"})", false, 0, "offline"},
      {Step::Nothing, {}, "up_to_date", false, 0, std::nullopt},
      {Step::Download,
       {"znaleziono 0.1.13, pobieram", "pobrano 100%", "pobieranie nieudane: podpis się nie zgadza"},
       R"({"state":"check_failed"})", true, 0, "podpis się nie zgadza"},
      {Step::Install,
       {"znaleziono 0.1.13, pobieram", "pobrano 100%", "pobrano 100 B, podpis zweryfikowany", "sesje 0, przygotowanie",
        "instaluję", "instalacja nieudana: dysk pełny"},
       R"({"state":"check_failed"})", true, 1, "instalacja nieudana: dysk pełny"},
      {Step::Throws,
       {"znaleziono 0.1.13, pobieram", "pobrano 100%", "pobrano 100 B, podpis zweryfikowany", "sesje 0, przygotowanie",
        "instaluję", "instalacja przerwana: boom"},
       R"({"state":"check_failed"})", true, 1, "instalacja przerwana: boom"},
      {Step::Overrun,
       {"znaleziono 0.1.13, pobieram", "pobrano 100%", "pobrano 100 B, podpis zweryfikowany", "sesje 0, przygotowanie",
        "instaluję", "instalacja trwała ponad 45 s - przerwana"},
       R"({"state":"check_failed"})", true, 1, "instalacja trwała ponad 45 s - przerwana"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.step));
    // On the manual clock, so neither the hand-over's 15 s nor the
    // installation's 45 s run out while a loaded machine gets to the next step.
    auto clock = std::make_shared<runtime::ManualClock>();
    const auto start = clock->now();
    Fixture f(clock);
    switch (c.step) {
      case Step::Check: f.script->check = std::unexpected("offline"); break;
      case Step::Nothing: break;
      case Step::Download: f.newer(); f.script->download_error = "podpis się nie zgadza"; break;
      case Step::Install: f.newer(); f.script->install = std::unexpected("dysk pełny"); break;
      case Step::Throws: f.newer(); f.script->install_throws = true; break;
      case Step::Overrun: f.newer(); f.script->install_held = true; break;
    }
    auto running = asio::co_spawn(f.io, check_and_install(f.u), asio::use_future);
    if (c.step == Step::Overrun) {
      // The installation runs, and the job waits for it up to its limit.
      ASSERT_TRUE(test::eventually([&] { return f.script->install_started.load(); }));
      ASSERT_TRUE(test::waits_until(*clock, start + kInstallLimit));
      clock->advance(kInstallLimit);
    }
    ASSERT_EQ(running.wait_for(10s), std::future_status::ready);
    auto r = running.get();
    EXPECT_EQ(r ? std::nullopt : std::optional<std::string>(r.error()), c.result);
    EXPECT_EQ(f.lines(), c.lines);
    auto events = f.shell->snapshot();
    auto statuses = filtered(events, "update-status");
    ASSERT_FALSE(statuses.empty());
    EXPECT_EQ(statuses.front(), R"(update-status {"state":"checking"})");
    EXPECT_NE(statuses.back().find(c.last_status), std::string::npos) << statuses.back();
    // "failed" reaches the windows before "check_failed".
    auto failed = std::find(events.begin(), events.end(), R"(update-state {"phase":"failed","version":"0.1.13"})");
    EXPECT_EQ(failed != events.end(), c.failed_event);
    if (failed != events.end()) {
      EXPECT_EQ(*(failed + 1), R"(update-status {"state":"check_failed"})");
    }
    if (c.step == Step::Check) {
      EXPECT_TRUE(filtered(events, "update-state").empty());
    }
    EXPECT_EQ(f.shell->starts(), c.host_starts);
    EXPECT_EQ(f.shell->hand_overs, c.host_starts);  // hand-over only once installation begins
    if (c.host_starts) {
      // The watchdog stays silent after the job ended the installation phase:
      // its 60 s pass, and it has come to its end once nothing is left to run.
      ASSERT_TRUE(test::waits_until(*clock, start + kWatchdogDelay));
      clock->advance(start + kWatchdogDelay - clock->now());
    }
    f.script->install_held = false;
    ASSERT_TRUE(f.drain());
    EXPECT_EQ(f.shell->starts(), c.host_starts);
    EXPECT_EQ(f.lines(), c.lines);
    if (c.step == Step::Overrun) {
      ASSERT_TRUE(test::eventually([&] { return f.script->install_finished.load(); }));
      EXPECT_TRUE(f.script->install_saw_cancel);  // the late install must not swap
    }
  }
}

// A failed run's text reaches the application log once, through the update
// log's own record.
TEST(UpdateJob, AFailedRunIsLoggedOnce) {
  for (bool at_install : {false, true}) {
    SCOPED_TRACE(at_install);
    Fixture f;
    if (at_install) {
      f.newer();
      f.script->install = std::unexpected("dysk pełny");
    } else {
      f.script->check = std::unexpected("offline");
    }
    test::clear_log();
    f.once();
    const std::string text = at_install ? "dysk pełny" : "offline";
    size_t n = 0;
    for (const auto& l : test::log_lines()) n += l.message.find(text) != std::string::npos;
    EXPECT_EQ(n, 1u);
    EXPECT_TRUE(test::logged(at_install ? "aktualizacja: instalacja nieudana: dysk pełny"
                                        : "aktualizacja: sprawdzenie nieudane: offline"));
  }
}

// The countdown's seconds on a clock that moves only when told to: each one
// shows on the page, then waits on the clock for its end.
size_t countdown_ticks(Fixture& f) {
  return filtered(f.shell->snapshot(), R"(update-state {"phase":"countdown")").size();
}

// True once the page has seen second `n` and its wait is on the clock.
bool reached_tick(Fixture& f, runtime::ManualClock& clock, size_t n) {
  if (!test::eventually([&] { return countdown_ticks(f) == n; })) return false;
  // A poll after the page saw the tick is the new second's own, so the
  // clock moving on ends exactly that second.
  const uint64_t polls = clock.polls();
  return test::eventually([&] { return clock.polls() > polls && clock.awaited(clock.now() + 1s); });
}

// Runs the countdown from second `from` to its end, one second at a time.
bool run_countdown(Fixture& f, runtime::ManualClock& clock, size_t from = 1) {
  for (size_t n = from; n <= kCountdown; ++n) {
    if (!reached_tick(f, clock, n)) return false;
    clock.advance(1s);
  }
  return true;
}

// On the manual clock, so the hand-over's 15 s and the installation's 45 s
// cannot run out while a loaded machine gets to the next step.
TEST(UpdateJob, SuccessWithViewersAnnouncesAndCountsDown) {
  for (unsigned n : {1u, 0u}) {
    SCOPED_TRACE(n);
    auto clock = std::make_shared<runtime::ManualClock>();
    Fixture f(clock);
    f.newer();
    f.shell->active = n;
    f.shell->keep_relaunch = true;
    set_notice(f.u, "Aktualizacja za {s} s ({s})");
    auto running = asio::co_spawn(f.io, check_and_install(f.u), asio::use_future);
    if (n) ASSERT_TRUE(run_countdown(f, *clock));
    // The job asks the application to leave and start the new program after
    // its exit; it starts nothing itself, and it never ends on its own.
    ASSERT_TRUE(test::eventually([&] { return f.shell->restarts_asked() == 1; }));
    EXPECT_EQ(f.script->restarts, 0);
    EXPECT_NE(running.wait_for(0s), std::future_status::ready);
    std::vector<std::string> want = {"znaleziono 0.1.13, pobieram", "pobrano 100%",
                                     "pobrano 100 B, podpis zweryfikowany",
                                     "sesje " + std::to_string(n) + ", przygotowanie", "instaluję",
                                     "zainstalowano 0.1.13, restart"};
    EXPECT_EQ(f.lines(), want);
    // The exit path runs the start: a start that fails says why in the log.
    std::function<std::string()> start;
    {
      std::lock_guard lock(f.shell->mutex);
      start = std::move(f.shell->relaunch);
      f.shell->relaunch = nullptr;
    }
    ASSERT_TRUE(start);
    EXPECT_EQ(start(), "fake: no restart");
    EXPECT_EQ(f.script->restarts, 1);
    want.push_back("fake: no restart");
    EXPECT_EQ(f.lines(), want);
    start = nullptr;  // the process would be gone; here the job may end
    ASSERT_EQ(running.wait_for(10s), std::future_status::ready);
    EXPECT_FALSE(running.get());
    EXPECT_EQ(f.shell->starts(), 0);
    auto events = f.shell->snapshot();
    auto countdown = filtered(events, R"(update-state {"phase":"countdown")");
    EXPECT_EQ(f.shell->chats, n ? std::vector<std::string>{"Aktualizacja za 30 s (30)"} : std::vector<std::string>{});
    ASSERT_EQ(countdown.size(), n ? 30u : 0u);
    if (n) {
      EXPECT_EQ(countdown.front(), R"(update-state {"phase":"countdown","version":"0.1.13","s":30})");
      EXPECT_EQ(countdown.back(), R"(update-state {"phase":"countdown","version":"0.1.13","s":1})");
    }
    EXPECT_EQ(filtered(events, R"(update-state {"phase":"installing","version":"0.1.13"})").size(), 1u);
    EXPECT_EQ(filtered(events, R"(update-status {"state":"updating","version":"0.1.13"})").size(), 1u);
    EXPECT_TRUE(filtered(events, R"(update-state {"phase":"failed")").empty());
  }
}

// Installed where this user cannot write: said once in the update log and
// the status, never checked again, and the loop stops.
TEST(UpdateJob, AnInstallationOfAPackageIsSaidOnceAndNeverChecked) {
  Fixture f;
  f.newer();
  f.script->by_package = "/opt/vexlin-remote";
  auto loop = asio::co_spawn(f.io, run_loop(f.u), asio::use_future);
  ASSERT_EQ(loop.wait_for(10s), std::future_status::ready);
  loop.get();
  const std::vector<std::string> said = {
      "/opt/vexlin-remote jest aktualizowany przez swój pakiet (brak prawa zapisu) - aktualizacje nie są sprawdzane"};
  EXPECT_EQ(f.lines(), said);
  EXPECT_EQ(to_json(status(f.u)).dump(), R"({"state":"by_package"})");
  // A check asked for later shows the same again and writes nothing.
  f.once();
  f.once();
  EXPECT_EQ(f.lines(), said);
  EXPECT_EQ(f.script->checks, 0);
  EXPECT_EQ(f.script->installs, 0);
  EXPECT_EQ(filtered(f.shell->snapshot(), "update-status"),
            (std::vector<std::string>{R"(update-status {"state":"checking"})", R"(update-status {"state":"by_package"})",
                                      R"(update-status {"state":"by_package"})",
                                      R"(update-status {"state":"by_package"})"}));
  EXPECT_TRUE(filtered(f.shell->snapshot(), "update-state").empty());
}

// On the manual clock, so the countdown's seconds, the hand-over's 15 s and
// the installation's 45 s pass only when the test says so.
TEST(UpdateJob, CountdownRunsFullAfterViewersLeaveAndWithoutNotice) {
  auto clock = std::make_shared<runtime::ManualClock>();
  Fixture f(clock);
  f.newer();
  f.shell->active = 1;
  f.shell->leave_on_countdown = true;
  auto running = asio::co_spawn(f.io, check_and_install(f.u), asio::use_future);
  ASSERT_TRUE(run_countdown(f, *clock));
  ASSERT_EQ(running.wait_for(10s), std::future_status::ready);
  (void)running.get();
  EXPECT_EQ(f.shell->active, 0u);
  EXPECT_EQ(filtered(f.shell->snapshot(), R"(update-state {"phase":"countdown")").size(), 30u);
  EXPECT_TRUE(f.shell->chats.empty());
  auto lines = f.lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "sesje 1, przygotowanie"), lines.end());
}

TEST(UpdateJob, ProgressTenthsAndUnknownSize) {
  struct Case {
    std::vector<std::pair<uint64_t, std::optional<uint64_t>>> chunks;
    std::vector<std::string> percent_lines;
    std::vector<double> progress;
  };
  const std::vector<Case> cases = {
      {{{10, 100}, {20, 100}, {5, 100}, {65, 100}},
       {"pobrano 10%", "pobrano 30%", "pobrano 100%"},
       {0.1, 0.3, 0.35, 1.0}},
      {{{50, std::nullopt}, {50, std::nullopt}}, {}, {0, 0}},
      // More than announced: the bar stops at full.
      {{{80, 100}, {80, 100}}, {"pobrano 80%", "pobrano 100%"}, {0.8, 1.0}},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    Fixture f;
    f.newer();
    f.script->chunks = cases[i].chunks;
    f.script->download_error = "stop";
    (void)f.job();
    auto lines = f.lines();
    std::vector<std::string> percent;
    for (auto& l : lines)
      if (l.starts_with("pobrano ") && l.ends_with("%")) percent.push_back(l);
    EXPECT_EQ(percent, cases[i].percent_lines);
    std::vector<double> progress;
    for (auto& e : filtered(f.shell->snapshot(), R"(update-state {"phase":"downloading")"))
      progress.push_back(nlohmann::json::parse(e.substr(e.find('{')))["progress"].get<double>());
    ASSERT_EQ(progress.size(), cases[i].progress.size());
    for (size_t k = 0; k < progress.size(); ++k) EXPECT_DOUBLE_EQ(progress[k], cases[i].progress[k]);
  }
}

TEST(UpdateJob, OneRunAtATime) {
  // The countdown runs on a clock that moves only when told to, so the first
  // run is still in it when the others come, however slow the machine.
  auto clock = std::make_shared<runtime::ManualClock>();
  Fixture f(clock);
  f.newer();
  f.shell->active = 1;  // a 30-s countdown keeps the first run busy
  auto first = asio::co_spawn(f.io, run_once(f.u), asio::use_future);
  ASSERT_TRUE(reached_tick(f, *clock, 1));
  // Two announcements and a check-now during the countdown end at once.
  for (int i = 0; i < 3; ++i) {
    auto other = asio::co_spawn(f.io, run_once(f.u), asio::use_future);
    EXPECT_EQ(other.wait_for(10s), std::future_status::ready);
  }
  ASSERT_TRUE(run_countdown(f, *clock));
  ASSERT_EQ(first.wait_for(10s), std::future_status::ready);
  first.get();
  EXPECT_EQ(f.script->checks, 1);
  EXPECT_EQ(f.script->installs, 1);
  f.script->check = std::optional<Update>{};  // nothing newer: the next run ends after its check
  f.once();  // the guard is free again
  EXPECT_EQ(f.script->checks, 2);
}

// On the manual clock, so the hand-over is still running when the job's 15 s
// are over, however late the machine lets either of them wake.
TEST(UpdateJob, HandOverOverrunInstallsAnyway) {
  auto clock = std::make_shared<runtime::ManualClock>();
  const auto start = clock->now();
  Fixture f(clock);
  f.newer();
  f.shell->hand_over_takes = 40s;
  f.script->install = std::unexpected("x");
  auto running = asio::co_spawn(f.io, check_and_install(f.u), asio::use_future);
  ASSERT_TRUE(test::waits_until(*clock, start + kHandOverLimit));
  clock->advance(kHandOverLimit);
  ASSERT_EQ(running.wait_for(10s), std::future_status::ready);
  (void)running.get();
  auto lines = f.lines();
  auto at = std::find(lines.begin(), lines.end(), "przygotowanie trwało ponad 15 s - instaluję mimo to");
  ASSERT_NE(at, lines.end());
  EXPECT_EQ(*(at + 1), "instaluję");
  EXPECT_EQ(f.script->installs, 1);
  EXPECT_TRUE(f.shell->last_abandoned->load());
}

// A hand-over that throws is logged with its exception's text; the
// installation goes on as after an overrun. On the manual clock, which never
// moves here: the job goes on at the throw, without waiting out the 15 s.
TEST(UpdateJob, AnExceptionInTheHandOverIsLoggedWithItsText) {
  Fixture f(std::make_shared<runtime::ManualClock>());
  f.newer();
  f.shell->throw_on_hand_over = true;
  f.script->install = std::unexpected("x");
  test::clear_log();
  auto running = asio::co_spawn(f.io, check_and_install(f.u), asio::use_future);
  ASSERT_EQ(running.wait_for(10s), std::future_status::ready);
  (void)running.get();
  EXPECT_TRUE(test::eventually([] { return test::logged("aktualizacja: przekazanie sesji przerwane: sessions gone"); }));
  EXPECT_EQ(f.script->installs, 1);
}

// On the manual clock, so the watchdog cannot come before the aborted job has
// ended, however slow the machine is.
TEST(UpdateJob, WatchdogBringsHostBackAfterAbortedJob) {
  auto clock = std::make_shared<runtime::ManualClock>();
  const auto start = clock->now();
  Fixture f(clock);
  f.newer();
  f.shell->throw_on_installing = true;
  f.once();
  auto lines = f.lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "zadanie aktualizacji przerwane: window gone");
  EXPECT_EQ(f.shell->starts(), 0);
  // The watchdog's 60 s count from before the hand-over.
  ASSERT_TRUE(test::waits_until(*clock, start + kWatchdogDelay));
  clock->advance(kWatchdogDelay);
  ASSERT_TRUE(test::eventually([&] { return f.shell->starts() != 0; }));
  lines = f.lines();
  EXPECT_EQ(lines.back(), "watchdog: instalacja nie skończyła się w 60 s - host wraca online");
  EXPECT_EQ(f.shell->starts(), 1);
}

// The watchdog runs as a task of its own after the job has ended: what it
// throws reaches the log with the task's name instead of vanishing. On the
// manual clock, so its 60 s pass only once the job has ended.
TEST(UpdateJob, AnExceptionInTheWatchdogIsLogged) {
  auto clock = std::make_shared<runtime::ManualClock>();
  const auto start = clock->now();
  Fixture f(clock);
  f.newer();
  f.shell->throw_on_installing = true;
  f.shell->throw_on_host_start = true;
  test::clear_log();
  f.once();
  ASSERT_TRUE(test::waits_until(*clock, start + kWatchdogDelay));
  clock->advance(kWatchdogDelay);
  EXPECT_TRUE(test::eventually([] { return test::logged("zadanie update-watchdog: wyjatek: host gone"); }));
  EXPECT_EQ(f.shell->starts(), 0);
}

TEST(UpdateJob, UpdateEvery) {
  const std::vector<std::pair<std::optional<std::string>, uint64_t>> cases = {
      {std::nullopt, 900}, {"5", 10},  {"+60", 60},  {"60", 60},  {"60s", 900}, {" 60", 900},
      {"-60", 900},        {"+", 900}, {"", 900},    {"18446744073709551616", 900},
      {"18446744073709551615", 18446744073709551615ull}, {"0", 10},
  };
  for (const auto& [value, want] : cases) {
    SCOPED_TRACE(value.value_or("<unset>"));
    EXPECT_EQ(update_every(value ? std::optional<std::string_view>(*value) : std::nullopt), want);
  }
}

TEST(UpdateStatusCell, JsonFormsAndEmissionOnEveryCall) {
  Fixture f;
  EXPECT_EQ(to_json(status(f.u)).dump(), R"({"state":"unknown"})");
  set_status(f.u, StatusUpToDate{17});
  set_status(f.u, StatusUpToDate{17});
  set_status(f.u, StatusUpdating{"0.1.13"});
  EXPECT_EQ(f.shell->snapshot(), (std::vector<std::string>{R"(update-status {"state":"up_to_date","at":17})",
                                                           R"(update-status {"state":"up_to_date","at":17})",
                                                           R"(update-status {"state":"updating","version":"0.1.13"})"}));
  EXPECT_EQ(countdown_state("1", 3).dump(), R"({"phase":"countdown","version":"1","s":3})");
  EXPECT_EQ(downloading_state("1", 0).dump(), R"({"phase":"downloading","version":"1","progress":0.0})");
  set_notice(f.u, "");
  EXPECT_EQ(f.u->notice(), std::optional<std::string>(""));
}

TEST(UpdateLog, LogsFolderBlockedByAFile) {
  Fixture f;
  f.tmp.write("logs", "not a folder");
  ulog(f.u, "x");  // must not throw or crash
  EXPECT_EQ(test::read_file(f.tmp / "logs"), "not a folder");
}

TEST(UpdateLog, AppendsBesideTheIdentityFile) {
  test::TempDir tmp;
  setenv("VXR_DATA_DIR", tmp.path().c_str(), 1);
  auto shell = std::make_shared<FakeShell>();
  shell->dir = tmp.path();
  auto u = std::make_shared<Updates>(UpdatesConfig{"0.1.12", shell, nullptr, {}, nullptr});
  tmp.write("logs/update.log", "1 v0.1.11 earlier\n");
  ulog(u, "start 0.1.12");
  const std::string text = test::read_file(tmp / "logs" / "update.log");
  EXPECT_TRUE(text.starts_with("1 v0.1.11 earlier\n"));
  EXPECT_TRUE(text.ends_with(" v0.1.12 start 0.1.12\n")) << text;
  unsetenv("VXR_DATA_DIR");
}

}  // namespace
}  // namespace vxr::app::updater
