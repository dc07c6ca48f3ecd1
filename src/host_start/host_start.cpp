#include "host_start/host_start.h"

#include "app/state.h"
#include "host_events/host_events.h"
#include "log/log.h"
#include "runtime/pool.h"
#include "runtime/task.h"
#include "trust/trust.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <utility>

namespace vxr::app {

namespace {

struct AddrFree {
  void operator()(addrinfo* a) const { freeaddrinfo(a); }
};

bool connect_within(const addrinfo& a, int timeout_ms) {
  const int fd = ::socket(a.ai_family, a.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a.ai_protocol);
  if (fd < 0) return false;
  bool ok = false;
  if (::connect(fd, a.ai_addr, a.ai_addrlen) == 0) {
    ok = true;
  } else if (errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, timeout_ms) == 1) {
      int err = 0;
      socklen_t len = sizeof err;
      ok = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
    }
  }
  ::close(fd);
  return ok;
}

std::string_view host_of(std::string_view url) {
  url.remove_prefix(6);
  return url.substr(0, url.find('/'));
}

}  // namespace

bool signal_reachable(std::string_view url) {
  if (!url.starts_with("wss://")) return false;
  const std::string host(host_of(url));
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), "443", &hints, &found) != 0 || !found) return false;
  std::unique_ptr<addrinfo, AddrFree> owned(found);
  int tried = 0;
  for (const addrinfo* a = found; a && tried < 2; a = a->ai_next, ++tried) {
    if (connect_within(*a, 3000)) return true;
  }
  return false;
}

std::string choose_signal_url(const std::string& configured,
                              const std::function<bool(std::string_view)>& reachable) {
  if (configured != kPrimarySignalUrl) return configured;
  if (reachable(kPrimarySignalUrl)) return configured;
  if (!reachable(kFallbackSignalUrl)) return configured;
  core::log::warn("app", "{} nieosiągalne, łączę przez {}", kPrimaryHost, kSecondHost);
  return std::string(kFallbackSignalUrl);
}

namespace {

// The effective URL for `configured`, probing on the blocking pool.
core::runtime::Task<std::string> effective_url(AppHandle app, std::string configured) {
  if (configured != kPrimarySignalUrl) co_return configured;
  auto hosts = app->hosts;
  auto probe = [hosts](std::string_view url) { return hosts->reachable(url); };
  // g++ 12 mishandles a lambda inside a co_await expression: name it first.
  auto choose = [configured, probe] { return choose_signal_url(configured, probe); };
  auto probing = core::runtime::run_blocking(*app->pool, std::move(choose));
  // The configured address stays when the probe itself failed.
  co_return (co_await std::move(probing)).value_or(configured);
}

// Starts the host of `cfg` on `url` and puts it in place of the previous
// one, which is told to stop. Runs under the state's lock (see below).
core::runtime::Receiver<core::host::HostEvent> replace_host(const AppHandle& app, AppState& st,
                                                           const config::Config& cfg, const std::string& url,
                                                           core::host::HostHooks hooks) {
  st.signal_url.set(url);
  core::host::HostConfig hc;
  hc.signal_url = url;
  hc.device_id = cfg.device_id;
  hc.device_key = cfg.device_key;
  hc.name = cfg.name;
  hc.unattended_password_hash = cfg.unattended_password_hash;
  hc.force_relay = cfg.force_relay;
  auto [tx, rx] = core::runtime::make_queue<core::host::HostEvent>();
  auto handle = app->hosts->start(app->executor, std::move(hc), std::move(tx), std::move(hooks));
  handle.restore_after_update((st.data_dir / "update-grace.json").string());
  handle.send(core::host::cmd::SetAllowOwnDevices{cfg.allow_own_devices});
  handle.send(core::host::cmd::SetAllowOwnDeviceFiles{cfg.allow_own_device_files});
  st.host.with([&](auto& slot) {
    if (slot) slot->send(core::host::cmd::Shutdown{});
    slot = std::move(handle);
  });
  return std::move(rx);
}

// The one runner of host starts: it goes on while requests keep coming and
// ends when a host with the settings of the last request is in place.
//
// The settings are read after the probe, under their lock, and the new host
// is in place (its handle stored) before that lock is released: a password
// or own-device switch changed meanwhile is either in the copy or reaches
// the new host through its handle, never only the old one. A server changed
// during the probe is probed again before any host starts.
core::runtime::Task<void> run_host_starts(AppHandle app, std::shared_ptr<AppState> st) {
  // Every host and the viewer side use the one installation key: it is made
  // (when missing) here, once, before any host reads it, so two hosts
  // starting together never both create it.
  if (st->trust) {
    auto trust = st->trust;
    auto make_key = [trust] { (void)trust->identity(); };
    auto making = core::runtime::run_blocking(*app->pool, std::move(make_key));
    (void)co_await std::move(making);
  }
  for (;;) {
    const std::string configured = st->config.with([](const config::Config& c) { return c.signal_url; });
    auto choosing = effective_url(app, configured);
    const std::string url = co_await std::move(choosing);
    core::host::HostHooks hooks = app->hosts->hooks();
    std::optional<uint64_t> served;
    std::optional<core::runtime::Receiver<core::host::HostEvent>> events;
    st->config.with([&](const config::Config& cfg) {
      if (cfg.signal_url != configured) return;
      // Every request counted now was made after its change of the settings.
      served = st->host_starts.with([](const HostStarts& s) { return s.requested; });
      events = replace_host(app, *st, cfg, url, std::move(hooks));
    });
    if (events) {
      st->status.set(Connecting{});
      core::runtime::spawn(app->executor, host_event_pump(app, std::move(*events)), "pompa zdarzeń hosta");
    }
    const bool again = st->host_starts.with([&](HostStarts& s) {
      if (served && s.requested == *served) s.running = false;
      return s.running;
    });
    if (!again) co_return;
  }
}

}  // namespace

void start_core_host(const AppHandle& app) {
  const auto& st = app->state;
  const bool first = st->host_starts.with([](HostStarts& s) {
    ++s.requested;
    return !std::exchange(s.running, true);
  });
  if (first) core::runtime::spawn(app->executor, run_host_starts(app, st), "start hosta");
}

std::vector<std::string> ice_local_addresses(const std::vector<LocalAddress>& addresses) {
  for (const auto& a : addresses) {
    if (a.up && !a.loopback) return {};
  }
  return {"127.0.0.1"};
}

namespace {

// The switches of a web engine flag line: its words between spaces.
std::vector<std::string_view> flag_words(std::string_view flags) {
  std::vector<std::string_view> words;
  for (size_t at = 0; at < flags.size();) {
    const size_t space = flags.find(' ', at);
    const size_t end = space == std::string_view::npos ? flags.size() : space;
    if (end > at) words.push_back(flags.substr(at, end - at));
    at = end + 1;
  }
  return words;
}

}  // namespace

std::string web_engine_flags(std::string_view flags, bool loopback_only) {
  constexpr std::string_view kLoopback = "--allow-loopback-in-peer-connection";
  constexpr std::string_view kDisable = "--disable-features=";
  constexpr std::string_view kMdns = "WebRtcHideLocalIpsWithMdns";
  if (!loopback_only) return std::string(flags);
  std::vector<std::string> words;
  for (const auto w : flag_words(flags)) words.emplace_back(w);
  bool loopback = false, disable = false;
  for (auto& w : words) {
    if (w == kLoopback) loopback = true;
    // The engine keeps one value of a switch given twice, so the feature
    // joins a list that is already there.
    if (w.starts_with(kDisable)) {
      disable = true;
      bool listed = false;
      for (size_t at = kDisable.size(); at <= w.size();) {
        const size_t comma = std::min(w.find(',', at), w.size());
        if (std::string_view(w).substr(at, comma - at) == kMdns) listed = true;
        at = comma + 1;
      }
      if (!listed) w += (w.size() == kDisable.size() ? "" : ",") + std::string(kMdns);
    }
  }
  // Loopback candidates are named as they are: hidden behind mDNS names
  // they could not be resolved on such a machine.
  if (!loopback) words.emplace_back(kLoopback);
  if (!disable) words.push_back(std::string(kDisable) + std::string(kMdns));
  std::string out;
  for (const auto& w : words) out += (out.empty() ? "" : " ") + w;
  return out;
}

namespace {

// Whether `flags` has the switch `name`, alone or with a value (the engine
// takes both); a longer name is another switch (--disable-gpu-vsync).
bool has_switch(std::string_view flags, std::string_view name) {
  for (const auto w : flag_words(flags)) {
    if (w == name || (w.starts_with(name) && w[name.size()] == '=')) return true;
  }
  return false;
}

constexpr std::string_view kDisableGpu = "--disable-gpu";

}  // namespace

bool software_scene_graph(std::string_view flags, bool backend_chosen) {
  return !backend_chosen && has_switch(flags, kDisableGpu);
}

std::vector<LocalAddress> local_addresses() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return {};
  std::vector<LocalAddress> found;
  for (const ifaddrs* i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr) continue;
    const int family = i->ifa_addr->sa_family;
    if (family != AF_INET && family != AF_INET6) continue;
    char text[INET6_ADDRSTRLEN] = {};
    const void* raw = family == AF_INET ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr)
                                        : static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(i->ifa_addr)->sin6_addr);
    if (!::inet_ntop(family, raw, text, sizeof text)) continue;
    found.push_back({text, (i->ifa_flags & IFF_LOOPBACK) != 0, (i->ifa_flags & IFF_UP) != 0});
  }
  ::freeifaddrs(list);
  return found;
}

std::vector<std::string> ice_local_addresses() {
  auto chosen = ice_local_addresses(local_addresses());
  if (!chosen.empty()) core::log::info("app", "tylko interfejs loopback - ICE na {}", chosen.front());
  return chosen;
}

}  // namespace vxr::app
