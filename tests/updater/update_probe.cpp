// A stand-in for the installed program in the restart test: the update job
// with the real Linux updater and a shell that does nothing, built twice
// from this file with two versions. The old one runs one job; whatever
// starts writes "start <version> pid <pid>" to <VXR_DATA_DIR>/probe.log.
#include "updater/release.h"
#include "updater/updater.h"

#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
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
  void before_restart() override {}
  std::filesystem::path data_dir() override { return dir; }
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
    // The new program's first check clears what the update left beside it.
    auto cfg = linux_updater_config({}, "", version);
    remove_leftovers(cfg.install_root);
    return 0;
  }
  asio::io_context io;
  asio::thread_pool pool(2);
  auto work = asio::make_work_guard(io);
  std::thread runner([&] { io.run(); });
  auto shell = std::make_shared<QuietShell>();
  shell->dir = dir;
  auto u = std::make_shared<Updates>(UpdatesConfig{
      version, shell, [version] { return make_linux_updater(linux_updater_config({}, "", version)); },
      io.get_executor(), &pool, vxr::core::runtime::system_clock(), dir / "logs"});
  auto r = asio::co_spawn(io, check_and_install(u), asio::use_future).get();
  std::ofstream(dir / "probe.log", std::ios::app) << "job ended: " << (r ? "ok" : r.error()) << "\n";
  std::_Exit(1);
}
