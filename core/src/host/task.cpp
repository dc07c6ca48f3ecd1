// The host task: start-up, the fair wait over its four sources, shutdown;
// and the handle and small helpers of the public header.
#include "runtime/process_info.h"
#include "crypto.h"
#include "host/host.h"
#include "host/state.h"
#include "identity.h"
#include "log/log.h"
#include "runtime/select.h"

namespace vxr::core::host {

namespace {
constexpr std::string_view kTarget = "vxr_core::host";
using namespace std::chrono_literals;

// Returns a non-null identity on every path, which run_host relies on when it asks for the public
// key without a check.
std::shared_ptr<const crypto::identity::HostIdentity> load_identity() {
  using crypto::identity::HostIdentity;
  auto dir = data_dir();
  // With no data directory there is nothing to load from or store to, so this run gets a freshly
  // generated identity.
  if (!dir) return std::make_shared<const HostIdentity>(HostIdentity::generate());
  auto loaded = HostIdentity::load_or_create(
      *dir, [](const std::string& line) { log::info("vxr_crypto::identity", "{}", line); });
  if (!loaded) {
    log::warn(kTarget, "klucz tozsamosci: {} - uzywam tymczasowego", loaded.error());
    return std::make_shared<const HostIdentity>(HostIdentity::generate());
  }
  return std::make_shared<const HostIdentity>(std::move(*loaded));
}

// The platform's missing permissions as events, then the crypto library and
// the host's identity.
std::shared_ptr<const crypto::identity::HostIdentity> start_up(
    const platform::PlatformPtr& platform, const runtime::Sender<HostEvent>& events) {
  // The platform may be null: start_host passes none when no make_platform hook is set.
  if (platform) {
    for (auto& kind : platform->missing_permissions()) {
      events.send(event::PermissionMissing{std::move(kind)});
    }
  }
  if (!crypto::init()) log::error(kTarget, "biblioteka kryptograficzna nie wystartowala");
  return load_identity();
}

// The signalling task as production starts it, on the host's clock.
SignalSpawner default_signal(std::shared_ptr<const runtime::Clock> clock) {
  // The clock is captured by value, so the returned spawner shares ownership of it and can be
  // called after this function has returned.
  return [clock](runtime::Executor ex, signal::SignalConfig c,
                 runtime::Receiver<proto::SignalOut> out, runtime::Sender<signal::SignalEvent> ev,
                 runtime::StopCellPtr st) {
    signal::Options options;
    options.clock = clock;
    return signal::spawn(std::move(ex), std::move(c), std::move(out), std::move(ev), std::move(st),
                         std::move(options));
  };
}

// The host's sources, none with priority: commands (until Shutdown or the
// last handle goes), the signalling events, the sessions' notes and the 1 s
// tick, due at once; missed ticks follow back to back.
runtime::Task<void> serve(Host& host, runtime::Executor ex, const runtime::Clock& clock,
                          runtime::Receiver<HostCmd>& commands,
                          runtime::Receiver<signal::SignalEvent>& events,
                          runtime::Receiver<session::SessionNote>& notes) {
  // One waker serves all three queues, so the single wait at the end of the loop covers each of
  // them as well as the tick.
  auto waker = runtime::make_waker(ex);
  commands.attach(waker);
  events.attach(waker);
  notes.attach(waker);
  runtime::FairPoller poller;
  auto next_tick = clock.now();
  bool events_on = true;
  bool notes_on = true;
  bool leave = false;

  while (!leave) {
    const int handled = poller.poll({
        [&] {
          auto c = commands.try_recv();
          if (!c) {
            // An empty queue is not yet the end; it is finished once no sender is left. Returning
            // true then counts as work done, so the loop goes straight to its condition instead of
            // waiting.
            if (commands.finished()) leave = true;
            return leave;
          }
          if (std::holds_alternative<cmd::Shutdown>(*c)) {
            leave = true;
          } else {
            host.on_command(std::move(*c));
          }
          return true;
        },
        [&] {
          if (!events_on) return false;
          auto e = events.try_recv();
          if (!e) {
            // A finished source is switched off and the host serves on; in this loop only the
            // command queue can end the serving.
            if (events.finished()) events_on = false;
            return false;
          }
          host.on_signal(std::move(*e));
          return true;
        },
        [&] {
          if (!notes_on) return false;
          auto n = notes.try_recv();
          if (!n) {
            if (notes.finished()) notes_on = false;
            return false;
          }
          host.on_note(std::move(*n));
          return true;
        },
        [&] {
          const auto now = clock.now();
          if (now < next_tick) return false;
          // Counted from the due time, not from now, so the rhythm does not drift. If the tick due
          // at 10 s is polled at 12.5 s, next_tick goes to 11, 12 and 13: three ticks run, each
          // given 12.5 s as its time.
          next_tick += 1s;
          host.on_tick(now);
          host.announce_blocker();
          return true;
        },
    });
    // Reached with a negative result only when no source had work. The wait is bounded by
    // next_tick, so quiet queues cannot hold up a tick.
    if (handled < 0) co_await waker->wait_until(clock, next_tick);
  }
}

// After the sessions were told to end: their notes until every one has
// reported its end or `limit` has come. Notes are handled as while serving
// (a session's last summary or transfer still reaches the application); the
// rest of the host's sources are no longer read.
runtime::Task<void> await_sessions(Host& host, runtime::Executor ex, const runtime::Clock& clock,
                                   runtime::Receiver<session::SessionNote>& notes,
                                   runtime::Clock::time_point limit) {
  auto waker = runtime::make_waker(ex);
  notes.attach(waker);
  // Handling the notes is what empties running(): a session leaves it when its end is reported, so
  // on_note must go on being called here.
  while (!host.running().empty()) {
    if (auto n = notes.try_recv()) {
      host.on_note(std::move(*n));
      // Notes already queued are taken before the limit is looked at, so one that arrived in time
      // is handled even if the limit has passed meanwhile.
      continue;
    }
    if (notes.finished() || clock.now() >= limit) break;
    co_await waker->wait_until(clock, limit);
  }
  // Nothing is left here when all sessions ended in time. An id held twice in the multiset is
  // logged twice.
  for (const auto& id : host.running()) {
    log::warn(kTarget, "sesja {}: nie zakonczyla sie w ciagu {} s - host konczy bez niej", id,
              kSessionEndLimit.count());
  }
}

// Every session ended, their byes given time to go out; then the sessions'
// own end awaited (bounded), the signalling task stopped and awaited.
runtime::Task<void> shut_down(Host& host, runtime::Executor ex, const runtime::Clock& clock,
                              runtime::Receiver<session::SessionNote>& notes,
                              runtime::StopCell& stop, runtime::Join& signal_join) {
  // Taken before the sessions are told to end, so the pause below uses up part of the allowance
  // instead of adding to it.
  const auto limit = clock.now() + kSessionEndLimit;
  host.end_all();
  co_await runtime::sleep_for(clock, 100ms);
  auto awaiting = await_sessions(host, ex, clock, notes, limit);
  co_await std::move(awaiting);
  // The byes travel through the signalling task's queue, so they have to be sent before that task
  // is told to stop, and after the wait so that a session's summary can go ahead of its bye.
  host.flush_byes();
  stop.set();
  co_await signal_join.wait();
}

runtime::Task<void> run_host(runtime::Executor ex, HostConfig config,
                             runtime::Sender<HostEvent> events, HostHooks hooks,
                             platform::PlatformPtr platform, std::vector<std::string> ice_urls,
                             runtime::Receiver<HostCmd> commands) {
  // signal_tx carries messages from the host to the signalling task, event_tx brings that task's
  // events back, and note_tx brings in what the sessions report.
  auto [signal_tx, signal_out_rx] = runtime::make_queue<proto::SignalOut>();
  auto [event_tx, event_rx] = runtime::make_queue<signal::SignalEvent>();
  auto [note_tx, note_rx] = runtime::make_queue<session::SessionNote>();
  auto stop = std::make_shared<runtime::StopCell>();
  const auto clock = hooks.clock ? hooks.clock : runtime::system_clock();

  auto identity = start_up(platform, events);
  const std::string pub = identity->public_key_text();
  session::HostServices services{std::move(hooks.desktop_picture), std::move(hooks.diagnostics),
                                 std::move(hooks.remote_input)};
  // The identity and both senders are copied into the setup, since they are still used below; the
  // hooks' services and spawner are moved.
  Host host(Host::Setup{ex, clock, platform, identity, std::move(hooks.spawn_session),
                        std::move(ice_urls), events, signal_tx, note_tx, config.force_relay,
                        std::move(services)});
  // This local sender would otherwise count as a live one for as long as this frame exists, and
  // the note queue could not finish before then.
  note_tx.reset();  // sessions get theirs from the host
  // Without a check_desktop hook the desktop counts as one that can be hosted. This comes before
  // serve(), as prepare() must precede the first command, event or note.
  host.prepare(hooks.check_desktop ? hooks.check_desktop() : std::nullopt,
               std::move(hooks.make_spawner));
  // The plain password takes precedence: when both are configured, the hash is not used.
  if (config.unattended_password) {
    host.unattended().set_password(config.unattended_password);
  } else {
    host.unattended().set_hash(config.unattended_password_hash);
  }

  // A hook given by the caller replaces the real signalling task; the default runs on the same
  // clock as the host.
  if (!hooks.spawn_signal) hooks.spawn_signal = default_signal(clock);
  runtime::Join signal_join =
      hooks.spawn_signal(ex,
                         signal::SignalConfig{config.signal_url, config.device_id,
                                              config.device_key, config.name, pub},
                         std::move(signal_out_rx), std::move(event_tx), stop);
  signal_tx.reset();  // the host and its sessions hold the others

  // Shutdown and the loss of the last handle both end serve() normally, so either way the same
  // orderly shutdown follows.
  auto serving = serve(host, ex, *clock, commands, event_rx, note_rx);
  co_await std::move(serving);
  auto ending = shut_down(host, ex, *clock, note_rx, *stop, signal_join);
  co_await std::move(ending);
  commands.close();
}

// The host task, then its end announced (also when it threw: the spawn
// logs that), once its frame and with it the host are gone.
runtime::Task<void> run_and_announce(runtime::Task<void> host, std::shared_ptr<HostEnded> ended) {
  try {
    co_await std::move(host);
  } catch (...) {
    // Announced on failure too, or callbacks waiting in on_ended would never run; the exception
    // then goes on to the spawn.
    ended->set();
    throw;
  }
  ended->set();
}

}  // namespace

bool HostEnded::ended() const {
  std::lock_guard lock(mutex_);
  return ended_;
}

// Runs f exactly once: later from set() if the host is still running, otherwise at once on the
// caller's thread.
void HostEnded::on_ended(std::function<void()> f) {
  {
    // The check and the push share one lock. Were it released between them, set() could empty the
    // list in the gap and f would be left waiting for good.
    std::lock_guard lock(mutex_);
    if (!ended_) {
      waiting_.push_back(std::move(f));
      return;
    }
  }
  f();
}

// Only the first call has an effect. The callbacks are swapped out under the lock and run after it
// is released, so one of them may call ended() or on_ended() without deadlocking on the mutex.
void HostEnded::set() {
  std::vector<std::function<void()>> waiting;
  {
    std::lock_guard lock(mutex_);
    if (ended_) return;
    ended_ = true;
    waiting.swap(waiting_);
  }
  for (auto& f : waiting) f();
}

// A handle with no HostEnded has no task to wait for, so f runs at once.
void HostHandle::on_ended(std::function<void()> f) const {
  if (ended_) {
    ended_->on_ended(std::move(f));
  } else {
    f();
  }
}

// Like the other calls on the handle, this only queues a command for the host task and reports
// nothing back. The text is copied because the command may outlive the caller's buffer.
void HostHandle::accept(std::string_view session, const proto::Perm& perm) const {
  send(cmd::Accept{std::string(session), perm});
}
void HostHandle::reject(std::string_view session) const { send(cmd::Reject{std::string(session)}); }
void HostHandle::end(std::string_view session) const { send(cmd::End{std::string(session)}); }
void HostHandle::set_permissions(std::string_view session, const proto::Perm& perm) const {
  send(cmd::SetPermissions{std::string(session), perm});
}
void HostHandle::send_chat(std::string_view session, std::string_view text) const {
  send(cmd::SendChat{std::string(session), std::string(text)});
}
void HostHandle::set_unattended_password_hash(std::optional<std::string> phc) const {
  send(cmd::SetUnattendedPasswordHash{std::move(phc)});
}
// The reply end travels inside the command and the caller keeps the waiting end, through which the
// outcome arrives.
runtime::ReplyWait<Done> HostHandle::prepare_update(std::string path) const {
  auto [reply, wait] = runtime::make_reply<Done>();
  send(cmd::PrepareUpdate{std::move(path), std::move(reply)});
  // The move must be written out: a structured binding is not moved implicitly on return.
  return std::move(wait);
}
void HostHandle::restore_after_update(std::string path) const {
  send(cmd::RestoreAfterUpdate{std::move(path)});
}
void HostHandle::cancel_transfer(std::string_view session, uint32_t transfer) const {
  send(cmd::CancelTransfer{std::string(session), transfer});
}
void HostHandle::answer_file_request(std::string_view session, uint32_t transfer,
                                     bool allow) const {
  send(cmd::AnswerFileRequest{std::string(session), transfer, allow});
}
void HostHandle::disable_input_guard(std::string_view session) const {
  send(cmd::DisableInputGuard{std::string(session)});
}
void HostHandle::send(HostCmd cmd) const { tx_.send(std::move(cmd)); }

HostHandle start_host(runtime::Executor ex, HostConfig config, runtime::Sender<HostEvent> events,
                      HostHooks hooks) {
  auto platform = hooks.make_platform ? hooks.make_platform() : nullptr;
  if (!hooks.desktop_picture) hooks.desktop_picture = system_desktop_picture();
  if (!hooks.diagnostics) hooks.diagnostics = system_diagnostics();
  std::vector<std::string> ice_urls{std::string(kStunUrl)};
  auto [tx, rx] = runtime::make_queue<HostCmd>();
  // The strand keeps the host's handlers from running at the same time even if several threads run
  // the executor, which is what lets Host do without locks.
  auto strand = asio::make_strand(ex);
  auto ended = std::make_shared<HostEnded>();
  auto host = run_host(strand, std::move(config), std::move(events), std::move(hooks), std::move(platform),
                       std::move(ice_urls), std::move(rx));
  runtime::spawn(strand, run_and_announce(std::move(host), ended), "host");
  // The handle gets the only command sender. Once it and its copies are gone the queue finishes,
  // and the host shuts down as if told to.
  return HostHandle(std::move(tx), std::move(ended));
}

bool RemoteInputStamp::within(uint64_t ms) const {
  // Not the runtime's wall clock: that one reads 0 before 1970, which must answer true here.
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  return remote_input_within(ms, last_ms(), now);
}

// With ms = 500 and last_ms = 10000, a now_ms of 10400 gives 400 and true, 10600 gives 600 and
// false. A last_ms of 0 means no input was stamped and answers false whatever the clock says.
bool remote_input_within(uint64_t ms, uint64_t last_ms, int64_t now_ms) {
  if (last_ms == 0) return false;
  // Has to come before the cast, which would turn a negative time into a huge one and the answer
  // into false.
  if (now_ms < 0) return true;
  const auto now = static_cast<uint64_t>(now_ms);
  // A stamp later than now, as after the clock was set back, counts as 0 ms old; the plain
  // unsigned subtraction would wrap round.
  const uint64_t elapsed = now > last_ms ? now - last_ms : 0;
  return elapsed <= ms;
}

// Whole seconds, rounded down: 1999 ms gives 1. A time at or before 1970 gives 0 instead of
// wrapping to a huge unsigned value.
uint64_t now_secs(const runtime::Clock& clock) {
  const int64_t ms = clock.unix_millis();
  return ms > 0 ? static_cast<uint64_t>(ms / 1000) : 0;
}

// Accepts ASCII letters, digits, dot, plus and minus, so "1.2.0-rc.1" passes while a space, a
// slash or a non-ASCII byte fails. An empty string passes, as the loop finds nothing to refuse; a
// caller that needs a version must check for that itself.
bool valid_version(std::string_view version) {
  for (unsigned char c : version) {
    const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                    c == '.' || c == '+' || c == '-';
    if (!ok) return false;
  }
  return true;
}

}  // namespace vxr::core::host
