// Outcomes: authorising, refusing and ending sessions, the one-second tick
// with its deadlines and invitation limits, and the notes of running sessions.
#include "log/debug_text.h"
#include "host/host.h"
#include "host/state.h"
#include "log/log.h"
#include "runtime/task.h"

#include <atomic>
#include <cmath>
#include <utility>

namespace vxr::core::host {

namespace {
constexpr std::string_view kTarget = "vxr_core::host";

// A permission passes when both sides allow it. Fields not listed, such as files_from_host, get
// the default of a new Perm.
proto::Perm mask_by_invite(const proto::Perm& p, const proto::InvitePerm& allowed) {
  proto::Perm out;
  out.input = p.input && allowed.input;
  out.clipboard = p.clipboard && allowed.clipboard;
  out.files = p.files && allowed.files;
  out.audio = p.audio && allowed.audio;
  return out;
}
}  // namespace

Host::Host(Setup s)
    : ex_(std::move(s.ex)),
      clock_(std::move(s.clock)),
      platform_(std::move(s.platform)),
      services_(std::move(s.services)),
      identity_(std::move(s.identity)),
      spawn_session_(std::move(s.spawn_session)),
      ice_urls_(std::move(s.ice_urls)),
      events_(std::move(s.events)),
      signal_tx_(std::move(s.signal_tx)),
      note_tx_(std::move(s.note_tx)),
      force_relay_(s.force_relay) {}

uint64_t Host::wall_secs() const { return now_secs(*clock_); }

void Host::emit(HostEvent event) const { events_.send(std::move(event)); }

void Host::to_session(const Entry& entry, session::SessionCmd cmd) const {
  entry.cmd_tx.send(std::move(cmd));
}

namespace {
// A free function: g++ 12 mishandles by-value parameters of coroutine lambdas.
// `sent`, when given, is shared with the other ways the same bye may go out.
runtime::Task<void> later_bye(std::shared_ptr<const runtime::Clock> clock, Instant at,
                              runtime::Sender<proto::SignalOut> signal_tx, std::string session,
                              std::string reason, std::shared_ptr<std::atomic<bool>> sent) {
  co_await runtime::sleep_until(*clock, at);
  // exchange() returns the old value, so whoever sets the flag first sends the bye and the other
  // leaves. Without a flag the bye goes out unconditionally.
  if (sent && sent->exchange(true)) co_return;
  signal_tx.send(proto::SignalOut{proto::SignalOut::Bye{std::move(session), std::move(reason)}});
}
}  // namespace

void Host::bye(const std::string& session, std::string reason) const {
  signal_tx_.send(proto::SignalOut{proto::SignalOut::Bye{session, std::move(reason)}});
}

// Authorize and Deny are carried out at once. For AskUser an early accept() may already hold the
// answer; otherwise the question goes to both the session and the application.
void Host::apply_decision(const std::string& session, const Decision& decision, bool trusted) {
  switch (decision.kind) {
    case Decision::Kind::Authorize:
      authorize(session, decision.perm, trusted);
      return;
    case Decision::Kind::Deny:
      refuse(session, decision.reason);
      return;
    case Decision::Kind::AskUser:
      break;
  }
  auto it = sessions_.find(session);
  if (it == sessions_.end()) return;
  Entry& entry = it->second;
  // The user has already said yes, so no question is shown. `trusted` is false because a person
  // admitted the viewer.
  if (entry.state == EntryState::PreAccepted) {
    authorize(session, entry.pre_accepted, false);
    return;
  }
  // From here accept() admits the session directly, and on_tick() refuses it with "timeout" once
  // the deadline passes.
  entry.state = EntryState::Asked;
  entry.deadline = now() + kAskDeadline;
  std::optional<std::string> reason;
  // Explains why a device of the same account still has to ask. The switch is tested first, so a
  // changed device with the switch off reports "own_devices_off".
  if (entry.same_account && !entry.invite) {
    if (!allow_own_devices_) {
      reason = "own_devices_off";
    } else if (entry.changed) {
      reason = "trust_blocked";
    }
  }
  to_session(entry, session::cmd::NeedsApproval{reason});
  emit(event::IncomingRequest{session, entry.from_id, entry.from_name, entry.from_alias,
                              entry.changed, entry.message, entry.invite});
}

void Host::authorize(const std::string& session, proto::Perm perm, bool trusted) {
  auto it = sessions_.find(session);
  if (it == sessions_.end()) return;
  Entry& entry = it->second;
  // Masked before anything is stored or sent, so `granted`, the session and the application see
  // the same reduced permissions.
  if (entry.invite) {
    perm = mask_by_invite(perm, entry.invite->perm);
    // A limit that is absent or 0 means none. The time runs from admission, not from the request:
    // 600 gives a limit 600 s from now.
    if (entry.invite->session_limit_secs && *entry.invite->session_limit_secs != 0) {
      entry.limit_at = now() + std::chrono::seconds(*entry.invite->session_limit_secs);
      entry.limit_warned = false;
    }
  }
  // An invitation or a changed entry rules out own-device treatment even within the same account.
  const bool own = !entry.invite && entry.same_account && allow_own_devices_ && !entry.changed;
  // For an own device the switch decides on files_from_host, whatever the caller passed; a
  // remembered computer never gets it. In the remaining cases `perm` stays as it came.
  if (own) {
    perm.files_from_host = allow_own_device_files_;
  } else if (trusted) {
    perm.files_from_host = false;
  }
  to_session(entry, session::cmd::OwnDeviceFiles{own && allow_own_device_files_});
  entry.state = EntryState::Active;
  // Without this, on_tick() would end the admitted session when the time for asking runs out.
  entry.deadline.reset();
  entry.granted = perm;

  // The first match names the access, so an own device that also proved the unattended password is
  // reported as "own_device". `entry.access` is set by on_pake_reply().
  std::string access = "attended";
  if (entry.invite) {
    access = "invite";
  } else if (own) {
    access = "own_device";
  } else if (trusted) {
    access = "trusted";
  } else if (entry.access) {
    access = *entry.access;
  }
  log::info(kTarget, "sesja {} ({}): autoryzowana ({})", session, entry.from_id, access);
  to_session(entry, session::cmd::Authorized{perm});
  emit(event::SessionStarted{session, entry.from_name, access,
                             own ? entry.account : std::optional<std::string>{}, perm, trusted,
                             own});
}

void Host::refuse(const std::string& session, const std::string& reason) {
  auto it = sessions_.find(session);
  if (it == sessions_.end()) return;
  // Moved out before the erase, because the sender inside the entry is still needed for the Denied
  // message.
  Entry entry = std::move(it->second);
  sessions_.erase(it);
  log::info(kTarget, "sesja {} ({}): odmowa - {}", session, entry.from_id, reason);
  to_session(entry, session::cmd::Denied{reason});
  if (entry.id_taken) {
    emit(event::SessionEnded{session, reason});
    return;
  }
  // The bye follows once the session's "auth_denied" has had its pause to
  // reach the viewer: a viewer that hears the bye first ends with
  // "rejected" and never learns it was the password or the lock-out.
  runtime::spawn(ex_,
                 later_bye(clock_, now() + session::kEndPause, signal_tx_, session,
                           reason == "timeout" ? "timeout" : "rejected", nullptr),
                 "host-bye");
  emit(event::SessionEnded{session, reason});
}

// `bye_reason` is what the viewer's side hears through the server, `end_reason` what the log and
// the application get. An unknown id does nothing, so ending a session twice gives one event.
void Host::end_session(const std::string& session, const std::string& bye_reason,
                       const std::string& end_reason) {
  auto it = sessions_.find(session);
  if (it == sessions_.end()) return;
  Entry entry = std::move(it->second);
  sessions_.erase(it);
  log::info(kTarget, "sesja {} ({}): koniec - {}", session, entry.from_id, end_reason);
  // An admitted viewer may reconnect after this end. Callers that must prevent it reset `granted`
  // first.
  remember_recent(entry);
  to_session(entry, session::cmd::Close{});
  // An admitted session ends by sending its viewer the summary; a viewer
  // that hears the bye first ends at once and never gets it.
  if (entry.id_taken) {
    // The id names another viewer now: its bye would end that one.
  } else if (entry.state == EntryState::Active && running_.contains(session)) {
    // The bye now waits for the first of three: the pause after the summary, the session's Ended
    // note, or this limit, checked in on_tick().
    byes_.insert_or_assign(session, PendingBye{bye_reason, now() + kSessionEndLimit});
  } else {
    // No summary is awaited from a session that was not admitted or no longer runs, so the bye
    // goes at once.
    bye(session, bye_reason);
  }
  emit(event::SessionEnded{session, end_reason});
}

void Host::bye_after_summary(const std::string& session) {
  auto it = byes_.find(session);
  if (it == byes_.end()) return;
  // The summary has been handed to the channel; it gets the pause a
  // refusal's last message gets. The session's own end may send it sooner.
  runtime::spawn(ex_,
                 later_bye(clock_, now() + session::kEndPause, signal_tx_, session,
                           it->second.reason, it->second.sent),
                 "host-bye");
}

void Host::send_pending_bye(const std::string& session) {
  auto it = byes_.find(session);
  if (it == byes_.end()) return;
  if (!it->second.sent->exchange(true)) bye(session, it->second.reason);
  // Erased even when the delayed task has already sent the bye. flush_byes() passes the key stored
  // inside this entry, so `session` must not be used after this line.
  byes_.erase(it);
}

// Ends because send_pending_bye() removes the entry it is given, whether or not it sends.
void Host::flush_byes() {
  while (!byes_.empty()) send_pending_bye(byes_.begin()->first);
}

void Host::remember_recent(const Entry& entry) {
  // Invited, unadmitted and revoked sessions leave no grant. For the others the window starts at
  // the session's end, not at its admission.
  if (entry.invite || entry.state != EntryState::Active || !entry.granted) return;
  grants_.insert_or_assign(entry.from_id, RecentViewer{now(), *entry.granted, entry.key});
}

// Ids are copied first, since end_session() erases entries. Admitted sessions still running merely
// get a pending bye here.
void Host::end_all() {
  std::vector<std::string> ids;
  for (const auto& [id, entry] : sessions_) ids.push_back(id);
  for (const auto& id : ids) end_session(id, "closed", "closed");
}

void Host::on_tick(Instant now) {
  prune_grants(grants_, now);

  // A session that has not ended in time gets its bye without a summary.
  std::vector<std::string> overdue;
  // Collected first, because sending a pending bye erases it from this table.
  for (const auto& [id, pending] : byes_) {
    if (pending.limit <= now) overdue.push_back(id);
  }
  for (const auto& id : overdue) send_pending_bye(id);

  std::vector<std::pair<std::string, uint64_t>> warned;
  std::vector<std::string> expired;
  for (auto& [id, entry] : sessions_) {
    if (!entry.limit_at) continue;
    // At exactly `limit_at` the session counts as expired.
    if (now < *entry.limit_at) {
      const auto left = *entry.limit_at - now;
      // The flag allows one warning per admission, although the condition stays true on later
      // ticks.
      if (!entry.limit_warned && left <= kLimitWarning) {
        entry.limit_warned = true;
        const double secs = std::chrono::duration<double>(left).count();
        // Rounds to the nearest second: 29.6 s left is announced as 30.
        const auto rounded = static_cast<uint64_t>(std::llround(secs));
        to_session(entry, session::cmd::SessionLimit{rounded});
        warned.emplace_back(id, rounded);
      }
    } else {
      expired.push_back(id);
    }
  }
  for (auto& [id, secs] : warned) emit(event::SessionLimit{id, secs});
  for (const auto& id : expired) end_session(id, "closed", "invite_limit");

  // Gathered after the expired sessions were erased, so one that is overdue on both counts is
  // ended once.
  std::vector<std::pair<std::string, EntryState>> due;
  for (const auto& [id, entry] : sessions_) {
    if (entry.deadline && *entry.deadline <= now) due.emplace_back(id, entry.state);
  }
  for (const auto& [id, state] : due) {
    // A viewer waiting for the user gets a refusal with its message. One still undecided is
    // closed; authorize() has cleared the deadline of admitted ones.
    if (state == EntryState::Asked) {
      refuse(id, "timeout");
    } else {
      end_session(id, "timeout", "timeout");
    }
  }
}

void Host::on_note(session::SessionNote note) {
  namespace n = session::note;
  std::visit(Overloaded{
                 [&](n::Hello& h) { on_hello(std::move(h)); },
                 [&](n::PakeReply& r) { on_pake_reply(std::move(r)); },
                 [&](n::Recording& r) {
                   emit(event::Recording{r.session, r.peer, r.on});
                 },
                 [&](n::Transfer& t) {
                   if (t.state != "progress") {
                     log::info(kTarget, "sesja {}: transfer {} {} {}: {} ({}/{} B)", t.session,
                               t.id, t.direction, t.kind, t.state, t.done, t.total);
                   }
                   emit(event::Transfer{t.session, t.id, t.direction, t.kind, std::move(t.files),
                                        t.done, t.total, t.state});
                 },
                 [&](n::Chat& c) {
                   auto it = sessions_.find(c.session);
                   // Chat still queued from a session that has ended or was not admitted does not
                   // reach the application.
                   if (it != sessions_.end() && it->second.state == EntryState::Active) {
                     emit(event::Chat{c.session, c.text});
                   }
                 },
                 [&](n::Wallpaper& w) {
                   emit(event::Wallpaper{w.session, w.hidden});
                 },
                 [&](n::Summary& s) {
                   // When the host ended the session, this event follows SessionEnded and releases
                   // the waiting bye. With no bye waiting, it is just an event.
                   emit(event::SessionSummary{s.session, std::move(s.summary)});
                   bye_after_summary(s.session);
                 },
                 [&](n::InputGuardSuspicious& g) { emit(event::InputGuardSuspicious{g.session}); },
                 [&](n::Closed& c) {
                   // The viewer's side hears "failed" or "closed", the application the session's
                   // own reason. If the host ended the session first, its entry is gone and this
                   // does nothing.
                   end_session(c.session, c.reason == "failed" ? "failed" : "closed", c.reason);
                 },
                 [&](n::Ended& e) {
                   // Removed before the bye is sent, so a later end_session() no longer waits for
                   // a summary that cannot come.
                   if (auto at = running_.find(e.session); at != running_.end()) running_.erase(at);
                   send_pending_bye(e.session);
                 },
                 [&](n::CaptureError& e) {
                   log::warn(kTarget, "sesja {}: przechwytywanie: {}", e.session, e.message);
                   // A capture error does not end the session here; a host without a platform
                   // object has no permissions to look up.
                   if (!platform_) return;
                   for (const auto& kind : platform_->missing_permissions()) {
                     if (kind == "screen_recording") emit(event::PermissionMissing{kind});
                   }
                 },
             },
             note);
}

// Limits password exchanges running at once. A viewer with another one open is turned away, and
// the other open ones must stay below the allowance left: with 3 left, 2 others let this one start
// and 3 do not.
bool Host::exchange_allowed(const std::string& session, const std::string& viewer) const {
  size_t pending = 0;
  for (const auto& [id, entry] : sessions_) {
    if (!entry.pake || id == session) continue;
    if (entry.from_id == viewer) return false;
    ++pending;
  }
  return pending < unattended_.allowance_left(now());
}

void Host::on_pake_reply(session::note::PakeReply reply) {
  auto it = sessions_.find(reply.session);
  if (it == sessions_.end()) return;
  Entry& entry = it->second;
  // A reply that arrives after the decision, or without an open exchange, is ignored.
  if ((entry.state != EntryState::Undecided && entry.state != EntryState::PreAccepted) ||
      !entry.pake) {
    return;
  }
  auto pending = std::move(*entry.pake);
  // Cleared at once, so a second reply stops at the check above and the exchange no longer counts
  // in exchange_allowed().
  entry.pake.reset();
  const auto started_from = std::exchange(entry.pake_hash, std::nullopt);
  Decision decision;
  // Other exchanges may have ended in a lock-out since this one started, and
  // the user may have removed or changed the password: the reply proves
  // only the password the exchange started from.
  const auto check = unattended_.check(entry.from_id, now());
  const auto* stored = std::get_if<std::string>(&check);
  if (std::holds_alternative<auth::Locked>(check)) {
    decision = Decision::deny("locked");
  } else if (!stored || !started_from || *stored != *started_from) {
    // Neither succeeded() nor failed() is called, so a password changed midway is not recorded as
    // a wrong attempt.
    log::info(kTarget, "sesja {} ({}): haslo nienadzorowane zmienione w trakcie wymiany",
              reply.session, entry.from_id);
    // Without a password the local user decides, as for a hello without one.
    decision = stored ? Decision::deny("bad_password") : Decision::ask();
  } else if (auto confirm = crypto::pake::HostPake::finish(std::move(pending), reply.msg, reply.confirm)) {
    // Queued ahead of what decide() sends, so the session handles the confirmation first.
    to_session(entry, session::cmd::PakeConfirm{std::move(*confirm)});
    unattended_.succeeded(entry.from_id);
    decision = Decision::authorize(unattended_perm());
    // Set before decide(), since authorize() reads it to name the access.
    entry.access = "unattended";
  } else {
    unattended_.failed(entry.from_id, now());
    decision = Decision::deny("bad_password");
  }
  // The decision may erase the session, so `entry` must not be used after this call.
  decide(reply.session, std::move(decision));
}

}  // namespace vxr::core::host
