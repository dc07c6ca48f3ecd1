// A private X server for one test program (or benchmark): Xvfb on a free
// display number it picks itself (-displayfd), stopped with the object; and
// helper processes run against it (a window manager). Header-only so the
// benchmarks can use it without the test main.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace vxr::test {

// A child process, ended (SIGTERM, then waited for) with the object.
class Child {
 public:
  Child() = default;
  explicit Child(pid_t pid) : pid_(pid) {}
  Child(Child&& o) noexcept : pid_(o.pid_) { o.pid_ = -1; }
  Child& operator=(Child&& o) noexcept {
    std::swap(pid_, o.pid_);
    return *this;
  }
  ~Child() { stop(); }
  void stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
  }
  pid_t pid() const { return pid_; }

  // Runs `argv` with DISPLAY set to `display`, output to /dev/null.
  static Child spawn(const std::vector<std::string>& argv, const std::string& display,
                     int keep_fd = -1) {
    const pid_t pid = fork();
    if (pid == 0) {
      setenv("DISPLAY", display.c_str(), 1);
      const int null = open("/dev/null", O_RDWR);
      dup2(null, 0);
      dup2(null, 1);
      dup2(null, 2);
      for (int fd = 3; fd < 1024; ++fd) {
        if (fd != keep_fd) close(fd);
      }
      std::vector<char*> args;
      for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      execvp(args[0], args.data());
      _exit(127);
    }
    return Child(pid);
  }

 private:
  pid_t pid_ = -1;
};

// Whether this process has entered a network namespace of its own (the
// tests that give their WebRTC a private loopback set it when they do).
inline bool& in_private_netns() {
  static bool entered = false;
  return entered;
}

class Xvfb {
 public:
  // `geometry` like "1920x1080x24". Empty display() when Xvfb did not start.
  explicit Xvfb(const std::string& geometry = "1920x1080x24") {
    int fds[2];
    if (pipe(fds) != 0) return;
    std::vector<std::string> argv{"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", geometry,
                                  "-nolisten", "tcp", "-noreset", "-br", "+extension", "RANDR",
                                  "+extension", "DAMAGE", "+extension", "XFIXES", "+extension",
                                  "MIT-SCREEN-SAVER"};
    // A server picking its number sees only the abstract sockets of its own
    // network namespace, so in a private one it takes a number a server
    // outside already has, and ending it unlinks that server's socket file
    // in the shared /tmp/.X11-unix, the only way in for clients in yet
    // another namespace (the instances of the two-computer rig). Its own
    // clients, here, connect through the abstract socket.
    if (in_private_netns()) {
      argv.emplace_back("-nolisten");
      argv.emplace_back("unix");
    }
    server_ = Child::spawn(argv, "", fds[1]);
    close(fds[1]);
    std::string number;
    pollfd p{fds[0], POLLIN, 0};
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < until) {
      if (poll(&p, 1, 200) <= 0) continue;
      char c = 0;
      if (read(fds[0], &c, 1) != 1) break;
      if (c == '\n') break;
      number += c;
    }
    close(fds[0]);
    if (!number.empty()) display_ = ":" + number;
  }
  const std::string& display() const { return display_; }
  void stop() { server_.stop(); }

 private:
  Child server_;
  std::string display_;
};

// The start of a Qt test program on `xvfb`: DISPLAY names it and Qt takes
// its xcb platform there (whatever the caller's environment says). False,
// said on standard error, when the server did not start.
inline bool use_for_qt(const Xvfb& xvfb) {
  if (xvfb.display().empty()) {
    std::fprintf(stderr, "Xvfb did not start\n");
    return false;
  }
  setenv("DISPLAY", xvfb.display().c_str(), 1);
  setenv("QT_QPA_PLATFORM", "xcb", 1);
  return true;
}

}  // namespace vxr::test
