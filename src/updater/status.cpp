/*
 * Keeps the updater's shared state, turns it into the JSON the shell receives, and writes the
 * update log. Status, notice and the running flag each have their own mutex, held only for the
 * copy or the change. A status change goes through `set_status`, which stores and then announces
 * it; a failed run goes through `fail`, which logs, announces and starts the core host again.
 */
#include "identity/identity.h"
#include "log/log.h"
#include "updater/updater.h"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

namespace vxr::app::updater {
namespace log = core::log;

nlohmann::ordered_json to_json(const UpdateStatus& status) {
  nlohmann::ordered_json j;
  std::visit(
      [&](const auto& s) {
        using S = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<S, StatusUnknown>) {
          j["state"] = "unknown";
        } else if constexpr (std::is_same_v<S, StatusChecking>) {
          j["state"] = "checking";
        } else if constexpr (std::is_same_v<S, StatusUpToDate>) {
          j["state"] = "up_to_date";
          j["at"] = s.at;
        } else if constexpr (std::is_same_v<S, StatusUpdating>) {
          j["state"] = "updating";
          j["version"] = s.version;
        } else if constexpr (std::is_same_v<S, StatusCheckFailed>) {
          j["state"] = "check_failed";
        } else {
          // Takes whatever alternative is left, so a new status type needs its own branch above or
          // it would be reported as "by_package".
          j["state"] = "by_package";
        }
      },
      status);
  return j;
}

namespace {
// The fields common to the run states; the callers add their own, such as `s` or `progress`.
nlohmann::ordered_json phase(std::string_view name, const std::string& version) {
  nlohmann::ordered_json j;
  j["phase"] = name;
  j["version"] = version;
  return j;
}
}  // namespace

nlohmann::ordered_json countdown_state(const std::string& version, uint64_t s) {
  auto j = phase("countdown", version);
  j["s"] = s;
  return j;
}
nlohmann::ordered_json downloading_state(const std::string& version, double progress) {
  auto j = phase("downloading", version);
  j["progress"] = progress;
  return j;
}
nlohmann::ordered_json installing_state(const std::string& version) { return phase("installing", version); }
nlohmann::ordered_json failed_state(const std::string& version) { return phase("failed", version); }

// Returns a copy made under the lock, so the caller's value cannot change under it.
UpdateStatus Updates::status() const {
  std::lock_guard lock(status_mutex_);
  return status_;
}
void Updates::store_status(UpdateStatus s) {
  std::lock_guard lock(status_mutex_);
  status_ = std::move(s);
}
std::optional<std::string> Updates::notice() const {
  std::lock_guard lock(notice_mutex_);
  return notice_;
}
void Updates::set_notice(std::optional<std::string> text) {
  std::lock_guard lock(notice_mutex_);
  notice_ = std::move(text);
}
// Test and set happen under one lock, so of two callers at once only one gets true. That one must
// call `end_run`, or later runs are refused.
bool Updates::try_begin_run() {
  std::lock_guard lock(running_mutex_);
  if (running_) return false;
  running_ = true;
  return true;
}
void Updates::end_run() {
  std::lock_guard lock(running_mutex_);
  running_ = false;
}

void set_status(const UpdatesPtr& u, UpdateStatus s) {
  // Built first, because the next line moves `s` away. Storing comes before the event, so a
  // listener that asks for the status at once gets the new one, and the lock is free again by
  // then.
  auto payload = to_json(s);
  u->store_status(std::move(s));
  u->config().shell->emit("update-status", payload);
}

UpdateStatus status(const UpdatesPtr& u) { return u->status(); }

void set_notice(const UpdatesPtr& u, std::optional<std::string> text) { u->set_notice(std::move(text)); }

void append_update_log(const std::filesystem::path& dir, std::string_view version, int64_t unix_secs,
                       std::string_view message) {
  if (log::enabled(log::Level::Info, "app")) log::write(log::Level::Info, "app", fmt::format("aktualizacja: {}", message));
  std::error_code ec;
  // An error is not looked at here: without the folder the open below fails and the entry is left
  // out of the file.
  std::filesystem::create_directories(dir, ec);
  const auto file = dir / "update.log";
  int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return;
  // A clock before 1970 is written as 0. Time 1700000000, version 1.2.3 and message "ok" give
  // "1700000000 v1.2.3 ok".
  const std::string line = fmt::format("{} v{} {}\n", unix_secs < 0 ? 0 : unix_secs, version, message);
  // One write per entry, so concurrent appends never interleave inside a line.
  (void)!::write(fd, line.data(), line.size());
  ::close(fd);
}

void ulog(const UpdatesPtr& u, std::string_view message) {
  const auto& cfg = u->config();
  std::filesystem::path dir = cfg.log_dir;
  if (dir.empty()) dir = identity::path(cfg.shell->data_dir()).parent_path() / "logs";
  append_update_log(dir, cfg.version, cfg.clock->unix_secs(), message);
}

// The event carries only the version; the reason goes to the log and back to the caller, who can
// pass it on. The run is not ended here, so `end_run` remains the caller's task.
std::string fail(const UpdatesPtr& u, const std::string& version, const std::string& message) {
  ulog(u, message);
  u->config().shell->emit("update-state", failed_state(version));
  set_status(u, StatusCheckFailed{});
  u->config().shell->start_core_host();
  return message;
}

}  // namespace vxr::app::updater
