// Self-update: the update status and its events, the update log, the update
// loop and the guarded update job, and the install watchdog.
//
// `Updates` is the one updater state of the process (the application keeps
// it in its state and passes the same shared pointer everywhere): the status
// cell, the notice for remote viewers, the run guard, and what the job needs
// of the rest of the application (`Shell`), so the job runs the same against
// the real shell and a fake. Every function may be called from any thread;
// each cell has its own lock, held only to copy a value in or out, and no
// event is emitted while one is held.
#pragma once

#include "updater/release.h"

#include "runtime/asio.h"
#include "runtime/clock.h"
#include "runtime/pool.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace vxr::app::updater {

namespace runtime = core::runtime;

struct StatusUnknown {};
struct StatusChecking {};
struct StatusUpToDate {
  uint64_t at = 0;  // Unix seconds of the check
};
struct StatusUpdating {
  std::string version;
};
struct StatusCheckFailed {};
// The installation is updated by its package; the updater does not check.
struct StatusByPackage {};
using UpdateStatus =
    std::variant<StatusUnknown, StatusChecking, StatusUpToDate, StatusUpdating, StatusCheckFailed, StatusByPackage>;

// {"state":...} with its keys in order.
nlohmann::ordered_json to_json(const UpdateStatus& status);

// Payloads of "update-state": {"phase":...,"version":V[,"s"|"progress"]}.
nlohmann::ordered_json countdown_state(const std::string& version, uint64_t s);
nlohmann::ordered_json downloading_state(const std::string& version, double progress);
nlohmann::ordered_json installing_state(const std::string& version);
nlohmann::ordered_json failed_state(const std::string& version);

// What the update job needs of the application shell.
class Shell {
 public:
  virtual ~Shell() = default;
  // To every window; failures are the shell's business.
  virtual void emit(std::string_view event, const nlohmann::ordered_json& payload) = 0;
  // Active host sessions plus this computer's open viewer windows.
  virtual unsigned active_count() = 0;
  // A chat message to every active session.
  virtual void notify_all(const std::string& text) = 0;
  virtual void start_core_host() = 0;
  // The hand-over: host sessions handed over, windows but "main" closed,
  // host shut down. `abandoned` turns true when the job stopped waiting;
  // the hand-over then stops before its next step.
  virtual runtime::Task<void> prepare_for_update(std::shared_ptr<std::atomic<bool>> abandoned) = 0;
  // Leaves the application through its usual exit path (the host ends its
  // sessions, the windows and the web engine close and store what they
  // hold), then calls `start`, which starts the installed program in place
  // of this process and returns only when that failed, with the reason.
  // False when the application cannot leave that way.
  virtual bool restart(std::function<std::string()> start) = 0;
  // The data directory of the application state.
  virtual std::filesystem::path data_dir() = 0;
};

using UpdaterFactory = std::function<std::expected<std::unique_ptr<ReleaseUpdater>, std::string>()>;

struct UpdatesConfig {
  std::string version;  // the running version, "0.1.12"
  std::shared_ptr<Shell> shell;
  UpdaterFactory make_updater;
  runtime::Executor executor;
  runtime::BlockingPool* pool = nullptr;  // outlives every job
  std::shared_ptr<const runtime::Clock> clock = runtime::system_clock();
  // Where update.log goes; empty: the folder logs beside identity.json.
  std::filesystem::path log_dir{};
};

class Updates {
 public:
  explicit Updates(UpdatesConfig config) : config_(std::move(config)) {}
  const UpdatesConfig& config() const { return config_; }

  UpdateStatus status() const;
  void store_status(UpdateStatus s);
  std::optional<std::string> notice() const;
  void set_notice(std::optional<std::string> text);
  // The run guard: true when this call started a run.
  bool try_begin_run();
  void end_run();
  // Set once a check found the installation updated by its package: no run
  // checks again.
  bool by_package() const { return by_package_.load(); }
  void set_by_package() { by_package_.store(true); }

  // Held while the announcement to viewers is built and sent.
  std::mutex& notice_mutex() const { return notice_mutex_; }
  const std::optional<std::string>& notice_locked() const { return notice_; }

 private:
  UpdatesConfig config_;
  mutable std::mutex status_mutex_;
  UpdateStatus status_{StatusUnknown{}};
  mutable std::mutex notice_mutex_;
  std::optional<std::string> notice_;
  std::mutex running_mutex_;
  bool running_ = false;
  std::atomic<bool> by_package_{false};
};
using UpdatesPtr = std::shared_ptr<Updates>;

// Stores the status, then emits "update-status" (every call).
void set_status(const UpdatesPtr& u, UpdateStatus s);
UpdateStatus status(const UpdatesPtr& u);
void set_notice(const UpdatesPtr& u, std::optional<std::string> text);
// The one writer of the update log: an application-log record
// "aktualizacja: {message}" and the line "{secs} v{version} {message}"
// appended to dir/update.log in a single write (concurrent writers never
// interleave inside a line); the folder is made when missing. Never fails.
void append_update_log(const std::filesystem::path& dir, std::string_view version, int64_t unix_secs,
                       std::string_view message);
// One update-log entry of this run (its version, clock and folder).
void ulog(const UpdatesPtr& u, std::string_view message);
// The installation's failure path; returns `message`.
std::string fail(const UpdatesPtr& u, const std::string& version, const std::string& message);

// Interval between runs: VXR_UPDATE_EVERY (at least 10) or 900 s.
uint64_t update_every();
uint64_t update_every(std::optional<std::string_view> value);

// Runs until a check finds the installation updated by its package.
runtime::Task<void> run_loop(UpdatesPtr u);
// One guarded run; ends at once when a run is in progress.
runtime::Task<void> run_once(UpdatesPtr u);
// The update job. On success with a new version it has the program leave
// and restart, and never ends.
runtime::Task<std::expected<void, std::string>> check_and_install(UpdatesPtr u);
runtime::Task<void> watchdog(UpdatesPtr u, std::shared_ptr<std::atomic<bool>> install_done);

// The job's constants.
inline constexpr std::chrono::seconds kDefaultEvery{900};
inline constexpr uint64_t kCountdown = 30;
inline constexpr std::chrono::seconds kHandOverLimit{15};
inline constexpr std::chrono::seconds kInstallLimit{45};
inline constexpr std::chrono::seconds kWatchdogDelay{60};

}  // namespace vxr::app::updater
