// Host offers of the pasteboard's files and the sending of its picture.
#include "clip/clipsession/clipsession.h"
#include "clip/clipsession/internal.h"

#include "clip/clipxfer_collect.h"
#include "log/log.h"

namespace vxr::core::clipsession {

namespace fs = std::filesystem;
using clipxfer::BinMsg;
using proto::HostMsg;

namespace {

// A name that is not UTF-8, printable in a log line.
std::string shown(const fs::path& p) {
  // Works on a copy, so the path itself stays as it was. A valid UTF-8 name comes back unchanged;
  // otherwise each byte from 0x80 up turns into one '?', so the bytes 61 B3 62 give "a?b". The
  // cast matters because char may be signed, and then no byte would compare as 0x80 or more.
  std::string s = p.native();
  if (!clipxfer::is_utf8(s)) {
    for (char& c : s) {
      if (static_cast<unsigned char>(c) >= 0x80) c = '?';
    }
  }
  return s;
}

}  // namespace

// Collects the paths on the blocking pool, records the offer in outgoing_, the log and the notes,
// and sends the viewer the message last. Every early return comes before the recording, so an
// offer that is not made leaves no entry behind and the viewer hears nothing of it.
runtime::Task<void> ClipState::offer_host_files(std::vector<std::string> paths,
                                                proto::Perm perm) {
  std::vector<fs::path> items(paths.begin(), paths.end());
  auto job = [items] { return clipxfer::collect(items); };
  auto collecting = runtime::run_blocking(*env_.pool, std::move(job));
  auto collected = co_await std::move(collecting);
  if (!collected) {
    log::warn(kLogTarget, "schowek: {} pozycji ze schowka hosta nie do wyslania ({})",
              paths.size(), collected.error());
    co_return;
  }
  auto& c = *collected;
  for (const auto& skipped : c.skipped_names) {
    log::warn(kLogTarget, "schowek: {} - nazwa nie jest w UTF-8, pomijam", shown(skipped));
  }
  if (c.entries.empty()) {
    log::info(kLogTarget,
              "schowek: {} pozycji ze schowka hosta, ale nic do wyslania (dowiazania / pliki "
              "specjalne)",
              paths.size());
    co_return;
  }
  uint32_t id = next_id();
  uint64_t total = 0;
  for (const auto& e : c.entries) total += e.size;
  bool withheld = !perm.files_from_host;

  // The full offer is the largest message this offer can cause (its xfer
  // lists are shorter); one the channel cannot carry is not made at all.
  auto full = HostMsg{HostMsg::FilesOffer{id, c.entries, total, false}}.to_json();
  // Measured on the full form even when the offer is withheld and its own message would be tiny.
  if (full.size() > proto::kMaxChannelMessage) {
    log::warn(kLogTarget,
              "schowek: oferta {} - {} pozycji to wiadomosc {} B, ponad limit kanalu {} B - nie "
              "oferuje",
              id, c.entries.size(), full.size(), proto::kMaxChannelMessage);
    co_return;
  }
  // Copied because the next statement moves c.entries into outgoing_, while the log, the notes and
  // the message below still need the list.
  auto entries = c.entries;
  outgoing_[id] = OutOffer{std::move(c.entries), std::move(c.sources),
                           std::make_shared<runtime::StopCell>(), withheld};
  log::info(kLogTarget, "schowek: oferta {} - {} pozycji, {} B{}", id, entries.size(), total,
            withheld ? " (bez nazw, za zgoda hosta)" : "");
  // The host's own records get the names and sizes in both states; only the message to the viewer
  // leaves them out.
  std::string state = withheld ? "available" : "offered";
  auto pairs = file_pairs(entries);
  append_log(nlohmann::json{{"id", id}, {"dir", "from_host"}, {"state", state},
                            {"files", pairs_json(pairs)}, {"total", total}, {"done", 0}});
  note_files(id, "from_host", "files", pairs, 0, total, state);
  // The viewer refuses a name by the rule it shares with this host, and says
  // nothing back: the host's user is told here which name will not go.
  for (const auto& e : entries) {
    // Only the first refused name is reported, and the offer still goes out with that entry in it.
    if (clipxfer::check_rel(e.path)) continue;
    log::warn(kLogTarget, "schowek: oferta {} - nazwa \"{}\" nie do przyjecia u podgladu", id, e.path);
    note_files(id, "from_host", "files", {{e.path, e.size}}, 0, e.size, "refused");
    break;
  }
  // Withheld: the viewer learns neither names nor sizes.
  auto msg = withheld ? HostMsg{HostMsg::FilesOffer{id, {}, 0, true}}
                      : HostMsg{HostMsg::FilesOffer{id, std::move(entries), total, false}};
  co_await send_ctl(std::move(msg));
}

runtime::Task<std::expected<void, std::string>> ClipState::send_picture(std::vector<uint8_t> png) {
  co_return co_await send_blob("image", std::move(png));
}

runtime::Task<std::expected<void, std::string>> ClipState::send_text(std::string text) {
  std::vector<uint8_t> bytes(text.begin(), text.end());
  co_return co_await send_blob("text", std::move(bytes));
}

// Carries text as well as pictures, whatever the parameter's name says. The pieces are bare bytes
// with no blob id, so the permit is held until the return, past finish_blob: pieces of another
// blob in between would be taken for this one's.
runtime::Task<std::expected<void, std::string>> ClipState::send_blob(std::string kind,
                                                                     std::vector<uint8_t> png) {
  auto ch = clip_bin();
  if (!ch) co_return std::unexpected("brak kanalu clip-bin");
  auto channel = *ch;
  auto permit = co_await acquire_permit();
  uint32_t blob = next_id();
  auto head = blob_header(blob, std::move(kind), png.size(), std::nullopt, std::nullopt);
  auto header = co_await channel->send_text(std::move(head));
  // Without a header the viewer has no blob to drop, so this is the one failure that skips
  // finish_blob. From here on every exit must go through it.
  if (!header) co_return std::unexpected(header.error());
  clipxfer::Sha256 sha;
  std::optional<std::string> failure;
  auto waker = runtime::make_waker(co_await asio::this_coro::executor);
  closing_.attach(waker);
  // With a size of 2 * kPiece + 1 this sends three pieces, the last of one byte. Empty data sends
  // none, and the header is followed directly by blob_end with the digest of no bytes.
  for (size_t at = 0; at < png.size() && !failure; at += kPiece) {
    if (channel->buffered_amount() >= kHighWater) {
      if (auto room = co_await room_on(channel, kLowWater, waker, nullptr); !room) {
        failure = room.error();
        break;
      }
    }
    size_t n = std::min(kPiece, png.size() - at);
    std::vector<uint8_t> piece(png.begin() + at, png.begin() + at + n);
    // Hashed before the send because the send moves the piece away. If that send fails the digest
    // covers too much, but finish_blob then aborts and does not use it.
    sha.update(piece);
    if (auto r = co_await channel->send_binary(std::move(piece)); !r) failure = r.error();
  }
  co_return co_await finish_blob(std::move(channel), blob, std::move(sha), std::move(failure));
}

}  // namespace vxr::core::clipsession
