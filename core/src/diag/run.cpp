// External commands with a time limit.
#include "diag/diag.h"
#include "diag/readers.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <thread>

extern char** environ;

namespace vxr::core::diag {
namespace {

constexpr std::chrono::milliseconds kPollEvery{50};

// The output the reader thread collects; shared so that an abandoned reader
// can finish on its own after a time-out.
struct Output {
  std::string bytes;
};

// Runs on its own thread and owns `fd`, which it closes at end of file or on an error. Reading has
// to go on while the program runs: a full pipe would block the program, and it would never exit.
void read_all(int fd, std::shared_ptr<Output> out) {
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out->bytes.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
}

struct SpawnActions {
  posix_spawn_file_actions_t actions;
  SpawnActions() { posix_spawn_file_actions_init(&actions); }
  ~SpawnActions() { posix_spawn_file_actions_destroy(&actions); }
};

std::optional<pid_t> spawn(const std::string& program, const std::vector<std::string>& args,
                           int out_write, int out_read) {
  SpawnActions sa;
  posix_spawn_file_actions_addopen(&sa.actions, 0, "/dev/null", O_RDONLY, 0);
  // The child performs these actions in the order they were added, so the pipe becomes standard
  // output before its original descriptors are closed.
  posix_spawn_file_actions_adddup2(&sa.actions, out_write, 1);
  posix_spawn_file_actions_addopen(&sa.actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclose(&sa.actions, out_write);
  posix_spawn_file_actions_addclose(&sa.actions, out_read);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  // The pointers borrow the strings of `program` and `args`, which outlive the call.
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  // posix_spawn, not posix_spawnp: the program is never looked up on PATH.
  if (posix_spawn(&pid, program.c_str(), &sa.actions, nullptr, argv.data(), environ) != 0) {
    return std::nullopt;
  }
  return pid;
}

}  // namespace

std::optional<CommandResult> run_command(const std::string& program,
                                         const std::vector<std::string>& args,
                                         std::chrono::nanoseconds limit,
                                         const runtime::Clock& clock) {
  if (program.empty() || program.front() != '/') return std::nullopt;
  int fds[2];
  // Close-on-exec keeps commands started at the same moment on other threads from inheriting the
  // write end, which would delay end of file here until they exit too.
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  // The parent's copy of the write end is closed straight after the start, whether or not it
  // worked. Were it left open, the reader would never see end of file and the join below would
  // hang.
  auto pid = spawn(program, args, fds[1], fds[0]);
  ::close(fds[1]);
  if (!pid) {
    ::close(fds[0]);
    return std::nullopt;
  }

  auto output = std::make_shared<Output>();
  std::thread reader(read_all, fds[0], output);
  const auto start = clock.now();
  for (;;) {
    int status = 0;
    // WNOHANG returns 0 at once while the child runs, which leads on to the limit check and the
    // next pause.
    pid_t done = ::waitpid(*pid, &status, WNOHANG);
    if (done == *pid) {
      // The reader ends at end of file, so after the join the bytes are complete and no other
      // thread touches them when they are moved out.
      reader.join();
      if (!WIFEXITED(status)) return std::nullopt;
      CommandResult result{WEXITSTATUS(status), std::move(output->bytes)};
      if (!detail::valid_utf8(result.out)) result.out.clear();
      return result;
    }
    // After SIGKILL the blocking waitpid reaps the child, so that no zombie stays behind.
    if (done < 0 || clock.now() - start >= limit) {
      ::kill(*pid, SIGKILL);
      ::waitpid(*pid, &status, 0);
      // A child of the program may still hold the pipe open; the reader ends
      // whenever that closes.
      reader.detach();
      return std::nullopt;
    }
    std::this_thread::sleep_for(clock.real_delay(kPollEvery));
  }
}

std::optional<std::string> run(const std::string& program, const std::vector<std::string>& args) {
  auto r = run_command(program, args);
  // A non-zero status discards the output. Callers for whom such a status can still come with a
  // report, as with smartctl, need run_command and its exit status.
  if (!r || r->exit_status != 0) return std::nullopt;
  return std::move(r->out);
}

}  // namespace vxr::core::diag
