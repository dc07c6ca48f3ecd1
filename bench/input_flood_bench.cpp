// What a flood of pointer moves costs a session's control reader: the real
// reader and input path over an in-memory platform whose injection takes as
// long as the X11 target check on a desktop (0.6 ms by default), fed by a
// thread that sends the moves at a browser's pace (100,000 in 3.5 s), then
// one chat. Printed: the moves injected, how long after the last move the
// chat reached the host, and the process's heap in use and resident size at
// their peak during the flood and at its end, against before it.
//
// Not a Google Benchmark loop, and nothing is asserted. Run by hand:
//
//   input_flood_bench [--moves N] [--seconds S] [--inject-us U]
#include "../core/tests/support/memory_platform.h"
#include "runtime/task.h"
#include "session/engine.h"
#include "session/shared.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <malloc.h>
#include <string>
#include <thread>

namespace session = vxr::core::session;
namespace pf = vxr::core::platform;
namespace rt = vxr::core::runtime;
namespace wr = vxr::core::webrtc;
using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

namespace {

// Injects nothing and keeps nothing: each checked event takes `cost`.
class SlowPlatform : public vxr::test::MemoryPlatform {
 public:
  explicit SlowPlatform(std::chrono::microseconds cost) : cost_(cost) {}
  pf::InjectResult inject(uint32_t, const pf::InputEvent&, pf::InjectCheck check) override {
    if (check == pf::InjectCheck::kTarget) {
      const auto until = Steady::now() + cost_;
      while (Steady::now() < until) {
      }
    }
    ++injected;
    return {};
  }
  std::atomic<long> injected{0};

 private:
  std::chrono::microseconds cost_;
};

long heap_kb() {
  const struct mallinfo2 heap = mallinfo2();
  return static_cast<long>((heap.uordblks + heap.hblkhd) / 1024);
}

long rss_kb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return 0;
}

double arg(int argc, char** argv, const char* name, double fallback) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == name) return std::atof(argv[i + 1]);
  }
  return fallback;
}

}  // namespace

int main(int argc, char** argv) {
  const long moves = static_cast<long>(arg(argc, argv, "--moves", 100000));
  const double seconds = arg(argc, argv, "--seconds", 3.5);
  const auto cost = std::chrono::microseconds(static_cast<long>(arg(argc, argv, "--inject-us", 600)));

  auto platform = std::make_shared<SlowPlatform>(cost);
  platform->set_screens({{0, 1920, 1080, "Display 1"}});
  auto clock = rt::system_clock();
  auto [signal_tx, signal_rx] = rt::make_queue<vxr::core::proto::SignalOut>();
  auto [note_tx, note_rx] = rt::make_queue<session::SessionNote>();
  auto [cmd_tx, cmd_rx] = rt::make_queue<session::SessionCmd>();
  auto shared = std::make_shared<session::Shared>(
      "bench", "123456789", platform, vxr::test::MemoryPlatform::services(platform), std::make_shared<session::PermCell>(),
      signal_tx, note_tx, clock);
  shared->perm->perm = vxr::core::proto::Perm{true, true, true, true, true, true, true, true};
  auto [tx, rx] = rt::make_queue<wr::ChannelEvent>();

  boost::asio::io_context io;
  auto work = boost::asio::make_work_guard(io);
  rt::spawn(io.get_executor(), session::read_control(shared, std::move(rx), cmd_tx), "bench-control");
  std::thread reader([&io] { io.run(); });

  const long heap0 = heap_kb();
  const long rss0 = rss_kb();
  std::atomic<bool> sampling{true};
  std::atomic<long> heap_peak{heap0}, rss_peak{rss0};
  std::thread sampler([&] {
    while (sampling) {
      heap_peak = std::max(heap_peak.load(), heap_kb());
      rss_peak = std::max(rss_peak.load(), rss_kb());
      std::this_thread::sleep_for(10ms);
    }
  });

  // The moves at the browser's pace, in bursts of a millisecond's worth.
  const auto start = Steady::now();
  const auto step = std::chrono::duration<double>(seconds) / moves;
  for (long i = 0; i < moves; ++i) {
    const auto due = start + std::chrono::duration_cast<Steady::duration>(step * i);
    if (Steady::now() + 1ms < due) std::this_thread::sleep_until(due);
    tx.send(wr::TextMessage{fmt::format(R"({{"t":"mm","x":{:.5f},"y":0.5}})", (i % 1000) / 1000.0)});
  }
  tx.send(wr::TextMessage{R"({"t":"chat","text":"after the flood"})"});
  const auto sent = Steady::now();
  std::optional<Steady::time_point> answered;
  while (!answered) {
    while (auto n = note_rx.try_recv()) {
      if (std::holds_alternative<session::note::Chat>(*n)) answered = Steady::now();
    }
    if (!answered) std::this_thread::sleep_for(1ms);
  }
  // The moves still queued then are injected (or dropped) before the end.
  const long injected_at_chat = platform->injected;
  sampling = false;
  sampler.join();
  const long heap_end = heap_kb();
  const long rss_end = rss_kb();

  std::printf("%ld moves in %.1f s, %ld us per injection\n", moves, seconds, static_cast<long>(cost.count()));
  std::printf("  sent in %.0f ms; the chat reached the host %.0f ms after the last move; %ld injected by then\n",
              std::chrono::duration<double, std::milli>(sent - start).count(),
              std::chrono::duration<double, std::milli>(*answered - sent).count(), injected_at_chat);
  std::printf("  heap in use: peak %+ld kB, at the chat %+ld kB; resident: peak %+ld kB, at the chat %+ld kB\n",
              heap_peak - heap0, heap_end - heap0, rss_peak - rss0, rss_end - rss0);
  tx.send(wr::ChannelClosed{});
  work.reset();
  reader.join();
  return 0;
}
