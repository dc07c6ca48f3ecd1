/*
 * Writes log records as text lines to a file and installs that file as the process-wide sink.
 * init_file_log makes the folder, reads the level from the environment, opens the sink and
 * installs it; records then reach FileSink::log, which formats the line, rotates the file if
 * needed and appends. One mutex covers the descriptor, so rotation and writing never interleave
 * between threads.
 */
#include "log/logfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <spdlog/details/log_msg.h>
#include <spdlog/sinks/sink.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <system_error>

namespace vxr::core::logfile {
namespace {

constexpr const char* kTarget = "vxr_core::logfile";
constexpr const char* kFileName = "vxr.log";
constexpr const char* kBackupName = "vxr.log.1";

// Critical shares the word of error, and levels without a case of their own come out as TRACE.
std::string_view spdlog_level_word(spdlog::level::level_enum l) {
  switch (l) {
    case spdlog::level::err:
    case spdlog::level::critical: return log::level_name(log::Level::Error);
    case spdlog::level::warn: return log::level_name(log::Level::Warn);
    case spdlog::level::info: return log::level_name(log::Level::Info);
    case spdlog::level::debug: return log::level_name(log::Level::Debug);
    default: return log::level_name(log::Level::Trace);
  }
}

// Appends to the file with a size check before every line; rotation moves the
// file to the backup name and the next line starts a new file. spdlog's
// rotating sink names backups differently and rotates after the write.
class FileSink final : public spdlog::sinks::sink {
 public:
  // A failed open is not reported here; `log` tries again at the next line.
  explicit FileSink(std::filesystem::path path)
      : path_(std::move(path)), backup_(path_.parent_path() / kBackupName) {
    std::lock_guard lock(mutex_);
    open_locked();
  }
  ~FileSink() override {
    if (fd_ >= 0) ::close(fd_);
  }

  void log(const spdlog::details::log_msg& msg) override {
    const std::string line = format_line(msg);  // outside the lock
    std::lock_guard lock(mutex_);
    if (fd_ >= 0) {
      // The size comes from the file itself, so lines from earlier runs count too. The test is
      // strict and precedes the write: a file of exactly 5242880 bytes still takes one more line.
      struct stat st {};
      if (::fstat(fd_, &st) == 0 && static_cast<uint64_t>(st.st_size) > kRotateAbove) {
        ::close(fd_);
        fd_ = -1;
        std::error_code ignored;
        // Replaces an older backup. If the move fails, the open below finds the same file again
        // and appending goes on.
        std::filesystem::rename(path_, backup_, ignored);
      }
    }
    // Reached without a descriptor after a rotation or an earlier failed open. Each line retries,
    // so logging resumes once the file can be opened.
    if (fd_ < 0 && !open_locked()) return;
    write_all(line);
  }

  // Lines are not buffered here, so there is nothing to push out; taking the lock waits for a line
  // being written.
  void flush() override { std::lock_guard lock(mutex_); }
  // Pattern and formatter are ignored because format_line fixes the line's layout.
  void set_pattern(const std::string&) override {}
  void set_formatter(std::unique_ptr<spdlog::formatter>) override {}

 private:
  // Call with mutex_ held and no open descriptor, since fd_ is overwritten.
  bool open_locked() {
    // 0600: the log holds peer names and addresses.
    fd_ = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    return fd_ >= 0;
  }

  void write_all(const std::string& line) {
    const char* p = line.data();
    size_t left = line.size();
    // write may take only part of the line, so the loop goes on from where it stopped; an
    // interrupted call is repeated.
    while (left > 0) {
      ssize_t n = ::write(fd_, p, left);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;  // the rest of the line is lost, silently
      p += n;
      left -= static_cast<size_t>(n);
    }
  }

  std::mutex mutex_;
  std::filesystem::path path_;
  std::filesystem::path backup_;
  int fd_ = -1;
};

}  // namespace

log::Level level_from_env(const char* value) {
  if (value == nullptr) return log::Level::Info;
  std::string_view v(value);
  // Only the text after the last "=" counts: "a=info,b=trace" gives trace, and "a=" leaves an
  // empty word, which ends as info.
  if (auto eq = v.rfind('='); eq != std::string_view::npos) v = v.substr(eq + 1);
  std::string word(v);
  // The lambda takes unsigned char because tolower is undefined for negative values other than
  // EOF.
  std::transform(word.begin(), word.end(), word.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (word == "off") return log::Level::Off;
  if (word == "error") return log::Level::Error;
  if (word == "warn") return log::Level::Warn;
  if (word == "info") return log::Level::Info;
  if (word == "debug") return log::Level::Debug;
  if (word == "trace") return log::Level::Trace;
  return log::Level::Info;
}

std::filesystem::path default_log_dir() {
  const char* state = std::getenv("XDG_STATE_HOME");
  // A relative value is ignored and the HOME path is tried next.
  if (state != nullptr && state[0] == '/') return std::filesystem::path(state) / "Vexlin Remote";
  std::filesystem::path rel = std::filesystem::path(".local") / "state" / "Vexlin Remote";
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] != '\0') return std::filesystem::path(home) / rel;
  return rel;
}

std::string format_line(const spdlog::details::log_msg& msg) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(msg.time.time_since_epoch()).count();
  // A time before 1970 would give a negative remainder and spoil the three-digit field. For a
  // normal time, 1700000000007 ms prints as 1700000000.007.
  if (ms < 0) ms = 0;
  return fmt::format("{}.{:03} {:<5} {}: {}\n", ms / 1000, ms % 1000, spdlog_level_word(msg.level),
                     std::string_view(msg.logger_name.data(), msg.logger_name.size()),
                     std::string_view(msg.payload.data(), msg.payload.size()));
}

std::shared_ptr<spdlog::sinks::sink> make_file_sink(std::filesystem::path path) {
  return std::make_shared<FileSink>(std::move(path));
}

std::expected<std::filesystem::path, std::string> init_file_log(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  // A folder that already exists is no error.
  if (ec) return std::unexpected(ec.message());
  const auto path = dir / kFileName;
  const auto level = level_from_env(std::getenv("VXR_LOG"));
  // The sink is built before install decides, so the file is opened even when another logger is
  // already in place; the unused sink then closes it.
  if (!log::install(make_file_sink(path), level)) {
    return std::unexpected("logger juz zainstalowany");
  }
  // Goes through the sink just installed, so it appears only when the chosen level lets info
  // through.
  log::info(kTarget, "vxr-core 0.1.0 start (linux x86_64)");
  return path;
}

}  // namespace vxr::core::logfile
