// Starting (and restarting) the core host from the current settings, with
// the fall-back from the primary to the fallback signalling server when only
// the fallback answers. The probes run on the blocking pool; nothing on the
// GUI thread waits for them.
#pragma once

#include "app/app.h"

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace vxr::app {

// Whether a TCP connection to port 443 of a wss:// URL's host opens within
// 3 s, trying at most the first two addresses. No TLS, no request; any other
// scheme answers false without touching the network. Blocking.
bool signal_reachable(std::string_view url);

// The effective signalling URL for `configured`: only the primary URL, byte
// for byte, is probed; it gives way to the fallback when the primary does not
// answer and the fallback does (with the warning logged).
std::string choose_signal_url(const std::string& configured,
                              const std::function<bool(std::string_view)>& reachable);

// The hosts of production: `hooks` made for each start (none: a host
// without platform or sessions), signal_reachable as the probe, and
// core::host::start_host. Tests override the probe or the start.
class CoreHosts : public HostStarter {
 public:
  explicit CoreHosts(std::function<core::host::HostHooks()> hooks = {}) : hooks_(std::move(hooks)) {}
  core::host::HostHooks hooks() override { return hooks_ ? hooks_() : core::host::HostHooks{}; }
  bool reachable(std::string_view url) override { return signal_reachable(url); }
  core::host::HostHandle start(core::runtime::Executor executor, core::host::HostConfig config,
                               core::runtime::Sender<core::host::HostEvent> events,
                               core::host::HostHooks hooks) override {
    return core::host::start_host(std::move(executor), std::move(config), std::move(events), std::move(hooks));
  }

 private:
  std::function<core::host::HostHooks()> hooks_;
};

// One address of this machine, as the ICE gatherer sees it.
struct LocalAddress {
  std::string address;
  bool loopback = false;
  bool up = false;
};

// The addresses the sessions' ICE may gather on: none named (every
// interface but loopback, the stack's own rule) while an interface other
// than loopback is up; on a machine that has nothing but loopback (a
// loopback-only network namespace) its IPv4 address, since otherwise no
// candidate at all is gathered and no viewer could ever be answered.
std::vector<std::string> ice_local_addresses(const std::vector<LocalAddress>& addresses);
// The same for this machine's interfaces now (getifaddrs).
std::vector<std::string> ice_local_addresses();
// This machine's interfaces now.
std::vector<LocalAddress> local_addresses();

// The web engine's command-line flags: on a machine with nothing but
// loopback the viewer windows' peer connections must be let onto it too
// (the engine skips loopback like the host's stack does, and hides local
// addresses behind mDNS names nothing there resolves), else a viewer could
// not reach a host on the same machine. `flags` unchanged otherwise; a
// switch already given is kept, a feature list already given is added to.
std::string web_engine_flags(std::string_view flags, bool loopback_only);

// Whether the windows' scene graph draws in software: when the web engine
// composites in software (--disable-gpu) it hands each picture over as an
// image, and a scene graph on OpenGL (a software rasteriser on most such
// machines) only uploads and reads it back again, at 1080p most of the
// viewer instance's CPU. Not when the user chose a scene graph backend
// (`backend_chosen`): the web engine's GPU path needs the OpenGL one.
bool software_scene_graph(std::string_view flags, bool backend_chosen);

// Starts a new host with a new event queue and pump from the settings as
// they are then; the previous host gets Shutdown once the new one is in
// place. Returns at once. Starts run one at a time: a call while one runs
// (its probe can take 12 s) is served by one more start after it, from the
// newest settings, however many calls came meanwhile. The installation key
// is made before the first host starts.
void start_core_host(const AppHandle& app);

}  // namespace vxr::app
