// The viewer-to-host direction: accepting the viewer's offers, receiving
// blobs on "clip-bin" and putting the result on the host pasteboard.
#include "clip/clipsession/clipsession.h"
#include "clip/clipsession/internal.h"

#include "png/png.h"
#include "log/log.h"
#include "runtime/waker.h"

#include <algorithm>
#include <set>

namespace vxr::core::clipsession {

namespace fs = std::filesystem;
using clipxfer::BinMsg;
using clipxfer::FileEntry;
using proto::HostMsg;

std::optional<std::string> ClipState::check_offer(const std::vector<FileEntry>& entries,
                                                  uint64_t& total, uint64_t& created,
                                                  std::optional<size_t>& bad) {
  if (entries.empty() || entries.size() > clipxfer::kMaxEntries) return "bad_offer";
  std::set<std::string> paths, files;
  total = 0;
  for (size_t k = 0; k < entries.size(); ++k) {
    const auto& e = entries[k];
    if (e.i != k) return "bad_path";
    bad = k;
    if (auto rel = clipxfer::check_rel(e.path); !rel) return std::string(clipxfer::fault_code(rel.error()));
    if (static_cast<size_t>(std::count(e.path.begin(), e.path.end(), '/')) >= kMaxDepth) {
      return "bad_path";
    }
    // Two entries for one path would let a later blob overwrite a checked file.
    if (!paths.insert(e.path).second) return "bad_path";
    bad.reset();
    if (!e.dir) files.insert(e.path);
    total = e.size > UINT64_MAX - total ? UINT64_MAX : total + e.size;
  }
  // A file cannot also be a folder holding other entries. Every folder a path
  // implies is made as well, so it counts as an entry of the offer.
  std::set<std::string_view> made(paths.begin(), paths.end());
  for (const auto& p : paths) {
    const std::string_view path(p);
    for (size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1)) {
      auto folder = path.substr(0, slash);
      if (files.contains(std::string(folder))) return "bad_path";
      made.insert(folder);
    }
  }
  created = made.size();
  if (created > clipxfer::kMaxEntries) return "bad_offer";
  if (total > clipxfer::kMaxTotal) return "too_large";
  return std::nullopt;
}

// Bounds what one viewer can put on this disk: the session's quota over all
// its offers still on disk or arriving, in bytes and in entries, and the free
// space left.
std::optional<std::string> ClipState::check_space(uint32_t id, uint64_t total, uint64_t created,
                                                  const fs::path& base) {
  uint64_t held = 0, pending = 0, held_entries = 0;
  for (const auto& [other, offer] : incoming_) {
    if (other == id) continue;  // replaced by this one
    held += offer.total;
    held_entries += offer.created;
    pending += offer.total - std::min(offer.total, offer.received);
  }
  for (const auto& [other, kept] : kept_) {
    if (other == id) continue;
    held += kept.bytes;
    held_entries += kept.entries;
  }
  if (held + total > env_.session_quota) return "too_large";
  if (held_entries + created > env_.session_entries) return "too_large";
  auto free = env_.free_space ? env_.free_space(base) : free_space(base);
  if (free && total + pending + kFreeSpaceReserve > *free) return "too_large";
  return std::nullopt;
}

runtime::Task<void> ClipState::accept_offer(std::shared_ptr<ClipState> self, uint32_t id,
                                            std::vector<FileEntry> entries) {
  uint64_t total = 0, created = 0;
  std::optional<size_t> bad;
  auto reason = self->check_offer(entries, total, created, bad);
  log::info(kLogTarget, "schowek: oferta {} od podgladu ({} pozycji)", id, entries.size());
  if (reason && bad) {
    // The host's user is told which name was refused; the viewer knows it
    // from its own list.
    const auto& e = entries[*bad];
    log::warn(kLogTarget, "schowek: oferta {} - nazwa \"{}\" odrzucona ({})", id, e.path, *reason);
    self->note_files(id, "to_host", "files", {{e.path, e.size}}, 0, e.size, "refused");
  }
  std::optional<fs::path> base;
  if (!reason) {
    auto b = self->base();
    if (!b) {
      auto where = self->env_.receive_base.empty() ? fs::path("vxr-clip") : self->env_.receive_base;
      log::warn(kLogTarget, "schowek: {}: {}", where.string(), b.error());
      co_await self->send_ctl(files_cancel(id, "write_error"));
      co_return;
    }
    base = *b;
    reason = self->check_space(id, total, created, *base);
  }
  if (reason) {
    log::warn(kLogTarget, "schowek: odrzucona oferta {} ({})", id, *reason);
    co_await self->send_ctl(files_cancel(id, *reason));
    co_return;
  }
  if (self->closed_) co_return;

  auto rel = self->offer_rel(id);
  auto root = *base / rel;
  std::vector<fs::path> folders;
  for (const auto& e : entries) {
    if (e.dir) folders.push_back(rel / *clipxfer::safe_rel(e.path));
  }
  auto prepare = [b = *base, rel, folders]() -> std::expected<void, std::string> {
    (void)remove_below(b, rel);
    if (auto r = make_dirs_below(b, rel); !r) return std::unexpected(r.error());
    for (const auto& f : folders) (void)make_dirs_below(b, f);
    return {};
  };
  auto made = co_await runtime::run_blocking(*self->env_.pool, std::move(prepare));
  self->kept_.erase(id);  // its folder was just emptied
  if (!made) {
    log::warn(kLogTarget, "schowek: {}: {}", root.string(), made.error());
    co_await self->send_ctl(files_cancel(id, "write_error"));
    co_return;
  }

  uint64_t files_left = 0;
  std::vector<EntryState> state;
  for (const auto& e : entries) {
    files_left += e.dir ? 0 : 1;
    state.push_back(e.dir ? EntryState::Done : EntryState::Waiting);
  }
  co_await self->xfer(id, "to_host", entries, "start", 0, total);
  auto now = self->env_.clock->now();
  InOffer offer{entries, root, now, now, total, 0, files_left, std::move(state), 0, created};
  if (files_left == 0) {
    co_await self->finish_offer(id, std::move(offer));
    co_return;
  }
  const uint64_t generation = offer.generation = self->next_generation_++;
  self->incoming_[id] = std::move(offer);
  log::debug(kLogTarget, "schowek: oferta {} przyjeta ({} B) - pobieram", id, total);
  co_await self->send_ctl(files_get(id));
  co_await self->watch_idle(id, generation);
}

// Drops the offer when nothing arrives for it for a long time: a viewer that
// stalls must not leave a half-received folder behind for the whole session.
runtime::Task<void> ClipState::watch_idle(uint32_t id, uint64_t generation) {
  auto waker = runtime::make_waker(co_await asio::this_coro::executor);
  closing_.attach(waker);
  const auto& clock = *env_.clock;
  while (!closed_) {
    co_await waker->wait_until(clock, clock.now() + kIdleCheck);
    if (closed_) co_return;
    auto it = incoming_.find(id);
    if (it == incoming_.end() || it->second.generation != generation) co_return;
    if (clock.now() - it->second.last_activity >= kIdleLimit) {
      log::warn(kLogTarget, "schowek: oferta {} bez danych od {} s - przerywam", id,
                std::chrono::duration_cast<std::chrono::seconds>(kIdleLimit).count());
      co_await cancel_upload(id, "timeout");
      co_return;
    }
  }
}

runtime::Task<void> ClipState::recv_loop(std::shared_ptr<ClipState> self,
                                         clip::DataChannelPtr channel) {
  std::optional<InBlob> current;
  while (auto msg = co_await channel->recv()) {
    const size_t bytes = std::visit(
        [](const auto& m) -> size_t {
          if constexpr (requires { m.text; }) return m.text.size();
          else return m.data.size();
        },
        *msg);
    if (bytes > proto::kMaxChannelMessage) {
      co_await self->on_oversized(current, bytes);
    } else if (auto* text = std::get_if<clip::ChannelText>(&*msg)) {
      co_await self->on_text(current, text->text);
    } else {
      co_await self->on_binary(current, std::move(std::get<clip::ChannelBinary>(*msg).data));
    }
  }
  // No blob can arrive any more: nothing half-written stays, and the offers
  // still waiting for files end now instead of never.
  co_await self->drop_rx(current);
  std::vector<uint32_t> waiting;
  for (const auto& [id, offer] : self->incoming_) waiting.push_back(id);
  for (uint32_t id : waiting) {
    log::warn(kLogTarget, "schowek: kanal clip-bin zamkniety - oferta {} przerwana", id);
    co_await self->cancel_upload(id, "write_error");
  }
}

runtime::Task<void> ClipState::on_text(std::optional<InBlob>& current, const std::string& text) {
  auto msg = BinMsg::deserialize(text);
  if (!msg) co_return;
  if (auto* b = std::get_if<BinMsg::Blob>(&msg->body)) {
    co_await drop_rx(current);
    current.emplace(InBlob{b->id, b->kind, open_sink(b->kind, b->size, b->offer, b->i), b->offer,
                           b->i, b->size, 0, clipxfer::Sha256{}});
    auto* refused = std::get_if<RefusedSink>(&current->sink);
    if (b->offer) {
      log::debug(kLogTarget, "schowek: blob {} (oferta {}, pozycja {}, {} B){}", b->id, *b->offer,
                 b->i.value_or(0), b->size, refused ? " - odrzucony" : "");
    }
    if (refused && !refused->cancel_reason.empty() && b->offer) {
      auto reason = refused->cancel_reason;
      log::warn(kLogTarget, "schowek: blob {} (oferta {}, pozycja {}) odrzucony ({}) - oferta przerwana",
                b->id, *b->offer, b->i.value_or(0), reason);
      co_await cancel_upload(*b->offer, reason);
    }
  } else if (auto* e = std::get_if<BinMsg::BlobEnd>(&msg->body)) {
    if (!current) co_return;
    if (current->id != e->id) {
      // Not the blob being received: it cannot be checked, so nothing of it stays.
      co_await drop_rx(current);
      co_return;
    }
    InBlob blob = std::move(*current);
    current.reset();
    bool good = blob.received == blob.size && blob.digest.finish_hex() == e->sha256;
    co_await end_blob(std::move(blob), good);
  } else if (auto* a = std::get_if<BinMsg::BlobAbort>(&msg->body)) {
    if (current && current->id == a->id) co_await drop_rx(current);
  }
}

runtime::Task<void> ClipState::on_oversized(std::optional<InBlob>& current, size_t bytes) {
  log::warn(kLogTarget, "schowek: wiadomosc clip-bin {} B ponad limit kanalu {} B - odrzucona", bytes,
            proto::kMaxChannelMessage);
  if (!current) co_return;
  auto offer = std::holds_alternative<FileSink>(current->sink) ? current->offer : std::nullopt;
  co_await drop_rx(current);
  if (offer) co_await cancel_upload(*offer, "bad_blob");
}

runtime::Task<void> ClipState::on_binary(std::optional<InBlob>& current,
                                         std::vector<uint8_t> data) {
  if (!current) co_return;
  bool is_file = std::holds_alternative<FileSink>(current->sink);
  if (is_file && !perm().files) {
    co_await drop_rx(current);
    co_return;
  }
  current->received += data.size();
  if (current->received > current->size) {
    log::warn(kLogTarget, "schowek: blob {} dluzszy niz zapowiedziany", current->id);
    co_await drop_rx(current);
    co_return;
  }
  current->digest.update(data);
  auto offer = current->offer;
  const size_t bytes = data.size();
  if (auto* m = std::get_if<MemorySink>(&current->sink)) {
    m->buffer.insert(m->buffer.end(), data.begin(), data.end());
  } else if (auto* f = std::get_if<FileSink>(&current->sink)) {
    // On the blocking pool. The receive loop waits for this write before it
    // takes the next message, so pieces land in order, and the sink, which
    // only the loop holds, keeps the descriptor open until it ends.
    auto write = [fd = f->file.get(), data = std::move(data)] {
      return write_all(fd, data.data(), data.size());
    };
    auto writing = runtime::run_blocking(*env_.pool, std::move(write));
    if (auto w = co_await std::move(writing); !w) {
      log::warn(kLogTarget, "schowek: {}: {}", f->path.string(), w.error());
      co_await drop_rx(current);
      if (offer) co_await cancel_upload(*offer, "write_error");
      co_return;
    }
  }
  if (offer) progress_in(*offer, bytes);
}

runtime::Task<void> ClipState::end_blob(InBlob blob, bool good) {
  if (auto* m = std::get_if<MemorySink>(&blob.sink)) {
    if (good && blob.kind == "text" && env_.viewer_text) {
      env_.viewer_text(std::string(m->buffer.begin(), m->buffer.end()));
      co_return;
    }
    if (!good || blob.kind != "image") co_return;
    auto decode = [png = std::move(m->buffer)]() -> std::expected<png::DecodedPng, std::string> {
      auto decoded = png::png_decode(png);
      if (!decoded) return std::unexpected("niepoprawny PNG");
      return std::move(*decoded);
    };
    auto decoded = co_await runtime::run_blocking(*env_.pool, std::move(decode));
    if (!decoded) {
      log::warn(kLogTarget, "schowek: niepoprawny PNG");
      co_return;
    }
    uint64_t w = decoded->width, h = decoded->height;
    // Recorded before the picture reaches the pasteboard, so the watcher
    // never sees it as new and sends it back.
    last_image_ = clipxfer::image_fingerprint(w, h, decoded->rgba);
    ++image_generation_;
    image_putting_ = true;
    auto put = [clipboard = clipboard_, w, h, rgba = std::move(decoded->rgba)]() mutable {
      clipboard->set_clipboard_image(w, h, std::move(rgba));
    };
    co_await runtime::run_blocking(*env_.pool, std::move(put));
    // A watcher pass that began while the picture was being put may have
    // read the old one: it is stale too.
    ++image_generation_;
    image_putting_ = false;
    log::info(kLogTarget, "schowek: obraz {}x{} od podgladu", w, h);
    co_return;
  }
  auto* f = std::get_if<FileSink>(&blob.sink);
  if (!f) co_return;  // refused: nothing at all
  f->file.reset();
  if (!good) {
    co_await remove_received(f->rel);
    log::warn(kLogTarget, "schowek: plik {} - zla suma kontrolna albo rozmiar", f->path.string());
    if (blob.offer) co_await cancel_upload(*blob.offer, "checksum");
    co_return;
  }
  if (!blob.offer || !blob.i) co_return;
  auto it = incoming_.find(*blob.offer);
  if (it == incoming_.end() || it->second.generation != f->generation) co_return;
  auto& offer = it->second;
  auto& st = offer.state[*blob.i];
  if (st == EntryState::Receiving) {
    st = EntryState::Done;
    if (offer.files_left > 0) --offer.files_left;
  }
  if (offer.files_left > 0) co_return;
  InOffer complete = std::move(offer);
  incoming_.erase(it);
  co_await finish_offer(*blob.offer, std::move(complete));
}

runtime::Task<void> ClipState::finish_offer(uint32_t id, InOffer offer) {
  std::vector<std::string> top;
  for (const auto& e : offer.entries) {
    if (e.path.find('/') != std::string::npos) continue;
    auto rel = clipxfer::safe_rel(e.path);
    if (!rel) continue;
    auto p = (offer.root / *rel).string();
    if (top.empty() || top.back() != p) top.push_back(std::move(p));
  }
  // Kept before the put: a close() meanwhile leaves what the pasteboard
  // names (it waits for the put to end before it cleans up).
  kept_[id] = Kept{offer.total, offer.created};
  // Recorded before the list reaches the pasteboard, and every watcher read
  // that began before or during the put is stale, so the watcher never takes
  // the viewer's files for the host's and offers them back.
  last_files_ = top;
  ++files_generation_;
  ++files_putting_;
  auto put = [clipboard = clipboard_, top] {
    clipboard->set_clipboard_files(top);
    return clipboard->clipboard_files().value_or(std::vector<std::string>{});
  };
  auto putting = runtime::run_blocking(*env_.pool, std::move(put));
  auto on_board = co_await std::move(putting);
  if (on_board) last_files_ = std::move(*on_board);
  ++files_generation_;
  if (--files_putting_ == 0 && puts_done_) puts_done_->notify();
  log::info(kLogTarget, "schowek: oferta {} gotowa - {} pozycji w schowku", id, top.size());
  co_await xfer(id, "to_host", std::move(offer.entries), "done", offer.total, offer.total);
}

}  // namespace vxr::core::clipsession
