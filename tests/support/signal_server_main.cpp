// vxr-test-signal-server: the loopback signalling server of the tests as a
// program, for end-to-end suites driven from outside C++ (pages, browsers).
//
//   vxr-test-signal-server [--port N] [--tls] [--ca-out FILE] [--id ID]
//                          [--alias ID=ALIAS] [--turn JSON] [--incoming-extra JSON]
//
// Prints one line "listening <url>" on standard output once it accepts
// connections, and runs until standard input ends or the process gets
// SIGINT/SIGTERM. With --tls the CA certificate that clients must trust is
// written to FILE (PEM).
#include "signal_server.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

namespace {

volatile std::sig_atomic_t g_stop = 0;

void on_signal(int) { g_stop = 1; }

[[noreturn]] void usage() {
  std::cerr << "usage: vxr-test-signal-server [--port N] [--tls] [--ca-out FILE] [--id ID]\n"
               "       [--alias ID=ALIAS] [--turn JSON] [--incoming-extra JSON]\n";
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  vxr::test::SignalServer::Options options;
  std::string ca_out;
  std::optional<std::string> id, turn, extra;
  std::vector<std::pair<std::string, std::string>> aliases;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) usage();
      return argv[++i];
    };
    if (arg == "--port") {
      options.port = static_cast<uint16_t>(std::stoi(value()));
    } else if (arg == "--tls") {
      options.tls = true;
    } else if (arg == "--ca-out") {
      ca_out = value();
    } else if (arg == "--id") {
      id = value();
    } else if (arg == "--alias") {
      std::string v = value();
      auto eq = v.find('=');
      if (eq == std::string::npos) usage();
      aliases.emplace_back(v.substr(0, eq), v.substr(eq + 1));
    } else if (arg == "--turn") {
      turn = value();
    } else if (arg == "--incoming-extra") {
      extra = value();
    } else {
      usage();
    }
  }

  std::signal(SIGINT, on_signal);
  std::signal(SIGTERM, on_signal);
  try {
    auto server = vxr::test::SignalServer::start(options);
    if (id) server->set_assigned_id(id);
    for (auto& [host, alias] : aliases) server->set_alias(host, alias);
    if (turn) server->set_turn(turn);
    if (extra) server->set_incoming_extra(*extra);
    if (options.tls && !ca_out.empty()) {
      std::ofstream(ca_out) << server->ca().ca_pem;
    }
    std::cout << "listening " << server->url() << std::endl;

    // Standard input closing is how a parent process that dies takes us along.
    std::thread stdin_watch([] {
      while (std::getchar() != EOF) {
      }
      g_stop = 1;
    });
    stdin_watch.detach();
    while (!g_stop) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  } catch (const std::exception& e) {
    std::cerr << "vxr-test-signal-server: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
