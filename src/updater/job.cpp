// The update loop, the run guard, the update job and the install watchdog.
#include "log/log.h"
#include "runtime/oneshot.h"
#include "runtime/task.h"
#include "runtime/waker.h"
#include "updater/updater.h"
#include "updater/wait.h"

#include <fmt/format.h>

#include <charconv>
#include <cstdlib>
#include <exception>
#include <thread>

namespace vxr::app::updater {
namespace log = core::log;
namespace asio = boost::asio;
namespace {

using Clock = runtime::Clock;

// The text of an exception a task ended with.
std::string describe(std::exception_ptr e) {
  // Rethrowing is how the object behind an exception_ptr is reached. `e` must not be null, which
  // the callers test first.
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "nieznany wyjątek";
  }
}

uint64_t now_secs(const UpdatesPtr& u) {
  const int64_t s = u->config().clock->unix_secs();
  // A clock set before 1970 gives a negative count, which the cast alone would turn into a huge
  // number.
  return s < 0 ? 0 : static_cast<uint64_t>(s);
}

// What the job's blocking steps return to it.
template <class T>
using Result = std::expected<T, std::string>;

// State shared by the chunk calls of one download. `total` stays 0 until a size is announced;
// `last_tenth` is the highest tenth already logged.
struct DownloadProgress {
  std::mutex mutex;
  uint64_t downloaded = 0;
  uint64_t total = 0;
  uint8_t last_tenth = 0;
};

void on_chunk(const UpdatesPtr& u, DownloadProgress& p, const std::string& version, uint64_t len,
              std::optional<uint64_t> announced) {
  std::lock_guard lock(p.mutex);
  p.downloaded += len;
  if (announced) p.total = *announced;
  // With no announced size the fraction stays 0, which also avoids dividing by zero; the page
  // still gets an event for each chunk.
  double fraction = p.total != 0 ? static_cast<double>(p.downloaded) / static_cast<double>(p.total) : 0.0;
  // A server that sends more than it announced must not push the bar past full.
  if (fraction > 1.0) fraction = 1.0;
  // Truncation gives the tenths already completed: 250 of 1000 bytes is tenth 2 and logs 20%, 290
  // is still 2 and logs nothing, and a jump to 510 logs 50% alone. A download thus logs at most
  // ten such lines.
  const auto tenth = static_cast<uint8_t>(fraction * 10);
  if (tenth > p.last_tenth) {
    p.last_tenth = tenth;
    ulog(u, fmt::format("pobrano {}%", tenth * 10));
  }
  u->config().shell->emit("update-state", downloading_state(version, fraction));
}

// The arguments are taken by value because this task can outlive the job's wait. `done` is sent
// only after the hand-over has finished.
runtime::Task<void> hand_over(std::shared_ptr<Shell> shell, std::shared_ptr<std::atomic<bool>> abandoned,
                              runtime::Reply<bool> done) {
  auto task = shell->prepare_for_update(abandoned);
  co_await std::move(task);
  done.send(true);
}

// Runs the hand-over as a task of its own, so the job can stop waiting for it.
runtime::Task<void> hand_over_within_limit(const UpdatesPtr& u) {
  // `u` and `cfg` are references used across suspension points. They hold because `install_phase`
  // keeps its own `u` in its frame while it awaits this task.
  const auto& cfg = u->config();
  auto abandoned = std::make_shared<std::atomic<bool>>(false);
  auto [done, wait] = runtime::make_reply<bool>();
  asio::co_spawn(cfg.executor, hand_over(cfg.shell, abandoned, std::move(done)), [](std::exception_ptr e) {
    if (e)
      log::write(log::Level::Error, "app", fmt::format("aktualizacja: przekazanie sesji przerwane: {}", describe(e)));
  });
  const auto deadline = cfg.clock->now() + kHandOverLimit;
  auto waiting = detail::wait_until(wait, *cfg.clock, deadline);
  auto got = co_await std::move(waiting);
  if (got.timed_out) {
    // The flag does not stop the task; the hand-over tests it between its steps and skips those
    // that remain.
    abandoned->store(true);
    ulog(u, "przygotowanie trwało ponad 15 s - instaluję mimo to");
  }
}

// How the installation on the blocking pool ended.
struct InstallOutcome {
  Result<void> result;
  std::optional<std::string> aborted;  // the work threw
};

// An empty result means that the time ran out. Otherwise the outcome tells a returned error from
// an exception.
runtime::Task<std::optional<InstallOutcome>> install_within_limit(const UpdatesPtr& u,
                                                                  std::shared_ptr<ReleaseUpdater> updater,
                                                                  Update update,
                                                                  std::shared_ptr<package::File> bytes,
                                                                  std::shared_ptr<std::atomic<bool>> cancel) {
  const auto& cfg = u->config();
  auto [done, wait] = runtime::make_reply<InstallOutcome>();
  auto reply = std::make_shared<runtime::Reply<InstallOutcome>>(std::move(done));
  // Everything is captured by value: after a timeout this coroutine returns, but the work may
  // still be running on the pool and needs its updater, package and flag.
  asio::post(*cfg.pool, [updater, update, bytes, cancel, reply] {
    try {
      reply->send(InstallOutcome{updater->install(update, *bytes, *cancel), std::nullopt});
    } catch (const std::exception& e) {
      // The empty braces are a successful `result`, so a reader must test `aborted` before looking
      // at it.
      reply->send(InstallOutcome{{}, std::string(e.what())});
    } catch (...) {
      reply->send(InstallOutcome{{}, std::string("nieznany wyjątek")});
    }
  });
  const auto deadline = cfg.clock->now() + kInstallLimit;
  auto waiting = detail::wait_until(wait, *cfg.clock, deadline);
  auto got = co_await std::move(waiting);
  // This is only a request: the pool thread goes on until `install` acts on the flag.
  if (got.timed_out) cancel->store(true);
  co_return std::move(got.value);
}

void announce(const UpdatesPtr& u) {
  std::lock_guard lock(u->notice_mutex());
  const auto& notice = u->notice_locked();
  if (!notice) return;
  std::string text = *notice;
  const std::string placeholder = "{s}";
  const std::string seconds = std::to_string(kCountdown);
  // The search resumes behind the inserted number, so the replaced text is not scanned again and
  // several placeholders are all filled.
  for (size_t at = text.find(placeholder); at != std::string::npos; at = text.find(placeholder, at + seconds.size()))
    text.replace(at, placeholder.size(), seconds);
  u->config().shell->notify_all(text);
}

runtime::Task<Result<void>> install_phase(UpdatesPtr u, std::shared_ptr<ReleaseUpdater> updater, Update update,
                                          std::shared_ptr<package::File> bytes) {
  const auto& cfg = u->config();
  const std::string v = update.version;
  auto install_done = std::make_shared<std::atomic<bool>>(false);
  // Started before the hand-over, so its delay covers both the hand-over and the installation.
  runtime::spawn(cfg.executor, watchdog(u, install_done), "update-watchdog");
  auto hand_over_task = hand_over_within_limit(u);
  co_await std::move(hand_over_task);

  cfg.shell->emit("update-state", installing_state(v));
  ulog(u, "instaluję");
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  auto install_task = install_within_limit(u, updater, update, bytes, cancel);
  auto outcome = co_await std::move(install_task);
  // Set before the outcome is examined, so a failed or timed-out installation silences the
  // watchdog as well.
  install_done->store(true);
  if (!outcome) co_return std::unexpected(fail(u, v, "instalacja trwała ponad 45 s - przerwana"));
  if (outcome->aborted) co_return std::unexpected(fail(u, v, fmt::format("instalacja przerwana: {}", *outcome->aborted)));
  if (!outcome->result)
    co_return std::unexpected(fail(u, v, fmt::format("instalacja nieudana: {}", outcome->result.error())));
  ulog(u, fmt::format("zainstalowano {}, restart", v));
  // The new program starts once this one has left through its usual exit,
  // so the windows and the web engine store what they hold first. The job
  // never ends (update_check_now is not answered, the run guard stays set):
  // the start holds the other end of `leaving` and lets go of it only once
  // the runtime has stopped, or when it is dropped without being run.
  auto [held, leaving] = runtime::make_reply<bool>();
  auto hold = std::make_shared<runtime::Reply<bool>>(std::move(held));
  // The callback holds `updater` and `u`, since it runs when the job may no longer be there to
  // keep them alive.
  const bool accepted = cfg.shell->restart([u, updater, hold] {
    std::string why = updater->restart();
    ulog(u, why);
    return why;
  });
  if (!accepted) co_return std::unexpected(fail(u, v, "restart nieudany: aplikacja nie może się zamknąć"));
  // Drops the job's own share, leaving the callback's as the one that counts. If it were kept, the
  // wait below could not end when the callback is dropped.
  hold.reset();
  (void)co_await leaving.get();
  // The restart has written its own line; this failure alone has no record.
  log::write(log::Level::Info, "app", "aktualizacja: restart nieudany");
  co_return std::unexpected(std::string("restart nieudany"));
}

}  // namespace

// Reads whole seconds, with one leading plus allowed and a minimum of 10. "+45" gives 45 and "3"
// gives 10, while an empty text, "-5", "10s" and a number too large for 64 bits give the default.
uint64_t update_every(std::optional<std::string_view> value) {
  constexpr uint64_t fallback = static_cast<uint64_t>(kDefaultEvery.count());
  if (!value) return fallback;
  std::string_view s = *value;
  if (s.starts_with('+')) s.remove_prefix(1);
  uint64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc{} || end != s.data() + s.size()) return fallback;
  return std::max<uint64_t>(v, 10);
}

uint64_t update_every() {
  const char* v = std::getenv("VXR_UPDATE_EVERY");
  return update_every(v ? std::optional<std::string_view>(v) : std::nullopt);
}

// One complete run: check, download, count down if sessions are active, then install. Blocking
// steps go to the pool and the coroutine resumes between them. Being up to date or managed by a
// package is a success; an error text means that the failure has already been shown and logged.
runtime::Task<Result<void>> check_and_install(UpdatesPtr u) {
  const auto& cfg = u->config();
  // Said once, in the update log, when first found; every later run only
  // shows it again.
  if (u->by_package()) {
    set_status(u, StatusByPackage{});
    co_return Result<void>{};
  }
  set_status(u, StatusChecking{});
  auto factory = cfg.make_updater;
  // Carries the updater out of the pool step, because the same object later downloads, installs
  // and restarts. `found` has three states: an error, no update, or an update.
  struct Checked {
    std::shared_ptr<ReleaseUpdater> updater;
    std::optional<std::filesystem::path> by_package;
    Result<std::optional<Update>> found;
  };
  // g++ 12 destroys lambdas and by-value arguments written inside a
  // co_await twice: every awaited task is named first.
  auto check = [factory]() -> Checked {
    auto made = factory();
    if (!made) return {nullptr, std::nullopt, std::unexpected(made.error())};
    std::shared_ptr<ReleaseUpdater> updater = std::move(*made);
    // Asked before `check`, so an installation managed by a package makes no request for a
    // release.
    if (auto root = updater->updated_by_package()) return {updater, root, std::optional<Update>{}};
    auto found = updater->check();
    return {updater, std::nullopt, std::move(found)};
  };
  auto check_task = runtime::run_blocking(*cfg.pool, std::move(check));
  auto ran = co_await std::move(check_task);
  // This error belongs to the blocking step itself; a failed check arrives in `found` and is
  // handled below.
  if (!ran) {
    set_status(u, StatusCheckFailed{});
    ulog(u, fmt::format("sprawdzenie nieudane: {}", ran.error()));
    co_return std::unexpected(ran.error());
  }
  auto& checked = *ran;
  auto updater = checked.updater;
  if (checked.by_package) {
    // Remembered so that later runs stop at the top of this function and `run_loop` ends.
    u->set_by_package();
    set_status(u, StatusByPackage{});
    ulog(u, fmt::format("{} jest aktualizowany przez swój pakiet (brak prawa zapisu) - aktualizacje nie są sprawdzane",
                        checked.by_package->string()));
    co_return Result<void>{};
  }
  if (!checked.found) {
    set_status(u, StatusCheckFailed{});
    ulog(u, fmt::format("sprawdzenie nieudane: {}", checked.found.error()));
    co_return std::unexpected(checked.found.error());
  }
  if (!*checked.found) {
    set_status(u, StatusUpToDate{now_secs(u)});
    co_return Result<void>{};
  }
  const Update update = **checked.found;
  const std::string v = update.version;
  set_status(u, StatusUpdating{v});
  ulog(u, fmt::format("znaleziono {}, pobieram", v));

  auto progress = std::make_shared<DownloadProgress>();
  // The inner callback can capture by reference because the outer closure owns the captured values
  // for the whole `download` call.
  auto download = [u, updater, update, progress] {
    return updater->download(update, [&](uint64_t len, std::optional<uint64_t> total) {
      on_chunk(u, *progress, update.version, len, total);
    });
  };
  auto download_task = runtime::run_blocking(*cfg.pool, std::move(download));
  auto downloaded = co_await std::move(download_task);
  if (!downloaded) {
    ulog(u, fmt::format("pobieranie nieudane: {}", downloaded.error()));
    cfg.shell->emit("update-state", failed_state(v));
    set_status(u, StatusCheckFailed{});
    co_return std::unexpected(downloaded.error());
  }
  // Shared because an installation that outlasts its limit still reads the package after the job
  // has moved on.
  auto bytes = std::make_shared<package::File>(std::move(*downloaded));
  ulog(u, fmt::format("pobrano {} B, podpis zweryfikowany", bytes->size()));

  // Counted once: a session that starts or ends during the countdown changes neither its length
  // nor the number logged below.
  const unsigned n = cfg.shell->active_count();
  if (n > 0) {
    announce(u);
    // Counts down to 1 and leaves at 0, so the unsigned counter never wraps. Each value is shown
    // for one second.
    for (uint64_t s = kCountdown; s >= 1; --s) {
      cfg.shell->emit("update-state", countdown_state(v, s));
      auto tick = runtime::sleep_for(*cfg.clock, std::chrono::seconds(1));
      co_await std::move(tick);
    }
  }
  ulog(u, fmt::format("sesje {}, przygotowanie", n));
  auto install = install_phase(u, updater, update, bytes);
  co_return co_await std::move(install);
}

namespace {

struct RunOutcome {
  std::optional<std::string> failed;   // the job's failure text
  std::optional<std::string> aborted;  // the task itself ended abnormally
};

}  // namespace

// Makes one run unless another is in progress. The job is spawned separately so that an exception
// reaches the completion handler as a value; thrown through here, it would skip `end_run` and
// block later runs.
runtime::Task<void> run_once(UpdatesPtr u) {
  // Returns without `end_run`, since the guard belongs to the run already in progress.
  if (!u->try_begin_run()) co_return;
  auto [done, wait] = runtime::make_reply<RunOutcome>();
  auto reply = std::make_shared<runtime::Reply<RunOutcome>>(std::move(done));
  asio::co_spawn(u->config().executor, check_and_install(u),
                 [reply](std::exception_ptr e, Result<void> r) {
                   if (e)
                     reply->send(RunOutcome{std::nullopt, describe(e)});
                   else
                     reply->send(RunOutcome{r ? std::nullopt : std::optional<std::string>(r.error()), std::nullopt});
                 });
  auto outcome = co_await wait.get();
  // No outcome means that the reply was dropped unsent, so the job was destroyed before it
  // completed.
  if (!outcome) outcome = RunOutcome{std::nullopt, std::string("zadanie zniknęło")};
  // A failed job has written its text already: every failure goes through
  // the update log, which gives the application log its record too.
  if (outcome->aborted) ulog(u, fmt::format("zadanie aktualizacji przerwane: {}", *outcome->aborted));
  u->end_run();
}

// Each pause starts after the previous run has ended, so a long run delays the next one. The first
// run starts at once.
runtime::Task<void> run_loop(UpdatesPtr u) {
  for (;;) {
    auto run = run_once(u);
    co_await std::move(run);
    if (u->by_package()) co_return;
    // Read again in each round, so a changed setting takes effect at the next pause.
    const auto every = std::chrono::seconds(update_every());
    auto pause = runtime::sleep_for(*u->config().clock, every);
    co_await std::move(pause);
  }
}

// Nothing cancels this task: it sleeps the full delay, then looks at the flag once. It owns its
// arguments because `install_phase` may have returned by then.
runtime::Task<void> watchdog(UpdatesPtr u, std::shared_ptr<std::atomic<bool>> install_done) {
  auto delay = runtime::sleep_for(*u->config().clock, kWatchdogDelay);
  co_await std::move(delay);
  if (install_done->load()) co_return;
  ulog(u, "watchdog: instalacja nie skończyła się w 60 s - host wraca online");
  u->config().shell->start_core_host();
}

}  // namespace vxr::app::updater
