// Sending the host's offered files when the viewer asks for them.
#include "clip/clipsession/clipsession.h"
#include "clip/clipsession/internal.h"

#include "fs/walk_below.h"
#include "log/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

namespace vxr::core::clipsession {

namespace fs = std::filesystem;
using clipxfer::BinMsg;
using clipxfer::FileEntry;
using proto::HostMsg;

namespace {

std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

// Opens an offered file for reading, only if it is still the regular file
// that was offered: no link anywhere below the copied item's folder (a
// folder or the file swapped for a link fails), the same device and inode,
// and the `size` the viewer was promised (a file changed since cannot be
// sent consistently). Non-blocking, so a FIFO in its place cannot hang the
// session.
std::expected<Fd, std::string> open_offered(const clipxfer::Source& source, uint64_t size) {
  auto fd = vxr::fs::open_file_below(source.base, source.rel, O_RDONLY | O_NONBLOCK);
  if (!fd) return std::unexpected(fd.error().message());
  struct stat st;
  if (::fstat(fd->get(), &st) != 0) return std::unexpected(errno_text(errno));
  if (!S_ISREG(st.st_mode) || st.st_dev != source.dev || st.st_ino != source.ino) {
    return std::unexpected("to juz nie plik z oferty");
  }
  if (static_cast<uint64_t>(st.st_size) != size) {
    return std::unexpected(fmt::format("rozmiar {} B zamiast {} B z oferty", st.st_size, size));
  }
  return std::move(*fd);
}

// Up to `want` bytes of `fd` from where the last read ended; a file that
// ends before them fails, as it is shorter than the offer said.
std::expected<std::vector<uint8_t>, std::string> read_piece(int fd, uint64_t want) {
  std::vector<uint8_t> piece(want, 0);
  ssize_t n;
  do {
    n = ::read(fd, piece.data(), piece.size());
  } while (n < 0 && errno == EINTR);
  if (n < 0) return std::unexpected(errno_text(errno));
  if (n == 0) return std::unexpected("plik krotszy niz w ofercie");
  piece.resize(static_cast<size_t>(n));
  return piece;
}

// The channel buffer's marks. What waits there is queue that a cut of the
// pace no longer takes back (4 MiB is 16 s of a 2 Mbit/s link), so while the
// pace holds the sender the buffer holds about a quarter second of its rate.
std::pair<uint64_t, uint64_t> buffer_marks(std::optional<double> rate) {
  if (!rate) return {kHighWater, kLowWater};
  const auto high = std::clamp<uint64_t>(static_cast<uint64_t>(*rate / 4), 2 * kPiece, kHighWater);
  return {high, high / 2};
}

}  // namespace

runtime::Task<void> ClipState::answer_get(std::shared_ptr<ClipState> self, uint32_t id) {
  auto found = self->outgoing_.find(id);
  if (found == self->outgoing_.end()) {
    log::info(kLogTarget, "schowek: files_get {} - nieznana oferta (schowek hosta sie zmienil?)",
              id);
    co_await self->send_ctl(files_cancel(id, "unknown_offer"));
    co_return;
  }
  const auto& out = found->second;
  Request req{out.entries, out.sources, out.cancel_flag, out.withheld, 0};
  if (!req.withheld && !self->perm().files_from_host) {
    log::info(kLogTarget, "schowek: files_get {} - brak uprawnienia files_from_host", id);
    co_await self->send_ctl(files_cancel(id, "no_permission"));
    co_return;
  }
  log::info(kLogTarget, "schowek: podglad prosi o oferte {}{}", id,
            req.withheld ? " (bez uprawnienia - pytam hosta)" : "");
  for (const auto& e : req.entries) req.total += e.size;

  if (req.withheld || !self->auto_approve_) {
    if (auto refusal = co_await self->ask_host(id, req)) {
      log::info(kLogTarget, "schowek: pobranie oferty {} odrzucone ({})", id, *refusal);
      nlohmann::json entry{{"id", id}, {"dir", "from_host"}, {"state", "denied"},
                           {"total", req.total}, {"done", 0}};
      self->append_log(std::move(entry));
      self->note_files(id, "from_host", "files", {}, 0, req.total, "denied");
      co_await self->send_ctl(files_cancel(id, *refusal));
      co_return;
    }
    log::info(kLogTarget, "schowek: host zgodzil sie na pobranie oferty {}", id);
  }
  co_await self->send_files(id, std::move(req));
}

// Puts the request to the host user and waits at most 60 s. Nothing when
// allowed; otherwise the refusal reason. Requests for the same offer that
// arrive while one is waiting join the same pending answer.
runtime::Task<std::optional<std::string>> ClipState::ask_host(uint32_t id, const Request& req) {
  auto [tx, rx] = runtime::make_queue<bool>();
  std::shared_ptr<Approval>& slot = approvals_[id];
  const bool first = !slot;
  if (first) slot = std::make_shared<Approval>();
  const std::shared_ptr<Approval> pending = slot;  // the slot itself may go while we wait
  const uint64_t token = pending->next_token++;
  pending->waiters.emplace(token, std::move(tx));
  if (first) note_files(id, "from_host", "files", file_pairs(req.entries), 0, req.total, "request");
  auto awaiting = HostMsg{HostMsg::Xfer{id, "from_host", {}, req.total, 0, "awaiting_host"}};
  co_await send_ctl(std::move(awaiting));

  auto waker = runtime::make_waker(co_await asio::this_coro::executor);
  rx.attach(waker);
  const auto& clock = *env_.clock;
  auto deadline = clock.now() + kApprovalWait;
  std::optional<bool> answer;
  bool timed_out = false;
  for (;;) {
    if ((answer = rx.try_recv()) || rx.finished()) break;
    if (!co_await waker->wait_until(clock, deadline)) {
      answer = rx.try_recv();
      timed_out = !answer && !rx.finished();
      break;
    }
  }
  if (auto it = approvals_.find(id); it != approvals_.end() && it->second == pending) {
    it->second->waiters.erase(token);
    if (it->second->waiters.empty()) approvals_.erase(it);
  }
  if (answer == true && !req.cancel_flag->is_set() && (req.withheld || perm().files_from_host)) {
    co_return std::nullopt;
  }
  co_return timed_out ? "timeout" : "denied_by_host";
}

runtime::Task<void> ClipState::send_files(uint32_t id, Request req) {
  uint64_t done = 0;
  auto last = env_.clock->now();
  // One waker for every wait of this request: what it attaches to stays small.
  auto waker = runtime::make_waker(co_await asio::this_coro::executor);
  req.cancel_flag->attach(waker);
  closing_.attach(waker);
  co_await xfer(id, "from_host", req.entries, "start", 0, req.total);
  bool sent_blob = false;
  for (size_t k = 0; k < req.entries.size(); ++k) {
    if (!req.sources[k]) continue;
    const auto& entry = req.entries[k];
    const auto& source = *req.sources[k];
    // The file is checked once here and read through this descriptor to its
    // end, each read awaited before the next, so no two touch it at once.
    auto open = [source, size = entry.size] { return open_offered(source, size); };
    auto opening = runtime::run_blocking(*env_.pool, std::move(open));
    auto fd = co_await std::move(opening);
    if (!fd) {
      log::warn(kLogTarget, "schowek: {}: {}", source.full().string(), fd.error());
      co_await send_ctl(files_cancel(id, "read_error"));
      co_await xfer(id, "from_host", req.entries, "error", done, req.total);
      co_return;
    }
    auto sent = co_await send_file(id, req, entry, fd->get(), done, last, waker);
    if (sent) {
      sent_blob = true;
      continue;
    }
    std::string state = sent.error() == "cancelled" ? "cancelled" : "error";
    log::info(kLogTarget, "schowek: oferta {} przerwana ({})", id, sent.error());
    co_await xfer(id, "from_host", req.entries, state, done, req.total);
    co_return;
  }
  // "done" means delivered as far as this host can tell: the last byte has
  // left the channel's buffer, not merely been queued.
  if (auto ch = clip_bin(); sent_blob && ch) {
    if (auto drained = co_await room_on(*ch, 0, waker, req.cancel_flag); !drained) {
      std::string state = drained.error() == "cancelled" ? "cancelled" : "error";
      log::info(kLogTarget, "schowek: oferta {} przerwana ({})", id, drained.error());
      co_await xfer(id, "from_host", req.entries, state, done, req.total);
      co_return;
    }
  }
  co_await send_ctl(files_done(id));
  co_await xfer(id, "from_host", req.entries, "done", req.total, req.total);
}

runtime::Task<std::expected<void, std::string>> ClipState::room_on(
    clip::DataChannelPtr channel, uint64_t level, runtime::WakerPtr waker,
    std::shared_ptr<runtime::StopCell> cancel) {
  auto watch = channel->watch_buffered(level, waker);
  for (;;) {
    if (closing_.is_set() || (cancel && cancel->is_set())) co_return std::unexpected("cancelled");
    if (channel->buffered_amount() <= level) co_return sent_ok();
    if (channel->ended()) co_return std::unexpected("kanal clip-bin zamkniety");
    co_await waker->wait();
  }
}

pace::Decision ClipState::observe_rtt(runtime::Clock::time_point now, double rtt_ms) {
  if (std::exchange(last_rtt_ms_, rtt_ms) == rtt_ms) return pace::Decision::Idle;
  const auto channel = clip_bin();
  const auto decision = pace_.observe_rtt(now, rtt_ms, channel ? (*channel)->buffered_amount() : 0);
  if (decision == pace::Decision::Cut || decision == pace::Decision::Lift ||
      decision == pace::Decision::Ramp) {
    const auto rate = pace_.rate();
    log::info(kLogTarget, "schowek: tempo plikow {} (rtt {:.0f} ms, bazowy {:.0f} ms)",
              rate ? fmt::format("{:.0f} KiB/s", *rate / 1024) : std::string("bez limitu"), rtt_ms,
              pace_.base_rtt_ms().value_or(0));
  }
  return decision;
}

runtime::Task<std::expected<void, std::string>> ClipState::paced(
    uint64_t bytes, runtime::WakerPtr waker, std::shared_ptr<runtime::StopCell> cancel) {
  const auto& clock = *env_.clock;
  const auto at = clock.now() + pace_.wait_before(clock.now(), bytes);
  for (;;) {
    if (closing_.is_set() || (cancel && cancel->is_set())) co_return std::unexpected("cancelled");
    if (clock.now() >= at) co_return sent_ok();
    co_await waker->wait_until(clock, at);
  }
}

// Past the buffer's high mark for the pace's rate, until it is down to the
// low one.
runtime::Task<std::expected<void, std::string>> ClipState::make_room(
    clip::DataChannelPtr channel, runtime::WakerPtr waker,
    std::shared_ptr<runtime::StopCell> cancel) {
  const std::pair<uint64_t, uint64_t> marks = buffer_marks(pace_.rate());
  if (channel->buffered_amount() < marks.first) co_return sent_ok();
  co_return co_await room_on(std::move(channel), marks.second, std::move(waker), std::move(cancel));
}

// The file's next piece, read on the blocking pool: a slow disk or a file
// system that stalls holds up this transfer only, not the session.
runtime::Task<std::expected<std::vector<uint8_t>, std::string>> ClipState::read_next(
    int fd, uint64_t want) {
  auto read = [fd, want] { return read_piece(fd, want); };
  auto reading = runtime::run_blocking(*env_.pool, std::move(read));
  co_return co_await std::move(reading);
}

// Counts `bytes` as sent and tells the progress at most every kProgressEvery.
void ClipState::count_sent(uint32_t id, uint64_t total, uint64_t bytes, uint64_t& done,
                           runtime::Clock::time_point& last) {
  done += bytes;
  auto now = env_.clock->now();
  if (now - last < kProgressEvery) return;
  last = now;
  note_files(id, "from_host", "files", {}, done, total, "progress");
}

// One file as one blob. Never sends more than the offer announced; a file
// that ends early fails with a read error. Whatever interrupts a started blob
// is followed by blob_abort so the viewer drops what it has.
runtime::Task<std::expected<void, std::string>> ClipState::send_file(
    uint32_t id, const Request& req, const FileEntry& entry, int fd, uint64_t& done,
    runtime::Clock::time_point& last, runtime::WakerPtr waker) {
  auto ch = clip_bin();
  if (!ch) co_return std::unexpected("brak kanalu clip-bin");
  auto channel = *ch;
  auto permit = co_await acquire_permit();
  uint32_t blob = next_id();
  auto header = co_await channel->send_text(blob_header(blob, "file", entry.size, id, entry.i));
  if (!header) co_return std::unexpected(header.error());

  clipxfer::Sha256 sha;
  uint64_t sent = 0;
  std::optional<std::string> failure;
  pace_.begin();
  while (sent < entry.size) {
    if (auto room = co_await make_room(channel, waker, req.cancel_flag); !room) {
      failure = room.error();
      break;
    }
    const uint64_t want = std::min<uint64_t>(pace_.piece(kPiece), entry.size - sent);
    if (auto turn = co_await paced(want, waker, req.cancel_flag); !turn) {
      failure = turn.error();
      break;
    }
    auto piece = co_await read_next(fd, want);
    if (!piece) {
      failure = piece.error();
      break;
    }
    sent += piece->size();
    count_sent(id, req.total, piece->size(), done, last);
    if (req.cancel_flag->is_set()) {
      failure = "cancelled";
      break;
    }
    sha.update(*piece);
    pace_.sent(env_.clock->now(), piece->size());
    if (auto r = co_await channel->send_binary(std::move(*piece)); !r) {
      failure = r.error();
      break;
    }
  }
  co_return co_await finish_blob(std::move(channel), blob, std::move(sha), std::move(failure));
}

runtime::Task<std::expected<void, std::string>> finish_blob(clip::DataChannelPtr channel,
                                                            uint32_t blob, clipxfer::Sha256 sha,
                                                            std::optional<std::string> failure) {
  if (!failure) {
    auto end = co_await channel->send_text(blob_end(blob, sha.finish_hex()));
    if (end) co_return sent_ok();
    failure = end.error();
  }
  auto abort = clipxfer::BinMsg{clipxfer::BinMsg::BlobAbort{blob}}.to_json();
  (void)co_await channel->send_text(std::move(abort));
  co_return std::unexpected(std::move(*failure));
}

}  // namespace vxr::core::clipsession
