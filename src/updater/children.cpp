#include "updater/children.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

namespace vxr::app::updater {
namespace {

// The parent's ID in /proc/<pid>/stat: the fourth field, counted after the
// command name, which may hold spaces and parentheses itself.
std::optional<pid_t> parent_of(const std::filesystem::path& stat_file) {
  std::ifstream in(stat_file);
  std::string stat;
  if (!std::getline(in, stat)) return std::nullopt;
  const size_t close = stat.rfind(')');
  if (close == std::string::npos || close + 4 >= stat.size()) return std::nullopt;
  const size_t at = stat.find(' ', close + 3);  // after ") S "
  if (at == std::string::npos) return std::nullopt;
  pid_t ppid = 0;
  const char* begin = stat.data() + at + 1;
  auto [end, ec] = std::from_chars(begin, stat.data() + stat.size(), ppid);
  if (ec != std::errc() || end == begin) return std::nullopt;
  return ppid;
}

bool reaped(pid_t pid) {
  for (;;) {
    const pid_t r = ::waitpid(pid, nullptr, WNOHANG);
    if (r < 0 && errno == EINTR) continue;
    // Gone already (ECHILD) counts as reaped: nothing is left of it.
    return r == pid || r < 0;
  }
}

}  // namespace

std::vector<pid_t> child_processes() {
  std::vector<pid_t> out;
  const pid_t self = ::getpid();
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    pid_t pid = 0;
    auto [p, err] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (err != std::errc() || p != name.data() + name.size()) continue;
    if (parent_of(it->path() / "stat") == self) out.push_back(pid);
  }
  return out;
}

size_t end_children(std::chrono::milliseconds grace) {
  std::vector<pid_t> left = child_processes();
  const size_t all = left.size();
  for (pid_t pid : left) ::kill(pid, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + grace;
  for (;;) {
    std::erase_if(left, reaped);
    if (left.empty() || std::chrono::steady_clock::now() >= deadline) break;
    // The program is leaving; nothing waits on this thread but the exec.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  for (pid_t pid : left) {
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  return all;
}

}  // namespace vxr::app::updater
