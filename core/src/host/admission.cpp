// Admission: signalling events, the viewer's hello and the decision that
// follows it.
#include "log/debug_text.h"
#include "host/host.h"
#include "host/state.h"
#include "log/log.h"

#include <fmt/format.h>

namespace vxr::core::host {

namespace {
constexpr std::string_view kTarget = "vxr_core::host";
}  // namespace

// The switch has no default, so a compiler can warn about a new kind that is not handled here.
std::string to_text(const Decision& d) {
  switch (d.kind) {
    case Decision::Kind::Authorize:
      return fmt::format("Authorize({})", proto::to_text(d.perm));
    case Decision::Kind::Deny:
      return fmt::format("Deny(\"{}\")", d.reason);
    case Decision::Kind::AskUser:
      break;
  }
  return "AskUser";
}

// Fields not set here keep the defaults of proto::Perm.
proto::Perm unattended_perm() {
  proto::Perm p;
  p.input = true;
  p.clipboard = true;
  p.diag = true;
  p.recording = true;
  return p;
}

void Host::on_signal(signal::SignalEvent event) {
  std::visit(Overloaded{
                 [&](signal::SignalEvent::Incoming& in) { on_incoming(std::move(in)); },
                 [&](signal::SignalEvent::Signal& s) {
                   // Signalling for an unknown session is dropped. So is signalling for one marked
                   // id_taken, as it may belong to the other viewer that was given the same id.
                   if (auto it = sessions_.find(s.session);
                       it != sessions_.end() && !it->second.id_taken) {
                     to_session(it->second, session::cmd::Signal{std::move(s.data)});
                   }
                 },
                 [&](signal::SignalEvent::Bye& b) { on_bye(std::move(b)); },
                 [&](signal::SignalEvent::Error& e) {
                   log::warn(kTarget, "sygnalizacja: blad {}: {}", e.code, e.msg);
                 },
                 [&](signal::SignalEvent::UpdateAvailable& u) { on_update_available(u.version); },
                 [&](signal::SignalEvent::Registered& r) {
                   // Kept for later: ice_servers reads it when a session is created, so sessions
                   // already started keep the list they were given.
                   turn_ = r.turn;
                   emit(event::Registered{r.id, r.alias});
                 },
                 [&](signal::SignalEvent::Disconnected& d) {
                   emit(event::SignalDisconnected{d.retry_in_secs});
                 },
             },
             event.body);
}

// The TURN entry with its credentials comes first, then the configured URLs without any. The list
// is empty when neither has URLs.
std::vector<session::IceServer> Host::ice_servers() const {
  std::vector<session::IceServer> list;
  if (turn_ && !turn_->urls.empty()) {
    list.push_back({turn_->urls, turn_->username, turn_->credential});
  }
  if (!ice_urls_.empty()) list.push_back({ice_urls_, "", ""});
  return list;
}

void Host::prepare(std::optional<std::string> unsupported, SpawnerFactory make_spawner) {
  unsupported_ = std::move(unsupported);
  make_spawner_ = std::move(make_spawner);
  if (unsupported_) {
    log::warn(kTarget, "pulpit {}: przechwytywanie i sterowanie X11 nie obejmuja calego ekranu - "
              "odmawiam wszystkim polaczeniom", *unsupported_);
    return;  // no session will start: nothing to make for them
  }
  ensure_spawner();
}

// Makes the spawner at most once; after a failure the next call tries again. False means either
// that there is no factory or that the factory failed, and only the second sets spawner_failed_,
// which blocker reports.
bool Host::ensure_spawner() {
  if (spawn_session_) return true;
  if (!make_spawner_) return false;
  auto made = make_spawner_();
  if (!made) {
    log::error(kTarget, "sesje nie moga wystartowac: {} - ponowie przy nastepnym polaczeniu",
               made.error());
    spawner_failed_ = true;
    return false;
  }
  if (spawner_failed_) log::info(kTarget, "sesje moga juz wystartowac");
  spawner_failed_ = false;
  spawn_session_ = std::move(*made);
  return true;
}

std::optional<std::string> Host::blocker() const {
  if (unsupported_) return unsupported_;
  if (spawner_failed_) return "webrtc";
  return std::nullopt;
}

void Host::announce_blocker() const {
  if (auto kind = blocker()) emit(event::PermissionMissing{std::move(*kind)});
}

// Returns the reason to refuse a new request, or nullopt to take it. This is more than a query: it
// may run the spawner factory, so on_incoming must call it before using spawn_session_.
std::optional<std::string> Host::cannot_take(const std::string& viewer) {
  if (unsupported_) return unsupported_;
  size_t own = 0;
  size_t all = 0;
  for (const auto& [id, entry] : sessions_) {
    // Only sessions that are not yet active count towards the limits, so running sessions never
    // make the host "busy".
    if (entry.state == EntryState::Active) continue;
    ++all;
    own += entry.from_id == viewer;
  }
  // The new request is not in sessions_ yet, hence >=: with kPendingPerViewer already waiting, one
  // more would exceed the limit.
  if (own >= kPendingPerViewer || all >= kPendingOverall) {
    log::debug(kTarget, "oczekujace polaczenia: {} od {}, {} razem", own, viewer, all);
    return "busy";
  }
  // Only when a factory is waiting: a host without one keeps the request.
  if (make_spawner_ && !ensure_spawner()) return "webrtc";
  return std::nullopt;
}

// The precise reason goes to the log only; the viewer is told just "rejected".
void Host::turn_away(const std::string& session, const std::string& from_id,
                     const std::string& reason) const {
  log::info(kTarget, "sesja {} ({}): odmowa - {}", session, from_id, reason);
  bye(session, "rejected");
}

// Refuses the newcomer and leaves the session holding the id running. Once id_taken is set,
// on_signal and on_bye ignore what arrives under that id, since it can no longer be told whose it
// is.
void Host::id_in_use(const signal::SignalEvent::Incoming& in) {
  if (auto it = sessions_.find(in.session); it != sessions_.end() && !it->second.id_taken) {
    it->second.id_taken = true;
    log::warn(kTarget,
              "sesja {} ({}): serwer nadal jej identyfikator innemu podgladowi - jego "
              "sygnalizacja do niej nie trafi",
              in.session, it->second.from_id);
  }
  // A session already ended but still finishing keeps its bye to itself.
  if (auto b = byes_.find(in.session); b != byes_.end()) {
    b->second.sent->store(true);
    byes_.erase(b);
  }
  turn_away(in.session, in.from_id, "session_in_use");
}

void Host::on_incoming(signal::SignalEvent::Incoming in) {
  // A request is never merged into a session that holds its id, nor does it
  // start a second session under it.
  if (sessions_.contains(in.session) || running_.contains(in.session)) {
    id_in_use(in);
    return;
  }
  log::info(kTarget, "sesja {}: polaczenie od {} ({})", in.session, in.from_id, in.from_name);
  if (auto reason = cannot_take(in.from_id)) {
    turn_away(in.session, in.from_id, *reason);
    return;
  }

  // The fields are copied from the request, not moved, because the entry built below takes them
  // over afterwards.
  session::SessionParams params;
  params.session = in.session;
  params.peer = in.from_id;
  params.ice_servers = ice_servers();
  params.viewer_key = in.from_pub;
  params.platform = platform_;
  params.services = services_;
  params.signal_tx = signal_tx_;
  params.note_tx = note_tx_;
  params.identity = identity_;
  params.force_relay = force_relay_;
  session::CmdSender cmd_tx;
  if (spawn_session_) cmd_tx = spawn_session_(std::move(params));
  if (cmd_tx && !cmd_tx.closed()) running_.insert(in.session);

  // Marks an identity that changed recently. It switches off every automatic consent that rests on
  // recognising the viewer: own device, reconnect and trusted computer.
  bool changed = in.alias_changed_recently || in.id_restored;
  if (in.from_pub_changed_at) {
    const uint64_t now_s = wall_secs();
    // A change time ahead of the local clock gives age 0 and so counts as recent: changed at 1000
    // with the clock at 990 does not wrap around.
    const uint64_t age = now_s > *in.from_pub_changed_at ? now_s - *in.from_pub_changed_at : 0;
    if (age < kKeyChangeWindowSecs) changed = true;
  }

  Entry entry;
  // Merged before it is stored, so later steps and the user see only what this host's own
  // invitation allows.
  if (in.via_invite) entry.invite = merge_invite(std::move(*in.via_invite));
  entry.from_id = std::move(in.from_id);
  entry.from_name = std::move(in.from_name);
  entry.from_alias = std::move(in.from_alias);
  entry.message = std::move(in.message);
  entry.account = std::move(in.account);
  entry.deadline = now() + kHelloDeadline;
  entry.cmd_tx = std::move(cmd_tx);
  entry.changed = changed;
  entry.same_account = in.same_account;
  sessions_.emplace(std::move(in.session), std::move(entry));
}

// The entry is moved out before the erase because the close command, the log line and
// remember_recent still need it. A bye for an unknown id, or for one taken by another viewer, is
// ignored.
void Host::on_bye(signal::SignalEvent::Bye in) {
  auto it = sessions_.find(in.session);
  if (it == sessions_.end() || it->second.id_taken) return;
  Entry entry = std::move(it->second);
  sessions_.erase(it);
  to_session(entry, session::cmd::Close{});
  const std::string reason = in.reason.empty() ? "closed" : in.reason;
  log::info(kTarget, "sesja {} ({}): bye od podgladu - {}", in.session, entry.from_id, reason);
  remember_recent(entry);
  emit(event::SessionEnded{in.session, reason});
}

void Host::on_update_available(const std::string& version) {
  // The emptiness test guards version[0]. A version that fails is left out of the log line too.
  const bool ok = !version.empty() && version.size() <= 32 && version[0] >= '0' &&
                  version[0] <= '9' && valid_version(version);
  if (!ok) {
    log::warn(kTarget, "sygnalizacja: update_available z niepoprawna wersja - pomijam");
    return;
  }
  log::info(kTarget, "sygnalizacja: dostepna wersja {}", version);
  emit(event::UpdateAvailable{version});
}

// Combines the server's copy of an invitation with the one this host issued, so that the server's
// copy can narrow the terms but not widen them. If this host has no matching invitation, or it has
// expired, the user is asked whatever the server says.
proto::Invite Host::merge_invite(proto::Invite invite) const {
  auto local = invites_.find(invite.invite_id);
  const bool usable = local != invites_.end() &&
                      (!local->second.expires_at || *local->second.expires_at > wall_secs());
  if (!usable) {
    if (!invite.require_accept) {
      log::warn(kTarget, "zaproszenie {} bez zgody, ale nie z tego hosta - pytam",
                invite.invite_id);
    }
    invite.require_accept = true;
    return invite;
  }
  const LocalInvite& mine = local->second;
  // A permission survives only if both sides grant it, while consent is required as soon as either
  // side wants it.
  invite.perm.input = invite.perm.input && mine.perm.input;
  invite.perm.clipboard = invite.perm.clipboard && mine.perm.clipboard;
  invite.perm.files = invite.perm.files && mine.perm.files;
  invite.perm.audio = invite.perm.audio && mine.perm.audio;
  invite.require_accept = invite.require_accept || mine.require_accept;
  // Zero means no limit, so it has to be removed before taking the minimum; otherwise 0 and 600
  // would give 0. With this, 0 and 600 give 600, and 900 and 600 also give 600.
  auto limit = [](std::optional<uint64_t> v) {
    return v && *v != 0 ? v : std::optional<uint64_t>{};
  };
  auto theirs = limit(invite.session_limit_secs);
  auto ours = limit(mine.session_limit_secs);
  if (theirs && ours) {
    invite.session_limit_secs = std::min(*theirs, *ours);
  } else {
    invite.session_limit_secs = theirs ? theirs : ours;
  }
  return invite;
}

// Picks the route to a decision in a fixed order: invitation, device of the same account, password
// exchange, and otherwise the user. Each route ends in decide, except a password exchange that has
// started, which returns early and waits for the viewer's reply.
void Host::on_hello(session::note::Hello hello) {
  auto it = sessions_.find(hello.session);
  if (it == sessions_.end()) return;
  Entry& entry = it->second;
  entry.key = hello.viewer_key;
  if (entry.state == EntryState::Asked || entry.state == EntryState::Active) return;

  const bool eligible = entry.same_account && allow_own_devices_ && !entry.changed;
  if (entry.same_account && !eligible) {
    log::info(kTarget,
              "sesja {} ({}): to samo konto, ale dostep bez hasla wylaczony albo alias/ID "
              "zmienione",
              hello.session, entry.from_id);
  }

  Decision tentative = Decision::ask();
  if (entry.invite) {
    // Only a placeholder: decide passes it to invited, which applies the merged terms. An
    // invitation thus takes precedence over the own-device and password routes.
    tentative = Decision::ask();
  } else if (eligible) {
    log::info(kTarget, "sesja {} ({}): urzadzenie z mojego konta - zgoda automatyczna",
              hello.session, entry.from_id);
    // One value per field, in order of declaration. A field added at the end of proto::Perm would
    // keep its default here.
    proto::Perm all{true, true, true, true, true, true, true, true};
    tentative = Decision::authorize(all);
  } else if (hello.pake) {
    // The result has three cases: a lock-out denies, a missing password leaves the decision with
    // the user, and a stored hash starts an exchange if exchange_allowed agrees. A hash that
    // cannot start one also falls back to the user.
    auto check = unattended_.check(entry.from_id, now());
    if (std::holds_alternative<auth::Locked>(check)) {
      tentative = Decision::deny("locked");
    } else if (std::holds_alternative<std::string>(check) && !exchange_allowed(hello.session, entry.from_id)) {
      log::info(kTarget, "sesja {} ({}): zbyt wiele rownoczesnych prob hasla", hello.session,
                entry.from_id);
      tentative = Decision::deny("locked");
    } else if (auto* phc = std::get_if<std::string>(&check)) {
      auto started = crypto::pake::HostPake::start(*phc, hello.session, hello.offer_fingerprints,
                                                   hello.answer_fingerprints);
      if (!started) {
        log::warn(kTarget, "sesja {}: PAKE: hash hasla nieobslugiwany", hello.session);
      } else {
        entry.pake.emplace(std::move(started->first));
        entry.pake_hash = *phc;
        to_session(entry, session::cmd::PakeOffer{std::move(started->second)});
        return;  // the viewer's reply decides
      }
    }
  }
  decide(hello.session, std::move(tentative));
}

// Turns a tentative decision into the final one. A session already asked about or active is left
// alone, so a late or repeated call cannot decide it twice.
void Host::decide(const std::string& session, Decision decision) {
  auto it = sessions_.find(session);
  if (it == sessions_.end()) return;
  Entry& entry = it->second;
  if (entry.state == EntryState::Asked || entry.state == EntryState::Active) return;

  if (entry.invite) {
    decision = invited(entry, std::move(decision));
    log::info(kTarget, "sesja {} ({}): z zaproszenia {} - {}", session, entry.from_id,
              entry.invite->invite_id, to_text(decision));
    // Returns before the replacement step below, so a session from an invitation does not end the
    // viewer's other sessions here.
    apply_decision(session, decision, false);
    return;
  }

  // Collected before anything ends, because recognise compares keys with these sessions and takes
  // over their permissions. It is also a separate list, so the loop below does not walk sessions_
  // while ending them.
  const std::vector<Live> live = live_of(session, entry);
  bool trusted = false;
  if (decision.kind == Decision::Kind::AskUser) {
    decision = recognise(session, entry, live, std::move(decision), trusted);
  }

  log::info(kTarget, "sesja {} ({}): hello - {}", session, entry.from_id, to_text(decision));
  // A refused session replaces nothing, even one the user pre-accepted.
  if (decision.kind != Decision::Kind::Deny &&
      (entry.state == EntryState::PreAccepted || decision.kind == Decision::Kind::Authorize)) {
    for (const auto& l : live) end_session(l.id, "closed", "replaced");
  }
  apply_decision(session, decision, trusted);
}

// Requires entry.invite to be set. A denial stands, and required consent goes to the user;
// otherwise just the four permissions that merge_invite combines are passed on, whatever else the
// invitation carries.
Decision Host::invited(const Entry& entry, Decision decision) const {
  if (decision.kind == Decision::Kind::Deny) return decision;
  if (entry.invite->require_accept) return Decision::ask();
  proto::Perm p;
  p.input = entry.invite->perm.input;
  p.clipboard = entry.invite->perm.clipboard;
  p.files = entry.invite->perm.files;
  p.audio = entry.invite->perm.audio;
  return Decision::authorize(p);
}

std::vector<Host::Live> Host::live_of(const std::string& session, const Entry& entry) const {
  std::vector<Live> live;
  for (const auto& [id, other] : sessions_) {
    if (id != session && other.from_id == entry.from_id && other.state == EntryState::Active) {
      live.push_back({id, other.granted.value_or(proto::Perm{}), other.key});
    }
  }
  return live;
}

// Tries to spare the user the question, in order: a live session with the same key, a remembered
// grant with the same key, then the list of trusted computers. An ID alone never suffices, since
// every path also needs a matching device key and an unchanged identity. Without a match the given
// decision is returned.
Decision Host::recognise(const std::string& session, Entry& entry, const std::vector<Live>& live,
                         Decision decision, bool& trusted) {
  std::optional<proto::Perm> again;
  if (entry.key && !entry.changed) {
    for (const auto& l : live) {
      if (l.key && *l.key == *entry.key) {
        // The new session inherits the permissions of the running one, which may differ from those
        // stored for a trusted computer.
        again = l.perm;
        break;
      }
    }
  }
  if (!again && !entry.changed) {
    if (auto g = grants_.find(entry.from_id); g != grants_.end() &&
                                              grant_valid(g->second, now()) && g->second.key &&
                                              entry.key && *g->second.key == *entry.key) {
      again = g->second.perm;
    }
  }
  if (again) {
    log::info(kTarget, "sesja {} ({}): ponowne polaczenie bez akceptacji", session, entry.from_id);
    entry.access = "reconnect";
    to_session(entry, session::cmd::Event{"reconnect", json::Value::object()});
    return Decision::authorize(*again);
  }
  const Trusted* known = trust_.find(entry.from_id);
  if (!known) return decision;
  if (entry.changed) {
    log::warn(kTarget, "sesja {} ({}): zapamietany, ale alias/ID zmienione - pytam", session,
              entry.from_id);
  } else if (!known->pub_key || !entry.key || *known->pub_key != *entry.key) {
    log::warn(kTarget,
              "sesja {} ({}): zapamietany, ale klucz urzadzenia inny albo nieznany - pytam",
              session, entry.from_id);
    // Marking the entry makes any later recognition of this session fail too.
    entry.changed = true;
  } else {
    log::info(kTarget, "sesja {} ({}): zapamietany komputer - zgoda automatyczna", session,
              entry.from_id);
    // Set on this path only; a reconnect is authorized without it.
    trusted = true;
    return Decision::authorize(known->perm);
  }
  return decision;
}

}  // namespace vxr::core::host
