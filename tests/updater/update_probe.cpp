// A stand-in for the installed program in the restart test: the update job
// with the real Linux updater and a shell that does nothing but leave as the
// application does (the runtime stopped first, then the new program
// started from the main thread), built twice from this file with two
// versions. The old one runs one job; whatever starts writes
// "start <version> pid <pid>" to <VXR_DATA_DIR>/probe.log, the new one also
// how many children it found ("children <n>").
#include "updater/children.h"
#include "updater/release.h"
#include "updater/updater.h"

#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <fcntl.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <mutex>
#include <thread>

namespace {

using namespace vxr::app::updater;
namespace asio = boost::asio;

struct QuietShell final : Shell {
  std::filesystem::path dir;
  void emit(std::string_view, const nlohmann::ordered_json&) override {}
  unsigned active_count() override { return 0; }
  void notify_all(const std::string&) override {}
  void start_core_host() override { std::ofstream(dir / "probe.log", std::ios::app) << "host start\n"; }
  vxr::core::runtime::Task<void> prepare_for_update(std::shared_ptr<std::atomic<bool>>) override { co_return; }
  bool restart(std::function<std::string()> start) override {
    std::lock_guard lock(mutex);
    relaunch = std::move(start);
    asked.notify_all();
    return true;
  }
  std::filesystem::path data_dir() override { return dir; }

  std::mutex mutex;
  std::condition_variable asked;
  std::function<std::string()> relaunch;
};

}  // namespace

int main(int argc, char** argv) {
  const std::string version = VXR_PROBE_VERSION;
  if (argc > 1 && std::string_view(argv[1]) == "--version") {
    std::cout << "vexlin-remote " << version << "\n";
    return 0;
  }
  const char* data = std::getenv("VXR_DATA_DIR");
  if (data == nullptr) return 2;
  const std::filesystem::path dir = data;
  std::ofstream(dir / "probe.log", std::ios::app) << "start " << version << " pid " << getpid() << "\n";
  if (version != "0.1.12") {
    // What the old program left of its children (none, ended or not).
    std::ofstream(dir / "probe.log", std::ios::app) << "children " << child_processes().size() << "\n";
    // The new program's first check clears what the update left beside it.
    auto cfg = linux_updater_config({}, "", version);
    remove_leftovers(cfg.install_root);
    return 0;
  }
  // Children as the web engine leaves them: one ended and not waited for,
  // two that end only when their end of a pipe closes (the exec closes it).
  if (fork() == 0) _exit(0);
  int helpers[2];
  if (pipe2(helpers, O_CLOEXEC) != 0) return 3;
  for (int i = 0; i < 2; ++i) {
    if (fork() == 0) {
      char c;
      close(helpers[1]);
      while (read(helpers[0], &c, 1) != 0) {
      }
      _exit(0);
    }
  }
  close(helpers[0]);
  asio::io_context io;
  asio::thread_pool pool(2);
  auto work = asio::make_work_guard(io);
  std::thread runner([&] { io.run(); });
  auto shell = std::make_shared<QuietShell>();
  shell->dir = dir;
  auto u = std::make_shared<Updates>(UpdatesConfig{
      version, shell, [version] { return make_linux_updater(linux_updater_config({}, "", version)); },
      io.get_executor(), &pool, vxr::core::runtime::system_clock(), dir / "logs"});
  auto job = asio::co_spawn(io, check_and_install(u), asio::use_future);
  std::function<std::string()> relaunch;
  {
    std::unique_lock lock(shell->mutex);
    while (!shell->relaunch && job.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
      shell->asked.wait_for(lock, std::chrono::milliseconds(20));
    relaunch = shell->relaunch;
  }
  if (relaunch) {
    // The application's exit: the runtime and the pool end, then the start.
    work.reset();
    io.stop();
    runner.join();
    pool.join();
    const std::string why = relaunch();
    std::ofstream(dir / "probe.log", std::ios::app) << "restart failed: " << why << "\n";
    std::_Exit(1);
  }
  auto r = job.get();
  std::ofstream(dir / "probe.log", std::ios::app) << "job ended: " << (r ? "ok" : r.error()) << "\n";
  std::_Exit(1);
}
