// The host commands of the application, including the update hand-over and
// the remembered computers.
#include "fs/private_file.h"
#include "log/debug_text.h"
#include "host/host.h"
#include "host/state.h"
#include "log/log.h"
#include "proto/json_file.h"
#include "runtime/task.h"

namespace vxr::core::host {

namespace {
constexpr std::string_view kTarget = "vxr_core::host";

// Tells the server about the handed-over sessions once their viewers have
// heard "updating", then completes the application's one-shot.
// Timed from `start` (the hand-over), not from whenever the task first runs.
runtime::Task<void> update_bye_task(std::shared_ptr<const runtime::Clock> clock, Instant start,
                                    std::vector<std::string> sessions,
                                    runtime::Sender<proto::SignalOut> signal_tx,
                                    runtime::Reply<Done> done) {
  using namespace std::chrono_literals;
  // The sessions send "updating" and close after their end pause; the byes
  // follow it, and the application hears of it once they had a moment to
  // leave.
  constexpr auto kByesLeave = 200ms;
  co_await runtime::sleep_until(*clock, start + session::kEndPause);
  for (auto& session : sessions) {
    signal_tx.send(proto::SignalOut{proto::SignalOut::Bye{std::move(session), "updating"}});
  }
  // The deadline is again counted from `start`, so time spent queueing the byes does not push the
  // reply back.
  co_await runtime::sleep_until(*clock, start + session::kEndPause + kByesLeave);
  done.send(Done{});
}
}  // namespace

// The handlers take their command by non-const reference, so they can move texts, replies and
// invitations out of it. A command naming a session that is no longer in the table is dropped
// silently.
void Host::on_command(HostCmd command) {
  std::visit(
      Overloaded{
          [&](cmd::Accept& c) { accept(c.session, c.perm); },
          [&](cmd::Reject& c) { reject(c.session); },
          [&](cmd::End& c) { end_by_user(c.session); },
          [&](cmd::SetPermissions& c) { set_permissions(c.session, c.perm); },
          [&](cmd::SendChat& c) {
            // Chat from the application reaches admitted sessions; text for one still being
            // decided is dropped.
            auto it = sessions_.find(c.session);
            if (it != sessions_.end() && it->second.state == EntryState::Active) {
              to_session(it->second, session::cmd::Chat{std::move(c.text)});
            }
          },
          [&](cmd::SetUnattendedPassword& c) { unattended_.set_password(c.password); },
          [&](cmd::SetUnattendedPasswordHash& c) { unattended_.set_hash(c.phc); },
          [&](cmd::PrepareUpdate& c) { prepare_update(c.path, std::move(c.done)); },
          [&](cmd::RestoreAfterUpdate& c) { restore_after_update(c.path); },
          [&](cmd::AcceptAndRemember& c) { accept_and_remember(c.session, c.perm); },
          [&](cmd::CancelTransfer& c) {
            forward(c.session, session::cmd::CancelTransfer{c.transfer});
          },
          [&](cmd::AnswerFileRequest& c) {
            forward(c.session, session::cmd::AnswerFileRequest{c.transfer, c.allow});
          },
          [&](cmd::SetAllowOwnDeviceFiles& c) {
            log::info(kTarget, "kopiowanie plikow z tego komputera na moje urzadzenia: {}",
                      c.on ? "wlaczone" : "wylaczone");
            // The handler changes just the flag. authorize() reads it when it admits a session,
            // and nothing is sent from here to sessions already running.
            allow_own_device_files_ = c.on;
          },
          [&](cmd::AddInvite& c) {
            // The id is copied, not moved, so the stored invitation keeps its own id as well. An
            // invitation with a known id replaces the earlier one.
            auto id = c.invite.id;
            invites_.insert_or_assign(std::move(id), std::move(c.invite));
          },
          [&](cmd::DisableInputGuard& c) { forward(c.session, session::cmd::DisableInputGuard{}); },
          [&](cmd::RemoveInvite& c) { invites_.erase(c.id); },
          [&](cmd::LoadTrusted& c) { trust_.load(c.path); },
          [&](cmd::ListTrusted& c) { c.reply.send(trust_.list()); },
          [&](cmd::RevokeTrusted& c) { revoke_trusted(c.from_id); },
          [&](cmd::SetAllowOwnDevices& c) {
            log::info(kTarget, "dostep bez hasla z moich urzadzen: {}",
                      c.on ? "wlaczony" : "wylaczony");
            allow_own_devices_ = c.on;
          },
          [&](cmd::Shutdown&) {},  // the task loop's business
      },
      command);
}

// Unlike SendChat, this does not look at the entry's state, so a session still being decided gets
// the command too.
void Host::forward(const std::string& session, session::SessionCmd cmd) const {
  if (auto it = sessions_.find(session); it != sessions_.end())
    to_session(it->second, std::move(cmd));
}

void Host::accept(const std::string& session, const proto::Perm& perm) {
  auto it = sessions_.find(session);
  if (it == sessions_.end()) return;
  Entry& entry = it->second;
  switch (entry.state) {
    // A repeated accept changes nothing, not even the permissions; those go through
    // set_permissions().
    case EntryState::Active:
      return;
    case EntryState::Asked:
      authorize(session, perm, false);
      return;
    // The user answered before the decision was made. The permissions are kept until
    // apply_decision() would ask the user, and it then admits the session with them. A second
    // early accept overwrites the first.
    case EntryState::Undecided:
    case EntryState::PreAccepted:
      entry.state = EntryState::PreAccepted;
      entry.pre_accepted = perm;
      return;
  }
}

void Host::reject(const std::string& session) {
  auto it = sessions_.find(session);
  if (it == sessions_.end()) return;
  // Both the old grant and `granted` must go: end_session() calls remember_recent(), which would
  // otherwise store a fresh grant and let the rejected viewer back in without asking for 120 s.
  grants_.erase(it->second.from_id);
  it->second.granted.reset();
  if (it->second.state == EntryState::Active) {
    end_session(session, "rejected", "rejected");
  } else {
    refuse(session, "rejected");
  }
}

void Host::end_by_user(const std::string& session) {
  auto it = sessions_.find(session);
  if (it == sessions_.end()) return;
  // Cleared for the same reason as in reject(): a viewer sent away by the user has to ask again.
  grants_.erase(it->second.from_id);
  it->second.granted.reset();
  end_session(session, "closed", "closed");
}

void Host::set_permissions(const std::string& session, proto::Perm perm) {
  auto it = sessions_.find(session);
  if (it == sessions_.end()) return;
  Entry& entry = it->second;
  // The invitation is a ceiling: asking for input and files under one that allows input alone
  // gives input alone. A field not copied here, such as files_from_host, gets the default of a new
  // Perm.
  if (entry.invite) {
    proto::Perm masked;
    masked.input = perm.input && entry.invite->perm.input;
    masked.clipboard = perm.clipboard && entry.invite->perm.clipboard;
    masked.files = perm.files && entry.invite->perm.files;
    masked.audio = perm.audio && entry.invite->perm.audio;
    perm = masked;
  }
  to_session(entry, session::cmd::SetPerm{perm});
  // Before admission there is no grant to change and no event. Afterwards `granted` must follow,
  // because remember_recent() and prepare_update() copy it into the reconnect grant.
  if (entry.granted) {
    entry.granted = perm;
    emit(event::PermChanged{session, perm});
  }
}

// Tells the active sessions, writes the grants, drops those sessions and leaves the byes and the
// reply to a task. It bypasses end_session(), so no Close is sent and no grant is added to the
// table in memory. Sessions not yet admitted stay in the table.
void Host::prepare_update(const std::filesystem::path& path, runtime::Reply<Done> done) {
  std::vector<std::string> active;
  for (const auto& [id, entry] : sessions_) {
    if (entry.state == EntryState::Active) active.push_back(id);
  }
  for (const auto& id : active) to_session(sessions_.at(id), session::cmd::Updating{});

  // Ages of grants in memory are measured on `now`; the file gets wall-clock deadlines, which
  // still mean something after a restart.
  const Instant now = this->now();
  const uint64_t now_s = wall_secs();
  std::vector<GraceEntry> list;
  for (const auto& id : active) {
    const Entry& entry = sessions_.at(id);
    // Invited viewers get no reconnect grant, the same rule as in remember_recent().
    if (entry.invite || !entry.granted) continue;
    list.push_back({entry.from_id, *entry.granted, now_s + kGraceWindow.count(), entry.key});
  }
  const size_t from_sessions = list.size();
  for (const auto& [from_id, grant] : grants_) {
    // A grant whose `since` lies ahead counts as brand new, in line with grant_valid().
    const auto elapsed = now > grant.since ? now - grant.since : runtime::Clock::duration::zero();
    if (elapsed > kGraceWindow) continue;
    // The cast drops fractions: 30.2 s elapsed leaves 89 s, and 119.5 s leaves 0, which is skipped
    // below.
    const auto remaining =
        std::chrono::duration_cast<std::chrono::seconds>(kGraceWindow - elapsed).count();
    if (remaining == 0) continue;
    // A running session's entry has the full window and the current permissions. An older grant
    // for the same viewer written after it would win on restore, where the last entry counts.
    // Grants need no check among themselves, as their table has unique keys.
    const bool live = std::any_of(list.begin(), list.begin() + static_cast<long>(from_sessions),
                                  [&](const GraceEntry& e) { return e.from_id == from_id; });
    if (live) continue;
    list.push_back({from_id, grant.perm, now_s + static_cast<uint64_t>(remaining), grant.key});
  }

  // Written through a temporary file: removing the old file first would lose
  // every grant in a crash between the two steps.
  if (auto written = vxr::fs::write_private(path, write_grace_file(list))) {
    log::info(kTarget, "aktualizacja: zapisano {} wpisow ponownego polaczenia", list.size());
  } else {
    // A failed write does not stop the hand-over: sessions still end and `done` still completes,
    // but the grants are not carried over.
    log::warn(kTarget, "aktualizacja: zapis {}: {}", path.string(), written.error());
  }

  std::vector<std::string> handed_over;
  for (const auto& id : active) {
    auto it = sessions_.find(id);
    if (it == sessions_.end()) continue;
    const std::string from_id = it->second.from_id;
    const bool id_taken = it->second.id_taken;
    sessions_.erase(it);
    log::info(kTarget, "sesja {} ({}): koniec - updating", id, from_id);
    emit(event::SessionEnded{id, "updating"});
    if (!id_taken) handed_over.push_back(id);
  }
  // `now` was taken before the file was written, so the time for writing counts towards the pause.
  // The task gets its own clock, sender and ids and does not touch the host.
  runtime::spawn(ex_,
                 update_bye_task(clock_, now, std::move(handed_over), signal_tx_, std::move(done)),
                 "host-update-bye");
}

void Host::restore_after_update(const std::filesystem::path& path) {
  auto read = json::read_file_as<std::vector<GraceEntry>>(path);
  // A missing or unreadable file ends the restore here. A malformed one goes on with an empty list
  // so that it is removed.
  if (!read && read.error().kind != json::FileError::Kind::Malformed) return;
  std::error_code ec;
  std::filesystem::remove(path, ec);  // used at most once, even when unusable
  auto list = std::move(read).value_or(std::vector<GraceEntry>{});

  const Instant now = this->now();
  const uint64_t now_s = wall_secs();
  for (auto& e : list) {
    if (e.until <= now_s) continue;
    // The cap keeps an entry from outliving the window, for instance when the wall clock was set
    // back in between.
    const uint64_t remaining = std::min<uint64_t>(e.until - now_s, kGraceWindow.count());
    // Rebuilds the start of the window from what is left: with 90 s remaining, `since` is 30 s ago
    // and grant_valid() holds for another 90 s.
    const auto back = std::chrono::seconds(kGraceWindow.count() - static_cast<int64_t>(remaining));
    // If the clock's epoch is less than `back` ago, the subtraction would go before it; the grant
    // then starts now.
    const Instant since = now.time_since_epoch() >= back ? now - back : now;
    log::info(kTarget, "po restarcie: {} moze polaczyc sie ponownie bez akceptacji ({} s)",
              e.from_id, remaining);
    grants_.insert_or_assign(e.from_id, RecentViewer{since, e.perm, std::move(e.key)});
  }
}

void Host::accept_and_remember(const std::string& session, const proto::Perm& perm) {
  // An invited viewer, or one without a key, is not remembered, but is still accepted this once
  // below.
  if (auto it = sessions_.find(session);
      it != sessions_.end() && !it->second.invite && it->second.key) {
    const Entry& entry = it->second;
    Trusted t{entry.from_id, entry.from_name, entry.from_alias, perm, wall_secs(), entry.key};
    log::info(kTarget, "zapamietany komputer {} ({})", t.from_id, t.name);
    trust_.put(std::move(t));
    trust_.save();
  }
  accept(session, perm);
}

void Host::revoke_trusted(const std::string& from_id) {
  if (trust_.remove(from_id)) {
    trust_.save();
    log::info(kTarget, "odwolano zapamietanie {}", from_id);
  }
  // Runs even when the computer was not on the list, so its reconnect grant and live sessions end
  // in either case.
  grants_.erase(from_id);
  std::vector<std::string> ids;
  // The ids are collected first because end_session() erases from the table being walked.
  // Resetting `granted` keeps it from putting back the grant just erased.
  for (auto& [id, entry] : sessions_) {
    if (entry.from_id == from_id) {
      entry.granted.reset();
      ids.push_back(id);
    }
  }
  for (const auto& id : ids) end_session(id, "closed", "revoked");
}

}  // namespace vxr::core::host
