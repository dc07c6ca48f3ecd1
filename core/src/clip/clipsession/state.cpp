// ClipState's record, its small operations, the transfer report, the
// cancellation operations and the end of the session.
#include "clip/clipsession/clipsession.h"
#include "clip/clipsession/internal.h"

#include "png/png.h"
#include "log/log.h"

#include <algorithm>
#include <set>

namespace vxr::core::clipsession {

namespace fs = std::filesystem;

// Counts by lead bytes alone, without decoding or checking the text: "aé" plus one emoji is 1 + 2
// + 4 bytes and gives 1 + 1 + 2 = 4 units. The loop variable is unsigned because a signed char
// would never reach 0xc0 or 0xf0.
size_t utf16_units(std::string_view text) {
  size_t units = 0;
  for (unsigned char c : text) {
    if ((c & 0xc0) != 0x80) ++units;  // a character's first byte
    if (c >= 0xf0) ++units;           // beyond U+FFFF: a surrogate pair
  }
  return units;
}
using clipxfer::FileEntry;

// session_dir_ and permit_ are built from the members session_id_ and env_, since the parameters
// are already moved from. Members initialise in declaration order, so those two must be declared
// earlier. The pool is used here, so env.pool must be set.
ClipState::ClipState(std::string session_id, std::shared_ptr<platform::Clipboard> clipboard,
                     PermCellPtr perm, NoteSink notes, ClipEnv env)
    : session_id_(std::move(session_id)),
      clipboard_(std::move(clipboard)),
      perm_(std::move(perm)),
      notes_(std::move(notes)),
      env_(std::move(env)),
      session_dir_(session_component(session_id_)),
      permit_(std::make_unique<Permit>(env_.pool->get_executor(), 1)) {
  // The channel starts with its single token. Without it the first acquire_permit would wait
  // forever.
  permit_->try_send(boost::system::error_code{});
}

ClipState::~ClipState() = default;

std::shared_ptr<ClipState> ClipState::create(std::string session_id,
                                             std::shared_ptr<platform::Clipboard> clipboard,
                                             PermCellPtr perm, NoteSink notes, ClipEnv env) {
  // Filled in before construction, as the methods use env_.clock without a null check.
  if (!env.clock) env.clock = runtime::system_clock();
  return std::shared_ptr<ClipState>(new ClipState(std::move(session_id), std::move(clipboard),
                                                  std::move(perm), std::move(notes),
                                                  std::move(env)));
}

// The first channel stays for the session: a second call returns false and changes nothing.
// set_clip_bin works the same way.
bool ClipState::set_control(clip::DataChannelPtr channel) {
  if (control_) return false;
  control_ = std::move(channel);
  return true;
}

bool ClipState::set_clip_bin(clip::DataChannelPtr channel) {
  if (clip_bin_) return false;
  clip_bin_ = std::move(channel);
  return true;
}

std::optional<clip::DataChannelPtr> ClipState::control() const { return control_; }

std::optional<clip::DataChannelPtr> ClipState::clip_bin() const { return clip_bin_; }

// Read anew on each call, so a permission changed during a long wait counts at the next check. An
// unset cell gives a default-constructed Perm.
proto::Perm ClipState::perm() const {
  return perm_->perm.value_or(proto::Perm{});
}

void ClipState::note_files(uint32_t id, std::string_view dir, std::string_view kind,
                           std::vector<FilePair> files, uint64_t done, uint64_t total,
                           std::string_view state) {
  if (!notes_) return;
  notes_(TransferNote{session_id_, id, std::string(dir), std::string(kind), std::move(files),
                      done, total, std::string(state)});
}

// Bytes for an offer that is already gone are ignored. last_activity moves on every call, ahead of
// the throttle, so it stays current even when no note goes out.
void ClipState::progress_in(uint32_t id, uint64_t n) {
  auto it = incoming_.find(id);
  if (it == incoming_.end()) return;
  auto& offer = it->second;
  offer.received += n;
  auto now = env_.clock->now();
  offer.last_activity = now;
  if (now - offer.last_progress < kProgressEvery) return;
  offer.last_progress = now;
  note_files(id, "to_host", "files", {}, offer.received, offer.total, "progress");
}

fs::path ClipState::offer_rel(uint32_t id) const {
  return fs::path(session_dir_) / std::to_string(id);
}

// Only a folder that passed its check is remembered, so a failure is tried again on the next call.
// A configured receive_base that fails is an error; there is no fallback to the default base.
std::expected<fs::path, std::string> ClipState::base() {
  if (base_) return *base_;
  if (!env_.receive_base.empty()) {
    if (auto r = ensure_private_dir(env_.receive_base, true); !r) {
      return std::unexpected(r.error());
    }
    base_ = env_.receive_base;
  } else {
    auto b = default_receive_base();
    if (!b) return std::unexpected(b.error());
    base_ = *b;
  }
  return *base_;
}

// Only composes the path; unlike base() it creates and checks nothing.
fs::path ClipState::incoming_root(uint32_t id) const {
  return base_.value_or(env_.receive_base) / offer_rel(id);
}

// One answer serves every request that joined the question. The slot is erased before the answers
// go out, so a later request for the same offer asks the host again. An id with no waiting
// question is ignored.
void ClipState::approve(uint32_t id, bool allow) {
  auto it = approvals_.find(id);
  if (it == approvals_.end()) return;
  auto pending = std::move(it->second);
  approvals_.erase(it);
  for (auto& [token, tx] : pending->waiters) tx.send(allow);
}

// Only an entry in Receiving goes back to Waiting, the one state open_sink accepts. An entry in
// another state is left as it is, so it cannot be opened for writing again by this path.
void ClipState::release_entry(const InBlob& blob) {
  if (!blob.offer || !blob.i) return;
  auto it = incoming_.find(*blob.offer);
  if (it == incoming_.end() || *blob.i >= it->second.state.size()) return;
  auto& st = it->second.state[*blob.i];
  if (st == EntryState::Receiving) st = EntryState::Waiting;
}

runtime::Task<void> ClipState::drop_rx(std::optional<InBlob>& blob) {
  if (!blob) co_return;
  // Taken out and reset before the first suspension, so whoever looks at `blob` during the
  // deletion already finds it empty.
  InBlob dropped = std::move(*blob);
  blob.reset();
  if (auto* f = std::get_if<FileSink>(&dropped.sink)) {
    // The order matters: close the file, delete it, then release the entry. Released earlier, the
    // entry could be received again at the same path and the pending deletion would remove the new
    // file.
    f->file.reset();
    co_await remove_received(f->rel);
    release_entry(dropped);
  }
}

runtime::Task<void> ClipState::remove_received(fs::path rel) {
  auto b = base();
  if (!b) co_return;
  // The lambda owns copies of both paths because it runs on a pool thread. A failed deletion is
  // ignored.
  auto remove = [b = *b, rel = std::move(rel)] { (void)remove_below(b, rel); };
  auto removing = runtime::run_blocking(*env_.pool, std::move(remove));
  co_await std::move(removing);
}

std::vector<ClipState::LogEntry> ClipState::take_log() {
  return std::exchange(log_, {});
}

void ClipState::append_log(nlohmann::json entry) {
  // A clock before 1970 counts as 0; cast directly, -5 would become 18446744073709551611.
  auto now = static_cast<uint64_t>(std::max<int64_t>(env_.clock->unix_millis(), 0));
  log_.emplace_back(now, std::move(entry));
}

// Takes what is on the clipboard at the start as already seen. The generations are noted before
// the slow read and compared after it, so an older read cannot overwrite a newer record.
runtime::Task<void> ClipState::init_last() {
  const uint64_t files_generation = files_generation_;
  const uint64_t image_generation = image_generation_;
  auto read = [clipboard = clipboard_] {
    auto files = clipboard->clipboard_files().value_or(std::vector<std::string>{});
    std::optional<uint64_t> image;
    if (auto img = clipboard->clipboard_image()) {
      image = clipxfer::image_fingerprint(img->width, img->height, img->rgba);
    }
    return std::pair{std::move(files), image};
  };
  auto reading = runtime::run_blocking(*env_.pool, std::move(read));
  auto seen = co_await std::move(reading);
  // The viewer's files or picture put there meanwhile were recorded by
  // their put, which is newer than this read. Either way every watcher read
  // begun before now is stale.
  if (seen && files_generation == files_generation_ && !files_putting_) {
    last_files_ = std::move(seen->first);
  }
  // Raised even when the read was discarded: a watcher that noted 3 now finds 4, and
  // record_file_list turns its result away.
  ++files_generation_;
  if (seen && image_generation == image_generation_ && !image_putting_) {
    last_image_ = seen->second;
  }
  ++image_generation_;
}

// True means a new list. A stale read, or one during a put, gives false and records nothing. The
// comparison includes the order, so {a, b} after {b, a} counts as changed.
bool ClipState::record_file_list(const std::vector<std::string>& files, uint64_t generation) {
  if (generation != files_generation_ || files_putting_) return false;
  bool changed = files != last_files_;
  last_files_ = files;
  return changed;
}

// After this, recording the same files again counts as a change.
void ClipState::clear_file_list(uint64_t generation) {
  if (generation != files_generation_ || files_putting_) return;
  last_files_.clear();
}

std::vector<std::string> ClipState::last_file_list() const { return last_files_; }

uint64_t ClipState::file_generation() const { return files_generation_; }

uint64_t ClipState::image_generation() const { return image_generation_; }

// The answer is the reverse of record_file_list: true means nothing new. A stale read therefore
// returns true, so that it is not taken for a new picture.
bool ClipState::record_image(uint64_t fingerprint, uint64_t generation) {
  if (generation != image_generation_ || image_putting_) return true;
  bool known = last_image_ == fingerprint;
  last_image_ = fingerprint;
  return known;
}

Sink ClipState::open_sink(std::string_view kind, uint64_t size, std::optional<uint32_t> offer,
                          std::optional<uint32_t> i) {
  auto p = perm();
  if (kind == "image" || kind == "text") {
    const uint64_t limit = kind == "image" ? clipxfer::kMaxImageBytes : kMaxTextBytes;
    // The limit is checked before the reserve below, so an oversized announcement allocates
    // nothing.
    if (size > limit || !p.clipboard || (kind == "text" && !env_.viewer_text)) return RefusedSink{};
    MemorySink m;
    m.buffer.reserve(size);
    return m;
  }
  // Without `files` the offers are cancelled by the revocation itself.
  if (kind != "file" || !p.files || !offer || !i || closed_) return RefusedSink{};
  auto b = base();
  auto it = incoming_.find(*offer);
  if (it == incoming_.end()) return RefusedSink{};
  if (!b) return RefusedSink{"write_error"};
  if (*i >= it->second.entries.size()) return RefusedSink{"bad_blob"};
  const auto& entry = it->second.entries[*i];
  auto& state = it->second.state[*i];
  // One blob per entry: a checked file is never overwritten.
  if (entry.dir || state != EntryState::Waiting) return RefusedSink{"bad_blob"};
  // Refused before any file is created: a blob of 12 bytes for an entry offered with 10 cannot
  // match.
  if (entry.size != size) return RefusedSink{"checksum"};
  auto rel = clipxfer::safe_rel(entry.path);
  if (!rel) return RefusedSink{"bad_blob"};
  auto file_rel = offer_rel(*offer) / *rel;
  auto fd = create_file_below(*b, file_rel);
  if (!fd) {
    log::warn(kLogTarget, "schowek: {}: {}", (*b / file_rel).string(), fd.error());
    return RefusedSink{"write_error"};
  }
  // Set only once the file exists, so a failed creation leaves the entry Waiting and it can be
  // tried again.
  state = EntryState::Receiving;
  it->second.last_activity = env_.clock->now();
  return FileSink{*b / file_rel, file_rel, std::move(*fd), it->second.generation};
}

// ---- sending on "control" ----------------------------------------------------

runtime::Task<void> ClipState::send_ctl(proto::HostMsg msg) {
  // Best effort: a missing channel, an empty or oversized message and a failed send all end here
  // without the caller being told.
  auto ch = control();
  if (!ch) co_return;
  auto text = msg.to_json();
  if (text.empty()) co_return;
  if (text.size() > proto::kMaxChannelMessage) {
    log::warn(kLogTarget, "schowek: wiadomosc {} ({} B) ponad limit kanalu {} B - nie wysylam",
              message_tag(text), text.size(), proto::kMaxChannelMessage);
    co_return;
  }
  (void)co_await (*ch)->send_text(std::move(text));
}

// Reports one state to the session log, the note sink and the viewer. Only "start" carries the
// file list, and "progress" is kept out of the log.
runtime::Task<void> ClipState::xfer(uint32_t id, std::string dir, std::vector<FileEntry> entries,
                                    std::string state, uint64_t done, uint64_t total) {
  std::vector<FilePair> files;
  if (state == "start") files = file_pairs(entries);
  if (state != "progress") {
    append_log(nlohmann::json{{"id", id}, {"dir", dir}, {"state", state},
                              {"files", pairs_json(files)}, {"total", total}, {"done", done}});
  }
  note_files(id, dir, "files", files, done, total, state);
  proto::HostMsg msg{proto::HostMsg::Xfer{id, dir, files, total, done, state}};
  if (msg.to_json().size() > proto::kMaxChannelMessage) {
    // The list repeats what the offer named; the state matters more.
    log::warn(kLogTarget, "schowek: xfer {} - lista {} plikow ponad limit kanalu, wysylam bez listy",
              id, files.size());
    // send_ctl would drop the whole oversized message, so the list is given up here to let the
    // state through.
    std::get<proto::HostMsg::Xfer>(msg.body).files.clear();
  }
  co_await send_ctl(std::move(msg));
}

// The id may name an offer in either direction, so both are tried. A given reason is sent even if
// neither exists.
runtime::Task<void> ClipState::cancel(uint32_t id, std::optional<std::string> reason) {
  cancel_host_offer(id);
  co_await cancel_upload(id, std::move(reason));
}

// Only raises the flag; the offer stays in outgoing_. A running send_files wakes on it, aborts its
// blob and reports "cancelled" itself.
void ClipState::cancel_host_offer(uint32_t id) {
  if (auto it = outgoing_.find(id); it != outgoing_.end()) it->second.cancel_flag->set();
}

runtime::Task<void> ClipState::cancel_upload(uint32_t id, std::optional<std::string> reason) {
  std::optional<InOffer> removed;
  if (auto it = incoming_.find(id); it != incoming_.end()) {
    removed = std::move(it->second);
    // Erased before the first suspension, so a blob arriving during the deletion finds no offer in
    // open_sink and a second cancel does not report the transfer twice.
    incoming_.erase(it);
  }
  if (removed) {
    if (auto b = base(); b) {
      auto rel = offer_rel(id);
      auto remove = [b = *b, rel] { (void)remove_below(b, rel); };
      co_await runtime::run_blocking(*env_.pool, std::move(remove));
    }
    co_await xfer(id, "to_host", std::move(removed->entries), "cancelled", removed->received,
                  removed->total);
  }
  if (reason) co_await send_ctl(files_cancel(id, *reason));
}

// Each direction loses only what its own permission covered: the viewer
// numbers its offers itself, so one of them may share a host offer's id.
runtime::Task<void> ClipState::revoke(proto::Perm perm) {
  // The ids are collected first because cancel_upload erases from incoming_ and suspends, which
  // would break a loop running over the map.
  std::vector<uint32_t> uploads, offers;
  if (!perm.files) {
    for (const auto& [id, offer] : incoming_) uploads.push_back(id);
  }
  if (!perm.files_from_host) {
    for (const auto& [id, offer] : outgoing_) offers.push_back(id);
  }
  for (uint32_t id : uploads) {
    log::info(kLogTarget, "schowek: transfer {} przerwany - odebrane uprawnienie", id);
    co_await cancel_upload(id, "revoked");
  }
  for (uint32_t id : offers) {
    log::info(kLogTarget, "schowek: transfer {} przerwany - odebrane uprawnienie", id);
    cancel_host_offer(id);
    co_await send_ctl(files_cancel(id, "revoked"));
  }
}

runtime::Task<void> ClipState::close() {
  // Only the first call does the work; a later one returns at once, without waiting for the first
  // to finish.
  if (std::exchange(closed_, true)) co_return;
  // Wakes and ends the waits in room_on and paced, so running sends stop.
  closing_.set();
  for (auto& [id, offer] : outgoing_) offer.cancel_flag->set();
  // Waiting requests see their answer slot dropped and end as refused.
  approvals_.clear();
  std::vector<uint32_t> receiving;
  for (const auto& [id, offer] : incoming_) receiving.push_back(id);
  // Without a reason the viewer gets the "cancelled" report but no files_cancel.
  for (uint32_t id : receiving) co_await cancel_upload(id, std::nullopt);

  // A put of the viewer's files still running must land before the cleanup
  // asks the pasteboard what it names.
  if (files_putting_ > 0) {
    puts_done_ = runtime::make_waker(co_await asio::this_coro::executor);
    while (files_putting_ > 0) co_await puts_done_->wait();
    puts_done_.reset();
  }
  auto kept = std::exchange(kept_, {});
  // Uses base_ directly, since base() would create a folder merely to clean it up.
  auto b = base_;
  if (!b) co_return;  // nothing was ever received
  auto clipboard = clipboard_;
  auto session_rel = fs::path(session_dir_);
  std::vector<fs::path> roots;
  for (const auto& [id, held] : kept) roots.push_back(offer_rel(id));
  auto cleanup = [clipboard, b = *b, session_rel, roots] {
    // Files still on the pasteboard must stay readable for the host user.
    auto on_clipboard = clipboard->clipboard_files().value_or(std::vector<std::string>{});
    bool any_kept = false;
    for (const auto& rel : roots) {
      // The closing slash keeps offer 1 from matching a file of offer 12: ".../12/a" does not
      // start with ".../1/".
      auto root = (b / rel).lexically_normal().string() + "/";
      bool in_use = std::any_of(on_clipboard.begin(), on_clipboard.end(), [&](const auto& p) {
        return fs::path(p).lexically_normal().string().starts_with(root);
      });
      if (in_use) {
        any_kept = true;
      } else {
        (void)remove_below(b, rel);
      }
    }
    // Removing the session folder takes everything in it, so one offer still in use keeps the
    // folder.
    if (!any_kept) (void)remove_below(b, session_rel);
  };
  co_await runtime::run_blocking(*env_.pool, std::move(cleanup));
}

// ---- the send permit ---------------------------------------------------------

runtime::Task<ClipState::PermitGuard> ClipState::acquire_permit() {
  // Waits for the single token. send_file holds the guard until its blob has ended or been
  // aborted, so two requests cannot mix their pieces on the channel. The guard keeps a plain
  // pointer and must not outlive this ClipState.
  co_await permit_->async_receive(runtime::use_awaitable);
  co_return PermitGuard(permit_.get());
}

}  // namespace vxr::core::clipsession
