// What a flood of connection requests costs a real host: the host task with
// the session engine on the GStreamer stack (an in-memory platform, no
// screen) registered on the loopback signalling server, and viewers that ask
// for it again and again, each request followed by a browser's offer, so
// every session the host starts builds its WebRTC peer and answers. After
// each round the bench prints the sessions started, the answers sent, the
// refusals, and the process's resident size, heap in use and threads; then the viewers
// leave and the same figures are printed once their sessions have gone.
//
// Not a Google Benchmark loop, and nothing is timed: it shows whether memory
// and threads grow with the requests or stay within what the pending cap
// allows. Run by hand:
//
//   host_flood_bench [--viewers N] [--requests N] [--rounds N]
//
// (defaults: 20 viewers asking 25 times each, 3 rounds).
#include "../core/tests/support/memory_platform.h"
#include "host/host.h"
#include "session/engine.h"
#include "signal_server.h"
#include "webrtc/webrtc.h"
#include "ws_test_client.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <malloc.h>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace host = vxr::core::host;
namespace rt = vxr::core::runtime;
namespace session = vxr::core::session;
using json = nlohmann::json;
using namespace std::chrono_literals;

namespace {

// An offer as Chromium makes it for the viewer: receive-only H.264 video and
// the data channels, bundled, ICE and DTLS parameters of its own.
std::string browser_offer(int n) {
  const std::string fp =
      "a=fingerprint:sha-256 "
      "3C:4A:5F:12:9B:00:D1:7E:88:21:AF:65:C3:0E:94:B7:26:5D:E0:1F:7A:C8:33:9E:40:B2:6D:15:F9:88:07:AC\r\n";
  const std::string ice = fmt::format("a=ice-ufrag:f{:04}\r\na=ice-pwd:floodfloodfloodflood{:04}\r\na=ice-options:trickle\r\n", n, n);
  return "v=0\r\no=- " + std::to_string(4611731400430051336ULL + n) +
         " 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=group:BUNDLE 0 1\r\na=extmap-allow-mixed\r\n"
         "a=msid-semantic: WMS\r\n"
         "m=video 9 UDP/TLS/RTP/SAVPF 102\r\nc=IN IP4 0.0.0.0\r\na=rtcp:9 IN IP4 0.0.0.0\r\n" +
         ice + fp +
         "a=setup:actpass\r\na=mid:0\r\na=recvonly\r\na=rtcp-mux\r\na=rtcp-rsize\r\n"
         "a=rtpmap:102 H264/90000\r\na=rtcp-fb:102 goog-remb\r\na=rtcp-fb:102 transport-cc\r\n"
         "a=rtcp-fb:102 ccm fir\r\na=rtcp-fb:102 nack\r\na=rtcp-fb:102 nack pli\r\n"
         "a=fmtp:102 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f\r\n"
         "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\nc=IN IP4 0.0.0.0\r\n" +
         ice + fp + "a=setup:actpass\r\na=mid:1\r\na=sctp-port:5000\r\na=max-message-size:262144\r\n";
}

// This process's threads by kind (their names without digits), the most
// common first.
std::string thread_names() {
  std::map<std::string, int> by_name;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    // One count per kind: "webrtcbin12:pc" and "webrtcbin3:pc" alike.
    std::erase_if(name, [](char c) { return c >= '0' && c <= '9'; });
    ++by_name[name];
  }
  std::vector<std::pair<int, std::string>> list;
  for (auto& [name, n] : by_name) list.emplace_back(n, name);
  std::sort(list.rbegin(), list.rend());
  std::string out;
  for (auto& [n, name] : list) out += fmt::format("{}{} {}", out.empty() ? "" : ", ", n, name);
  return out;
}

// Besides the resident size, what the heap holds in use: freed memory stays
// resident in the allocator's arenas, so the resident size alone does not
// show whether the sessions' memory was given back.
std::string figures() {
  const struct mallinfo2 heap = mallinfo2();
  std::ifstream status("/proc/self/status");
  std::string line, rss, threads;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) rss = line.substr(6);
    if (line.starts_with("Threads:")) threads = line.substr(8);
  }
  auto trim = [](std::string s) { return s.erase(0, s.find_first_not_of(" \t")); };
  return fmt::format("RSS {}, heap in use {} kB, threads {} ({})", trim(rss), (heap.uordblks + heap.hblkhd) / 1024,
                     trim(threads), thread_names());
}

int arg(int argc, char** argv, const char* name, int fallback) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == name) return std::atoi(argv[i + 1]);
  }
  return fallback;
}

struct Counts {
  std::atomic<int> sessions{0};
};

}  // namespace

int main(int argc, char** argv) {
  const int viewers = arg(argc, argv, "--viewers", 20);
  const int requests = arg(argc, argv, "--requests", 25);
  const int rounds = arg(argc, argv, "--rounds", 3);

  auto stack = vxr::core::webrtc::Stack::create();
  if (!stack) {
    std::fprintf(stderr, "WebRTC: %s\n", stack.error().text.c_str());
    return 1;
  }
  boost::asio::io_context io;
  auto work = boost::asio::make_work_guard(io);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&io] { io.run(); });
  auto pool = std::make_shared<rt::BlockingPool>(2);
  auto engine = std::make_shared<session::Engine>();
  engine->stack = *stack;
  engine->executor = io.get_executor();
  engine->pool = pool;
  engine->local_addresses = {"127.0.0.1"};

  auto server = vxr::test::SignalServer::start();
  auto counts = std::make_shared<Counts>();
  host::HostHooks hooks;
  hooks.make_platform = [] { return std::make_shared<vxr::test::MemoryPlatform>(); };
  hooks.spawn_session = [counts, spawn = session::spawner(engine)](session::SessionParams p) {
    ++counts->sessions;
    return spawn(std::move(p));
  };
  auto [tx, rx] = rt::make_queue<host::HostEvent>();
  host::HostConfig config;
  config.signal_url = server->url() + "/ws";
  config.device_key = "bench-key";
  config.name = "Flood";
  auto handle = host::start_host(io.get_executor(), config, std::move(tx), std::move(hooks));
  std::string host_id;
  for (int i = 0; i < 1000 && host_id.empty(); ++i) {
    while (auto e = rx.try_recv()) {
      if (auto* r = std::get_if<host::event::Registered>(&*e)) host_id = r->id;
    }
    std::this_thread::sleep_for(10ms);
  }
  if (host_id.empty()) {
    std::fprintf(stderr, "the host did not register\n");
    return 1;
  }
  std::printf("start: %s\n", figures().c_str());

  int offers = 0;
  for (int round = 1; round <= rounds; ++round) {
    std::vector<std::unique_ptr<vxr::test::WsTestClient>> clients;
    for (int v = 0; v < viewers; ++v) {
      auto c = vxr::test::WsTestClient::connect(server->url() + "/ws");
      c->send(json{{"t", "register_viewer"}, {"v", 1}, {"id", fmt::format("8{:02}{:06}", round, v)},
                   {"key", "k"}, {"name", "flood"}, {"app", "1"}, {"os", "web"}}
                  .dump());
      if (!c->recv_type("registered_viewer")) return 1;
      for (int i = 0; i < requests; ++i) c->send(json{{"t", "connect"}, {"target", host_id}}.dump());
      clients.push_back(std::move(c));
    }
    // Every reply as it comes: the server's "connecting" gets the offer; the
    // host's answer or bye settles the request. A round ends once nothing
    // has come for three seconds.
    int refused = 0, answered = 0;
    auto last = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - last < 3s) {
      for (auto& c : clients) {
        while (auto m = c->recv(10ms)) {
          last = std::chrono::steady_clock::now();
          auto msg = json::parse(*m, nullptr, false);
          const std::string t = msg.value("t", "");
          if (t == "connecting") {
            c->send(json{{"t", "signal"},
                         {"session", msg["session"]},
                         {"data", {{"sdp", {{"type", "offer"}, {"sdp", browser_offer(offers++)}}}}}}
                        .dump());
          } else if (t == "bye") {
            ++refused;
          } else if (t == "signal" && msg["data"].contains("sdp")) {
            ++answered;
          }
        }
      }
    }
    std::printf("round %d: %d requests, %d sessions started in all, %d answered, %d refused: %s\n",
                round, viewers * requests, counts->sessions.load(), answered, refused, figures().c_str());
    clients.clear();  // the viewers leave: the server says so to the host
    std::this_thread::sleep_for(10s);
    std::printf("round %d, viewers gone: %s\n", round, figures().c_str());
  }

  handle.send(host::cmd::Shutdown{});
  for (int i = 0; i < 1000 && !rx.finished(); ++i) {
    while (rx.try_recv()) {
    }
    std::this_thread::sleep_for(10ms);
  }
  work.reset();
  for (auto& t : threads) t.join();
  pool->stop();
  pool->join();
  return 0;
}
