// The host task's state and handlers (internal to the host module; its tests
// drive the handlers directly with a manual clock).
//
// Thread contract: one Host belongs to one task; every handler runs to
// completion on it and none waits, except the update hand-over, which starts
// a small task of its own on the given executor. No lock anywhere.
#pragma once

#include "host/auth.h"
#include "host/commands.h"
#include "host/grace.h"
#include "host/host.h"
#include "host/trust.h"
#include "pake.h"
#include "platform/platform.h"
#include "proto/perm.h"
#include "proto/signalling.h"
#include "runtime/asio.h"
#include "runtime/clock.h"
#include "runtime/queue.h"
#include "session/commands.h"
#include "signal/signal.h"

#include <atomic>
#include <map>
#include <memory>
#include <set>
#include <optional>
#include <string>
#include <vector>

namespace vxr::crypto::identity {
class HostIdentity;
}

namespace vxr::core::host {

using Instant = runtime::Clock::time_point;

inline constexpr std::chrono::seconds kHelloDeadline{30};
inline constexpr std::chrono::seconds kAskDeadline{60};
inline constexpr std::chrono::seconds kLimitWarning{60};
inline constexpr uint64_t kKeyChangeWindowSecs = 604800;  // 7 days

// The most sessions not yet authorised (waiting for the hello, a password
// reply or the local user) that one viewer and all viewers together may
// have. Each holds a session task and, once its offer has come, a WebRTC
// peer with its pipeline and threads, and without a cap only the hello
// deadline would end them. A viewer needs one at a time, two while its
// previous attempt is still being ended; a handful of people asking at once
// is the most one desktop sees. A request beyond either is refused at once.
inline constexpr size_t kPendingPerViewer = 2;
inline constexpr size_t kPendingOverall = 8;

enum class EntryState { Undecided, PreAccepted, Asked, Active };

// One viewer session in the sessions table.
struct Entry {
  std::optional<proto::Invite> invite;  // merged with this host's own invitation
  std::optional<crypto::pake::HostPake> pake;
  std::string from_id;
  std::string from_name;
  std::optional<std::string> from_alias;
  std::optional<std::string> message;
  std::optional<std::string> account;
  std::optional<std::string> key;  // confirmed by the offer's attestation (hello)
  std::optional<Instant> deadline;
  std::optional<Instant> limit_at;
  bool limit_warned = false;
  std::optional<proto::Perm> granted;
  EntryState state = EntryState::Undecided;
  proto::Perm pre_accepted;  // the user's set while PreAccepted
  session::CmdSender cmd_tx;
  std::optional<std::string> access;  // "reconnect" or "unattended" before authorisation
  std::optional<std::string> pake_hash;  // the stored hash the pending exchange started from
  bool changed = false;
  bool same_account = false;
  // The server has announced another viewer under this session's id (a
  // restarted server numbers its sessions afresh): a message naming the id
  // may now come from that viewer, so none reaches this session any more,
  // and no bye of this session goes out under the id.
  bool id_taken = false;
};

struct Decision {
  enum class Kind { Authorize, Deny, AskUser };
  Kind kind = Kind::AskUser;
  proto::Perm perm;    // Authorize
  std::string reason;  // Deny

  static Decision authorize(const proto::Perm& p) { return {Kind::Authorize, p, {}}; }
  static Decision deny(std::string r) { return {Kind::Deny, {}, std::move(r)}; }
  static Decision ask() { return {}; }
};

// Debug notation: Authorize(Perm { ... }), Deny("locked"), AskUser.
std::string to_text(const Decision& d);

// The permission set of a session admitted by the unattended password.
proto::Perm unattended_perm();

class Host {
 public:
  struct Setup {
    runtime::Executor ex;  // where the update hand-over's bye task runs
    std::shared_ptr<const runtime::Clock> clock;
    platform::PlatformPtr platform;
    std::shared_ptr<const crypto::identity::HostIdentity> identity;
    session::Spawner spawn_session;
    std::vector<std::string> ice_urls;
    runtime::Sender<HostEvent> events;
    runtime::Sender<proto::SignalOut> signal_tx;
    session::NoteSender note_tx;
    bool force_relay = false;
    // What every session gets beside the platform.
    session::HostServices services;
  };

  explicit Host(Setup setup);

  // Before the first command, event or note: why this desktop cannot be
  // hosted ("wayland"; none: it can), and the factory of the spawner while
  // the setup gave none (HostHooks), tried at once. Each says so in the log.
  void prepare(std::optional<std::string> unsupported, SpawnerFactory make_spawner);

  // Every command but Shutdown, which the task loop handles.
  void on_command(HostCmd cmd);
  void on_signal(signal::SignalEvent event);
  void on_note(session::SessionNote note);
  void on_tick(Instant now);
  // What keeps this host from serving anyone, said again with every tick as
  // PermissionMissing: the application's main window learns it from the
  // event alone and may not have been listening the first time.
  void announce_blocker() const;
  // Shutdown: every session ended "closed".
  void end_all();
  // Sends every bye still waiting for its session's summary (at shutdown,
  // once the sessions have had their time to end).
  void flush_byes();
  // The sessions started and not yet reported ended (note Ended), whether
  // still in the table or already ended by the host: at shutdown the host
  // waits for these. A session whose command queue was already closed when
  // it was started has no task of its own and is not counted.
  const std::multiset<std::string>& running() const { return running_; }

  auth::Unattended& unattended() { return unattended_; }

  // Observation for tests.
  const std::map<std::string, Entry>& sessions() const { return sessions_; }
  const GrantTable& grants() const { return grants_; }
  const TrustStore& trust() const { return trust_; }
  const std::optional<proto::TurnInfo>& turn() const { return turn_; }

 private:
  Instant now() const { return clock_->now(); }
  uint64_t wall_secs() const;

  // sends; a closed queue drops the item
  void emit(HostEvent event) const;
  void to_session(const Entry& entry, session::SessionCmd cmd) const;
  void bye(const std::string& session, std::string reason) const;

  // admission
  void on_incoming(signal::SignalEvent::Incoming in);
  // A request under the id of a session of ours: refused, and the session
  // that holds the id cut off from the signalling under it.
  void id_in_use(const signal::SignalEvent::Incoming& in);
  // Why a new request of `viewer` cannot be taken now, or none: the desktop,
  // too many pending sessions, no spawner.
  std::optional<std::string> cannot_take(const std::string& viewer);
  // A spawner, made now when a factory is waiting to succeed; false when
  // there is none.
  bool ensure_spawner();
  // Refuses a request that got no session: the viewer hears "rejected" at
  // once; the application hears nothing, as it never heard of the request.
  void turn_away(const std::string& session, const std::string& from_id,
                 const std::string& reason) const;
  // What keeps this host from serving anyone (PermissionMissing's kind), or
  // none.
  std::optional<std::string> blocker() const;
  void on_bye(signal::SignalEvent::Bye in);
  void on_update_available(const std::string& version);
  void on_hello(session::note::Hello hello);
  void decide(const std::string& session, Decision tentative);
  // decide's parts. A live session of the same viewer, the one a new session
  // may let in again or replace.
  struct Live {
    std::string id;
    proto::Perm perm;
    std::optional<std::string> key;
  };
  // An invited session: what its invite allows, unless already refused.
  Decision invited(const Entry& entry, Decision decision) const;
  std::vector<Live> live_of(const std::string& session, const Entry& entry) const;
  // A decision still to ask the user, unless the viewer's key is that of a live
  // session or a grant (let in again) or of a remembered computer (`trusted`).
  Decision recognise(const std::string& session, Entry& entry, const std::vector<Live>& live,
                     Decision decision, bool& trusted);
  proto::Invite merge_invite(proto::Invite invite) const;
  std::vector<session::IceServer> ice_servers() const;

  // outcomes
  void apply_decision(const std::string& session, const Decision& decision, bool trusted);
  void authorize(const std::string& session, proto::Perm perm, bool trusted);
  void refuse(const std::string& session, const std::string& reason);
  void end_session(const std::string& session, const std::string& bye_reason,
                   const std::string& end_reason);
  void remember_recent(const Entry& entry);
  // The bye of an ended session that sends its viewer a summary: after the
  // summary (and the pause it is given), at the session's own end, or at
  // kSessionEndLimit, whichever comes first.
  struct PendingBye {
    std::string reason;
    Instant limit;
    std::shared_ptr<std::atomic<bool>> sent = std::make_shared<std::atomic<bool>>(false);
  };
  void bye_after_summary(const std::string& session);
  void send_pending_bye(const std::string& session);

  // unattended access
  void on_pake_reply(session::note::PakeReply reply);
  // Whether `viewer` may start a password exchange now: none of its own
  // pending, and fewer pending in all than the overall allowance left.
  // (A repeated hello of `session` replaces that session's own exchange.)
  bool exchange_allowed(const std::string& session, const std::string& viewer) const;

  // commands
  void accept(const std::string& session, const proto::Perm& perm);
  void reject(const std::string& session);
  void end_by_user(const std::string& session);
  void set_permissions(const std::string& session, proto::Perm perm);
  void prepare_update(const std::filesystem::path& path, runtime::Reply<Done> done);
  void restore_after_update(const std::filesystem::path& path);
  void accept_and_remember(const std::string& session, const proto::Perm& perm);
  void revoke_trusted(const std::string& from_id);
  void forward(const std::string& session, session::SessionCmd cmd) const;

  runtime::Executor ex_;
  std::shared_ptr<const runtime::Clock> clock_;
  platform::PlatformPtr platform_;
  session::HostServices services_;
  std::shared_ptr<const crypto::identity::HostIdentity> identity_;
  session::Spawner spawn_session_;
  std::vector<std::string> ice_urls_;
  runtime::Sender<HostEvent> events_;
  runtime::Sender<proto::SignalOut> signal_tx_;
  session::NoteSender note_tx_;
  bool force_relay_ = false;
  std::optional<std::string> unsupported_;
  SpawnerFactory make_spawner_;
  bool spawner_failed_ = false;  // the factory's last try failed

  auth::Unattended unattended_;
  std::optional<proto::TurnInfo> turn_;
  TrustStore trust_;
  std::map<std::string, Entry> sessions_;
  std::multiset<std::string> running_;
  std::map<std::string, PendingBye> byes_;
  std::map<std::string, LocalInvite> invites_;
  GrantTable grants_;
  bool allow_own_devices_ = false;
  bool allow_own_device_files_ = false;
};

}  // namespace vxr::core::host
