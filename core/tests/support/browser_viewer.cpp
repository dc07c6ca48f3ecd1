/*
 * Runs a browser driver as a child process and talks to it in JSON lines over two pipes, the
 * child's stdin and stdout. A reader thread sorts incoming lines into the ready flag, a queue of
 * signals or a map of replies by id, all under mutex_, and wakes waiters through cv_. A request
 * writes one line, then sleeps until its id turns up, the output ends or time runs out. The end of
 * output sets ended_, so waiters need not sit out their timeouts once the child is gone.
 */
#include "browser_viewer.h"

#include "xvfb.h"

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace vxr::test {

std::expected<void, std::string> enter_loopback_netns() {
  // unshare moves only the calling thread; threads and children created later inherit the
  // namespace from it.
  if (unshare(CLONE_NEWNET) != 0) return std::unexpected(std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno));
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return std::unexpected(std::string("socket: ") + std::strerror(errno));
  ifreq req{};
  std::strncpy(req.ifr_name, "lo", IFNAMSIZ - 1);
  // Reads the current flags first, so that setting the two new ones keeps the rest.
  bool ok = ioctl(fd, SIOCGIFFLAGS, &req) == 0;
  req.ifr_flags |= IFF_UP | IFF_RUNNING;
  ok = ok && ioctl(fd, SIOCSIFFLAGS, &req) == 0;
  // close may overwrite errno, so it is kept for the error text.
  int saved = errno;
  close(fd);
  if (!ok) return std::unexpected(std::string("lo up: ") + std::strerror(saved));
  in_private_netns() = true;
  return {};
}

std::expected<std::unique_ptr<BrowserViewer>, std::string> BrowserViewer::launch(std::chrono::milliseconds timeout,
                                                                                 const std::string& served_page) {
  std::string driver = std::string(VXR_SOURCE_DIR) + "/tests/viewer/driver.mjs";
  int in[2], out[2];
  // With O_CLOEXEC the child keeps only the copies made by dup2 below. A leaked copy of in[1]
  // would keep its stdin from ever reaching end of file.
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return std::unexpected("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  // An empty served_page puts the terminating null one slot early, so the driver gets no argument.
  const char* argv[] = {"/usr/bin/env", "node", driver.c_str(), served_page.empty() ? nullptr : served_page.c_str(),
                        nullptr};
  pid_t pid = -1;
  int rc = posix_spawn(&pid, "/usr/bin/env", &actions, nullptr, const_cast<char**>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent must drop the child's ends: while it held out[1], the reader would see no end of
  // file after the child exits.
  close(in[0]);
  close(out[1]);
  // posix_spawn returns the error number itself. A missing node is not caught here, since env does
  // start; it shows up as early end of output.
  if (rc != 0) {
    close(in[1]);
    close(out[0]);
    return std::unexpected(std::string("posix_spawn node: ") + std::strerror(rc));
  }
  std::unique_ptr<BrowserViewer> v(new BrowserViewer());
  v->pid_ = pid;
  v->to_child_ = in[1];
  v->from_child_ = out[0];
  v->reader_ = std::thread([p = v.get()] { p->read_loop(); });
  // Declared after v, so on the failure return the lock is released before the destructor joins
  // the reader, which needs mutex_ to finish.
  std::unique_lock lock(v->mutex_);
  if (!v->cv_.wait_for(lock, timeout, [&] { return v->ready_ || v->ended_; }) || !v->ready_)
    return std::unexpected("the browser driver did not start (see its stderr)");
  return v;
}

BrowserViewer::~BrowserViewer() {
  write_line(R"({"quit":true})");
  close(to_child_);
  int status = 0;
  // Up to 100 polls of 50 ms give the driver about 5 s to quit. If the loop reaps it, the next
  // waitpid returns -1 rather than 0 and the kill is skipped.
  for (int i = 0; i < 100 && waitpid(pid_, &status, WNOHANG) == 0; ++i) usleep(50'000);
  if (waitpid(pid_, &status, WNOHANG) == 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, &status, 0);
  }
  // The reader leaves its loop at end of file, so the join follows the child's exit, and the
  // descriptor it reads from is closed last.
  if (reader_.joinable()) reader_.join();
  close(from_child_);
}

// Holds write_mutex_ for the whole line, so lines from several threads never mix even when a write
// is partial.
void BrowserViewer::write_line(const std::string& line) {
  std::lock_guard lock(write_mutex_);
  std::string data = line + "\n";
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(to_child_, data.data() + done, data.size() - done);
    if (n <= 0) return;
    done += size_t(n);
  }
}

void BrowserViewer::read_loop() {
  std::string buffer;
  char chunk[65536];
  for (;;) {
    ssize_t n = ::read(from_child_, chunk, sizeof chunk);
    if (n <= 0) break;
    buffer.append(chunk, size_t(n));
    size_t nl;
    // A read may end mid-line or hold several lines; the unfinished tail stays in buffer for the
    // next read.
    while ((nl = buffer.find('\n')) != std::string::npos) {
      std::string line = buffer.substr(0, nl);
      buffer.erase(0, nl + 1);
      auto msg = nlohmann::json::parse(line, nullptr, false);
      if (msg.is_discarded() || !msg.is_object()) continue;
      std::lock_guard lock(mutex_);
      if (msg.contains("ready")) ready_ = true;
      else if (msg.contains("signal")) signals_.push_back(msg["signal"]);
      else if (msg.contains("id")) replies_[msg["id"].get<long>()] = msg;
      cv_.notify_all();
    }
  }
  std::lock_guard lock(mutex_);
  ended_ = true;
  cv_.notify_all();
}

std::expected<nlohmann::json, std::string> BrowserViewer::request(nlohmann::json msg, const std::string& what,
                                                                  std::chrono::milliseconds timeout) {
  long id;
  {
    // mutex_ is released before the write, so the reader can go on draining the child's output
    // while a full pipe blocks this thread.
    std::lock_guard lock(mutex_);
    id = next_id_++;
  }
  msg["id"] = id;
  write_line(msg.dump());
  std::unique_lock lock(mutex_);
  // A reply that arrived before the output ended still counts. Ids are not reused, so a late reply
  // to a timed-out request cannot answer another one.
  if (!cv_.wait_for(lock, timeout, [&] { return replies_.count(id) || ended_; }) || !replies_.count(id))
    return std::unexpected("no reply to: " + what);
  auto reply = std::move(replies_[id]);
  replies_.erase(id);
  if (reply.contains("error")) return std::unexpected(reply["error"].get<std::string>());
  return reply["result"];
}

std::expected<nlohmann::json, std::string> BrowserViewer::eval(const std::string& expr,
                                                               std::chrono::milliseconds timeout) {
  return request({{"eval", expr}}, expr, timeout);
}

std::expected<void, std::string> BrowserViewer::reload(std::chrono::milliseconds timeout) {
  auto r = request({{"reload", true}}, "reload", timeout);
  if (!r) return std::unexpected(r.error());
  // Lines are read in order, so whatever the old page sent before the reply is already queued by
  // now.
  std::lock_guard lock(mutex_);
  signals_.clear();
  return {};
}

bool BrowserViewer::wait_for(const std::string& expr, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // A failed eval counts as not yet true. The deadline is checked between evals, each of which has
  // its own default timeout.
  while (std::chrono::steady_clock::now() < deadline) {
    // awaited: a promise itself is always truthy
    auto r = eval("!!(await (" + expr + "))");
    if (r && r->is_boolean() && r->get<bool>()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

void BrowserViewer::signal(const nlohmann::json& data) { write_line(nlohmann::json{{"signal", data}}.dump()); }

std::optional<nlohmann::json> BrowserViewer::next_signal(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // Signals queued before the output ended are still handed out.
  if (!cv_.wait_for(lock, timeout, [&] { return !signals_.empty() || ended_; }) || signals_.empty())
    return std::nullopt;
  auto s = std::move(signals_.front());
  signals_.pop_front();
  return s;
}

}  // namespace vxr::test
