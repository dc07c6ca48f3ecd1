// Test helper: headless Debian chromium as the viewer, driven by
// tests/viewer/driver.mjs (playwright-core) in a child process. The test
// relays signalling data between the page and the host by hand.
//
// Thread contract: any method from any thread; eval calls are serialised by
// the driver in arrival order.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace vxr::test {

// Moves the calling process into a fresh network namespace whose only
// interface is a running loopback. Call before any thread starts. The error
// text says why not (no privilege, for instance).
std::expected<void, std::string> enter_loopback_netns();

class BrowserViewer {
 public:
  // Starts the driver and waits until its page is loaded: viewer.html from its
  // file, or `served_page` (a file of tests/viewer) from the driver's loopback
  // HTTP server, beside the page crypto module.
  static std::expected<std::unique_ptr<BrowserViewer>, std::string> launch(
      std::chrono::milliseconds timeout = std::chrono::seconds(60), const std::string& served_page = {});
  ~BrowserViewer();
  BrowserViewer(const BrowserViewer&) = delete;
  BrowserViewer& operator=(const BrowserViewer&) = delete;

  // Evaluates a JavaScript expression in the page (a promise is awaited).
  std::expected<nlohmann::json, std::string> eval(const std::string& expr,
                                                  std::chrono::milliseconds timeout = std::chrono::seconds(15));
  // Reloads the page and waits until it has loaded; signalling data the old
  // page left unread is dropped.
  std::expected<void, std::string> reload(std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // Polls `expr` every 50 ms until it is true (a promise: until it resolves
  // to true); false on timeout.
  bool wait_for(const std::string& expr, std::chrono::milliseconds timeout);

  // Hands host signalling data to the page.
  void signal(const nlohmann::json& data);
  // The page's next signalling data, in order.
  std::optional<nlohmann::json> next_signal(std::chrono::milliseconds timeout);

 private:
  BrowserViewer() = default;
  void write_line(const std::string& line);
  std::expected<nlohmann::json, std::string> request(nlohmann::json msg, const std::string& what,
                                                     std::chrono::milliseconds timeout);
  void read_loop();

  int pid_ = -1;
  int to_child_ = -1;
  int from_child_ = -1;
  std::thread reader_;

  std::mutex mutex_;
  std::condition_variable cv_;
  bool ready_ = false;
  bool ended_ = false;
  long next_id_ = 1;
  std::map<long, nlohmann::json> replies_;
  std::deque<nlohmann::json> signals_;
  std::mutex write_mutex_;
};

}  // namespace vxr::test
