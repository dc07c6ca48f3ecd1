// A bare data-channel peer on the host's WebRTC stack, for the file
// throughput baseline of bench/viewer_bench.mjs: a page of the viewer
// instance offers (one video m-section it receives, one data channel
// "bench"), this program answers as the host's session does and then only
// counts or only sends, with no file, bridge or checksum in the way.
//
// One JSON object a line on stdin:
//   {"offer": sdp}                     answered with {"answer": sdp}
//   {"candidate": {candidate, sdpMLineIndex}}
//   {"send": bytes}                    sends that many bytes in 64 KiB pieces
//                                      on "bench", then the text "end"; tells
//                                      {"sent": bytes, "start_ms", "end_ms"}
// and on stdout, besides the answers: {"candidate": {...}} for each local
// candidate, {"state": name} on connection changes, {"open": true} once
// "bench" is there, and {"received": bytes, "first_ms", "end_ms"} each time
// the text "end" arrives on it (times in epoch milliseconds, counted from
// the first binary message after the previous "end").
//
//   dc_peer [--local ADDRESS]...
#include "webrtc/codec.h"
#include "webrtc/webrtc.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
namespace rt = vxr::core::runtime;
namespace wr = vxr::core::webrtc;
using nlohmann::json;
using namespace std::chrono_literals;

std::mutex out_mutex;
void tell(const json& j) {
  std::lock_guard lock(out_mutex);
  std::cout << j.dump() << std::endl;
}

double epoch_ms() {
  return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
}

class Peer final : public wr::PeerObserver {
 public:
  void on_data_channel(std::shared_ptr<wr::DataChannel> channel) override {
    if (channel->label() != "bench") return;
    {
      std::lock_guard lock(mutex_);
      channel_ = channel;
    }
    reader_ = std::thread([this, rx = channel->take_events()]() mutable { read(std::move(rx)); });
    tell({{"open", true}});
  }
  void on_ice_candidate(wr::IceCandidate c) override {
    tell({{"candidate", {{"candidate", c.candidate}, {"sdpMid", c.sdp_mid.value_or("0")},
                         {"sdpMLineIndex", c.sdp_mline_index.value_or(0)}}}});
  }
  void on_connection_state(wr::ConnectionState s) override { tell({{"state", std::string(wr::state_name(s))}}); }
  void on_keyframe_request() override {}

  std::shared_ptr<wr::DataChannel> channel() {
    std::lock_guard lock(mutex_);
    return channel_;
  }
  void join() {
    stop_ = true;
    if (reader_.joinable()) reader_.join();
  }

 private:
  // Counts until each "end"; polls the queue as the host's own reader would
  // be woken, at most a millisecond late.
  void read(rt::Receiver<wr::ChannelEvent> rx) {
    uint64_t bytes = 0;
    double first = 0;
    while (!stop_) {
      auto ev = rx.try_recv();
      if (!ev) {
        std::this_thread::sleep_for(1ms);
        continue;
      }
      if (auto* bin = std::get_if<wr::BinaryMessage>(&*ev)) {
        if (bytes == 0) first = epoch_ms();
        bytes += bin->bytes.size();
      } else if (auto* text = std::get_if<wr::TextMessage>(&*ev)) {
        if (text->text == "end") {
          tell({{"received", bytes}, {"first_ms", first}, {"end_ms", epoch_ms()}});
          bytes = 0;
        }
      } else {
        return;
      }
    }
  }

  std::mutex mutex_;
  std::shared_ptr<wr::DataChannel> channel_;
  std::thread reader_;
  std::atomic<bool> stop_{false};
};

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> local;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--local" && i + 1 < argc) {
      local.push_back(argv[++i]);
    } else {
      std::fprintf(stderr, "usage: dc_peer [--local ADDRESS]...\n");
      return 2;
    }
  }
  auto stack = wr::Stack::create();
  if (!stack) {
    std::fprintf(stderr, "dc_peer: %s\n", stack.error().text.c_str());
    return 1;
  }
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  auto strand = asio::make_strand(io);
  std::thread io_thread([&] { io.run(); });

  auto observer = std::make_shared<Peer>();
  std::shared_ptr<wr::PeerTransport> peer;
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.empty()) continue;
    json msg = json::parse(line, nullptr, false);
    if (msg.is_discarded()) continue;
    if (msg.contains("offer")) {
      std::string offer = msg["offer"].get<std::string>();
      auto choice = wr::choose_h264(offer).value_or(wr::default_h264());
      wr::Config config;
      config.local_addresses = local;
      config.video = {choice.payload_type, choice.fmtp, wr::random_u32()};
      auto made = (*stack)->create_peer(config, strand, observer);
      if (!made) {
        tell({{"error", made.error().text}});
        continue;
      }
      peer = *made;
      auto answer = asio::co_spawn(strand, peer->answer(offer), asio::use_future).get();
      if (!answer) tell({{"error", answer.error().text}});
      else tell({{"answer", *answer}});
    } else if (msg.contains("candidate") && peer) {
      const auto& c = msg["candidate"];
      wr::IceCandidate cand{c.value("candidate", ""), std::nullopt, std::nullopt, std::nullopt};
      if (c.contains("sdpMLineIndex") && c["sdpMLineIndex"].is_number()) cand.sdp_mline_index = c["sdpMLineIndex"];
      asio::post(strand, [peer, cand] { (void)peer->add_remote_candidate(cand); });
    } else if (msg.contains("send")) {
      auto channel = observer->channel();
      if (!channel) {
        tell({{"error", "no channel"}});
        continue;
      }
      // As the host sends a file: 64 KiB pieces, one after another.
      const uint64_t total = msg["send"].get<uint64_t>();
      std::vector<uint8_t> piece(wr::kMaxChannelMessage, 0x5a);
      const double start = epoch_ms();
      uint64_t sent = 0;
      while (sent < total) {
        const size_t n = std::min<uint64_t>(piece.size(), total - sent);
        if (auto r = channel->send_binary({piece.data(), n}); !r) {
          tell({{"error", std::string(wr::send_error_text(r.error()))}});
          break;
        }
        sent += n;
      }
      (void)channel->send_text("end");
      tell({{"sent", sent}, {"start_ms", start}, {"end_ms", epoch_ms()}});
    }
  }
  if (peer) asio::co_spawn(strand, [peer]() -> rt::Task<int> { peer->close(); co_return 0; }, asio::use_future).get();
  observer->join();
  work.reset();
  io.stop();
  io_thread.join();
  return 0;
}
