// A host state driven directly by tests: fake sessions that record every
// command they get, a recorded signalling side and a manual clock, so each
// step and each time boundary is exact.
#pragma once

#include "host/state.h"
#include "proto/perm.h"
#include "identity.h"
#include "memory_platform.h"
#include "perms.h"

#include <boost/asio/io_context.hpp>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vxr::test {

// The PHC hash of the unattended password "sekret", made once per program.
const std::string& stored_hash();

class HostHarness {
 public:
  struct FakeSession {
    core::session::SessionParams params;
    core::session::CmdReceiver rx;
    std::vector<core::session::SessionCmd> cmds;
  };

  // Without the spawner the host has none of its own (Host::prepare can
  // give it a factory of fake_spawner()).
  explicit HostHarness(bool with_spawner = true);

  // Sessions that record their commands (the ones cmds() reads).
  core::session::Spawner fake_spawner();

  boost::asio::io_context io;
  std::shared_ptr<core::runtime::ManualClock> clock;
  std::shared_ptr<MemoryPlatform> platform;
  std::unique_ptr<core::host::Host> host;

  // ---- driving ----
  // An "incoming" with these JSON members besides t, session, from_id and
  // from_name (e.g. R"("same_account":true)").
  void incoming(const std::string& session, const std::string& from_id,
                const std::string& extra = "");
  void hello(const std::string& session, std::optional<std::string> key, bool pake = false);
  // Incoming plus hello with `key`.
  void connect(const std::string& session, const std::string& from_id,
               std::optional<std::string> key, const std::string& extra = "");
  void command(core::host::HostCmd cmd) { host->on_command(std::move(cmd)); }
  void note(core::session::SessionNote n) { host->on_note(std::move(n)); }
  void tick() { host->on_tick(clock->now()); }
  void advance(core::runtime::Clock::duration d) {
    clock->advance(d);
    tick();
  }
  // Lets the host's small tasks (delayed byes, the update hand-over) run for
  // a moment of real time.
  void settle() {
    io.restart();
    io.run_for(std::chrono::milliseconds(30));
  }

  // ---- observation (each drains what arrived since the last call) ----
  std::vector<core::host::HostEvent> events();
  std::vector<std::string> byes();  // "session:reason"
  std::vector<core::session::SessionCmd>& cmds(const std::string& session);
  bool spawned(const std::string& session) const { return sessions_.contains(session); }
  const core::session::SessionParams& params(const std::string& session) const {
    return sessions_.at(session).params;
  }

  // The PakeOffer the session got, if any.
  std::optional<core::json::Value> pake_offer(const std::string& session);

  template <class T>
  static std::vector<T> of(const std::vector<core::host::HostEvent>& events) {
    std::vector<T> out;
    for (const auto& e : events) {
      if (auto* p = std::get_if<T>(&e)) out.push_back(*p);
    }
    return out;
  }
  template <class T>
  static std::vector<T> of(const std::vector<core::session::SessionCmd>& cmds) {
    std::vector<T> out;
    for (const auto& c : cmds) {
      if (auto* p = std::get_if<T>(&c)) out.push_back(*p);
    }
    return out;
  }

 private:
  std::map<std::string, FakeSession> sessions_;
  core::runtime::Receiver<core::host::HostEvent> events_rx_;
  core::runtime::Receiver<core::proto::SignalOut> signal_rx_;
  core::runtime::Receiver<core::session::SessionNote> notes_rx_;
};

}  // namespace vxr::test
