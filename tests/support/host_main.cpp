// vxr-test-host: the core host (controller, sessions on the GStreamer stack,
// the X11 platform) as a program, for suites that drive a viewer from outside
// C++ (the application's viewer window) against a real host.
//
//   vxr-test-host --signal URL --display :N --data DIR [--name NAME] [--password PW]
//
// With --password the host takes viewers that prove PW through the password
// exchange without asking (unattended access), as a host with that password
// set in its settings does.
//
// One JSON object a line on standard output:
//   {"event":"ready","pub":KEY}                      the identity key of DIR
//   {"event":"registered","id":ID}
//   {"event":"incoming","session":S,"from_id":ID,"from_name":N}
//   {"event":"started","session":S,"access":A}
//   {"event":"ended","session":S,"reason":R}
//   {"event":"transfer","session":S,"id":N,"direction":D,"kind":K,"files":[[name,size]],
//    "done":N,"total":N,"state":X}
//   {"event":"chat","session":S,"text":T}
//   {"event":"clipboard","text":T} / {"event":"clipboard","files":[paths]}  what a session put there
//   {"event":"files_look","n":N}   the Nth read of the file list since a session put one (up to 5)
// and one command a line on standard input:
//   {"cmd":"accept","session":S,"perm":{"input":true,...}}   switches left out are off
//   {"cmd":"reject","session":S}   {"cmd":"end","session":S}
//   {"cmd":"answer_file","session":S,"transfer":N,"allow":true}
//   {"cmd":"copy_files","paths":[...]}   {"cmd":"copy_text","text":T}   the local user copies
// The host's clipboard is this program's: a copy command sets it, a session's
// write is reported. Files from viewers land below DIR/received. Standard
// input closing (or SIGTERM) shuts the host down.
#include "host/host.h"
#include "identity.h"
#include "log/logfile.h"
#include "platform/x11/platform_x11.h"
#include "runtime/pool.h"
#include "runtime/process_info.h"
#include "session/engine.h"
#include "webrtc/webrtc.h"

#include <boost/asio/executor_work_guard.hpp>
#include <glib.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace core = vxr::core;
namespace host = vxr::core::host;
namespace rt = vxr::core::runtime;
using nlohmann::json;
using namespace std::chrono_literals;

std::mutex g_out;
std::atomic<bool> g_stop{false};

void on_signal(int) { g_stop = true; }

void emit(const json& line) {
  std::lock_guard lock(g_out);
  std::cout << line.dump() << std::endl;
}

[[noreturn]] void usage() {
  std::cerr << "usage: vxr-test-host --signal URL --display :N --data DIR [--name NAME] [--password PW]\n";
  std::exit(2);
}

// The host's clipboard: one kind of content at a time, as the real one.
class LineClipboard : public core::platform::Clipboard {
 public:
  std::optional<std::string> clipboard_text() override {
    std::lock_guard lock(mutex_);
    return text_;
  }
  std::optional<core::platform::ClipImage> clipboard_image() override { return std::nullopt; }
  // Reads after a session's put are told, so that a suite knows the host's
  // watcher went over the put list (the put's own read-back and a watcher
  // pass begun before the put are among the first ones).
  std::optional<std::vector<std::string>> clipboard_files() override {
    std::optional<std::vector<std::string>> files;
    int look = 0;
    {
      std::lock_guard lock(mutex_);
      files = files_;
      if (looks_since_put_ < kLooksTold) look = ++looks_since_put_;
    }
    if (look > 0) emit({{"event", "files_look"}, {"n", look}});
    return files;
  }
  std::expected<void, std::string> set_clipboard_text(const std::string& text) override {
    copy_text(text);
    emit({{"event", "clipboard"}, {"text", text}});
    return {};
  }
  std::expected<void, std::string> set_clipboard_image(uint64_t width, uint64_t height,
                                                       std::vector<uint8_t>) override {
    {
      std::lock_guard lock(mutex_);
      text_.reset();
      files_.reset();
    }
    emit({{"event", "clipboard"}, {"image", {width, height}}});
    return {};
  }
  std::expected<void, std::string> set_clipboard_files(const std::vector<std::string>& paths) override {
    copy_files(paths);
    {
      std::lock_guard lock(mutex_);
      looks_since_put_ = 0;
    }
    emit({{"event", "clipboard"}, {"files", paths}});
    return {};
  }

  void copy_text(std::string text) {
    std::lock_guard lock(mutex_);
    text_ = std::move(text);
    files_.reset();
  }
  void copy_files(std::vector<std::string> paths) {
    std::lock_guard lock(mutex_);
    files_ = std::move(paths);
    text_.reset();
  }

 private:
  static constexpr int kLooksTold = 5;
  std::mutex mutex_;
  int looks_since_put_ = kLooksTold;
  std::optional<std::string> text_;
  std::optional<std::vector<std::string>> files_;
};

// ICE on 127.0.0.1 only where loopback is the one interface that is up (a
// private network namespace), as the application does; else everywhere.
std::vector<std::string> local_addresses() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return {};
  bool other = false;
  for (const ifaddrs* i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr || (i->ifa_addr->sa_family != AF_INET && i->ifa_addr->sa_family != AF_INET6)) continue;
    if ((i->ifa_flags & IFF_UP) && !(i->ifa_flags & IFF_LOOPBACK)) other = true;
  }
  ::freeifaddrs(list);
  return other ? std::vector<std::string>{} : std::vector<std::string>{"127.0.0.1"};
}

core::proto::Perm perm_of(const json& j) {
  core::proto::Perm p;
  p.input = j.value("input", false);
  p.clipboard = j.value("clipboard", false);
  p.files = j.value("files", false);
  p.files_from_host = j.value("files_from_host", false);
  p.audio = j.value("audio", false);
  p.restart = j.value("restart", false);
  p.diag = j.value("diag", false);
  p.recording = j.value("recording", false);
  return p;
}

void report(const host::HostEvent& event) {
  namespace e = host::event;
  std::visit(
      [](const auto& ev) {
        using T = std::decay_t<decltype(ev)>;
        if constexpr (std::is_same_v<T, e::Registered>) {
          emit({{"event", "registered"}, {"id", ev.id}});
        } else if constexpr (std::is_same_v<T, e::IncomingRequest>) {
          emit({{"event", "incoming"}, {"session", ev.session}, {"from_id", ev.from_id}, {"from_name", ev.from_name}});
        } else if constexpr (std::is_same_v<T, e::SessionStarted>) {
          emit({{"event", "started"}, {"session", ev.session}, {"access", ev.access}});
        } else if constexpr (std::is_same_v<T, e::SessionEnded>) {
          emit({{"event", "ended"}, {"session", ev.session}, {"reason", ev.reason}});
        } else if constexpr (std::is_same_v<T, e::Transfer>) {
          json files = json::array();
          for (const auto& [name, size] : ev.files) files.push_back({name, size});
          emit({{"event", "transfer"}, {"session", ev.session}, {"id", ev.id}, {"direction", ev.direction},
                {"kind", ev.kind}, {"files", files}, {"done", ev.done}, {"total", ev.total}, {"state", ev.state}});
        } else if constexpr (std::is_same_v<T, e::Chat>) {
          emit({{"event", "chat"}, {"session", ev.session}, {"text", ev.text}});
        }
      },
      event);
}

void command(const std::string& line, const host::HostHandle& handle, LineClipboard& clipboard) {
  const json c = json::parse(line, nullptr, false);
  if (!c.is_object()) {
    std::cerr << "vxr-test-host: not a command: " << line << "\n";
    return;
  }
  const std::string name = c.value("cmd", "");
  const std::string session = c.value("session", "");
  if (name == "accept") {
    handle.accept(session, perm_of(c.value("perm", json::object())));
  } else if (name == "reject") {
    handle.reject(session);
  } else if (name == "end") {
    handle.end(session);
  } else if (name == "answer_file") {
    handle.answer_file_request(session, c.value("transfer", 0u), c.value("allow", false));
  } else if (name == "copy_files") {
    clipboard.copy_files(c.value("paths", std::vector<std::string>{}));
  } else if (name == "copy_text") {
    clipboard.copy_text(c.value("text", ""));
  } else {
    std::cerr << "vxr-test-host: unknown command " << name << "\n";
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string signal_url, display, data, name = "Test host";
  std::optional<std::string> password;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) usage();
      return argv[++i];
    };
    if (arg == "--signal") {
      signal_url = value();
    } else if (arg == "--display") {
      display = value();
    } else if (arg == "--data") {
      data = value();
    } else if (arg == "--name") {
      name = value();
    } else if (arg == "--password") {
      password = value();
    } else {
      usage();
    }
  }
  if (signal_url.empty() || display.empty() || data.empty()) usage();
  std::signal(SIGINT, on_signal);
  std::signal(SIGTERM, on_signal);

  (void)core::logfile::init_file_log(std::filesystem::path(data) / "logs");
  core::set_data_dir(data);
  auto identity = vxr::crypto::identity::HostIdentity::load_or_create(data);
  if (!identity) {
    std::cerr << "vxr-test-host: identity: " << identity.error() << "\n";
    return 1;
  }
  auto stack = core::webrtc::Stack::create();
  if (!stack) {
    std::cerr << "vxr-test-host: WebRTC: " << stack.error().text << "\n";
    return 1;
  }

  // The WebRTC stack hands some work to GLib's default main context (the
  // lookups of viewers' ".local" candidates among it), which the
  // application's Qt event loop runs; here a thread of its own runs it, else
  // each session would leave its lookups pending for good.
  GMainLoop* glib_loop = g_main_loop_new(nullptr, FALSE);
  std::thread glib_thread([glib_loop] { g_main_loop_run(glib_loop); });

  core::asio::io_context io;
  auto work = core::asio::make_work_guard(io);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&io] { io.run(); });
  auto pool = std::make_shared<rt::BlockingPool>(2);

  auto engine = std::make_shared<core::session::Engine>();
  engine->stack = *stack;
  engine->executor = io.get_executor();
  engine->pool = pool;
  engine->local_addresses = local_addresses();
  engine->receive_base = std::filesystem::path(data) / "received";

  auto clipboard = std::make_shared<LineClipboard>();
  host::HostHooks hooks;
  hooks.make_platform = [display, clipboard]() -> core::platform::PlatformPtr {
    auto made = core::platform_x11::create(display, {clipboard});
    if (!made) std::cerr << "vxr-test-host: X11: " << made.error() << "\n";
    return made ? *made : nullptr;
  };
  hooks.spawn_session = core::session::spawner(engine);

  std::random_device rd;
  std::string key;
  for (int i = 0; i < 64; ++i) key += "0123456789abcdef"[rd() % 16];
  host::HostConfig config;
  config.signal_url = signal_url;
  config.device_key = key;
  config.name = name;
  config.unattended_password = password;
  auto [tx, rx] = rt::make_queue<host::HostEvent>();
  auto handle = host::start_host(io.get_executor(), std::move(config), std::move(tx), std::move(hooks));
  emit({{"event", "ready"}, {"pub", identity->public_key_text()}});

  // Standard input closing is how a parent process that dies takes us along.
  std::thread input([handle, clipboard] {
    std::string line;
    while (!g_stop && std::getline(std::cin, line)) {
      if (!line.empty()) command(line, handle, *clipboard);
    }
    g_stop = true;
  });
  input.detach();

  while (!g_stop) {
    while (auto e = rx.try_recv()) report(*e);
    std::this_thread::sleep_for(20ms);
  }
  handle.send(host::cmd::Shutdown{});
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!rx.finished() && std::chrono::steady_clock::now() < deadline) {
    while (auto e = rx.try_recv()) report(*e);
    std::this_thread::sleep_for(20ms);
  }
  work.reset();
  io.stop();
  for (auto& t : threads) t.join();
  pool->join();
  g_main_loop_quit(glib_loop);
  glib_thread.join();
  g_main_loop_unref(glib_loop);
  std::fflush(stdout);
  // The input thread may still sit in a read of standard input.
  std::_Exit(0);
}
