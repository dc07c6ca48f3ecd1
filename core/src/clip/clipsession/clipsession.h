// The clipboard and file-transfer state of one viewer session, `ClipState`,
// and the flows that run on it: host offers and picture sends made by the
// pasteboard watcher, file sending on the viewer's request (with the host
// user's approval), and the receiving of the viewer's offers and blobs.
//
// Ownership: the session engine creates one ClipState per session and keeps a
// shared reference; every task started on it (answer_get, accept_offer,
// recv_loop, the watcher) holds another while it runs. The engine fills the
// two channel slots as the viewer opens "control" and "clip-bin", spawns the
// task bodies without awaiting them, and calls `close` once at the end.
//
// Threads: every operation and task body runs on one strand, the session's
// (its tests keep to one strand as well), so the state takes no lock. Work
// handed to the blocking pool gets copies, never the state itself; the note
// sink and the free-space probe are called on the strand. The platform's
// pictures and file lists are read and written on the pool only: a desktop
// clipboard may hand the call to its own thread and wait for it there. The send permit
// keeps "clip-bin" to one outgoing blob at a time.
//
// Every log line uses the target "vxr_core::clipsession".
#pragma once

#include "clip/clipsession/recv_dir.h"
#include "proto/clipxfer.h"
#include "clip/clipxfer_collect.h"
#include "clip/clipxfer_files.h"
#include "platform/platform.h"
#include "proto/shared_with_pages.h"
#include "proto/proto.h"
#include "runtime/clock.h"
#include "runtime/pool.h"
#include "runtime/queue.h"
#include "runtime/stop.h"
#include "runtime/waker.h"
#include "clip/data_channel.h"
#include "clip/pace.h"

#include <boost/asio/experimental/channel.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace vxr::core::clipsession {

using namespace std::chrono_literals;

inline constexpr std::string_view kLogTarget = "vxr_core::clipsession";
// How long a file request waits for the host user's answer.
inline constexpr runtime::Clock::duration kApprovalWait = 60s;
// Least time between two progress notes of one transfer.
inline constexpr runtime::Clock::duration kProgressEvery = 250ms;
// Bytes per binary message of a blob, as the transfer format fixes them; a
// piece is one message, so it must fit in one.
inline constexpr size_t kPiece = 65'536;
static_assert(kPiece <= proto::kMaxChannelMessage);
// Flow control on "clip-bin": a blob sender stops while this much waits in
// the channel's buffer and goes on once it is down to the low mark, so a slow
// link holds up the sender instead of filling this process's memory. The low
// mark is what the stack still has to send while the sender is woken and
// reads the next pieces: with a quarter of a megabyte a fast path ran dry
// between refills (a file to the viewer at three quarters of the bare
// channel's rate). What waits here is this channel's own queue, not one the
// other channels' messages stand behind.
inline constexpr uint64_t kHighWater = 4 << 20;
inline constexpr uint64_t kLowWater = 1 << 20;
// Received bytes one session may keep on disk at once (offers being received
// plus completed ones still there), and what must stay free on the disk.
inline constexpr uint64_t kSessionQuota = 8ull << 30;
inline constexpr uint64_t kFreeSpaceReserve = 256ull << 20;
// Entries (files and folders, named or implied by a path) that one session
// may have created below its receive folder at once, over all its offers; one
// offer's own limit is clipxfer::kMaxEntries. And the deepest path an offer
// may name, in components.
inline constexpr uint64_t kSessionEntries = 10'000;
inline constexpr size_t kMaxDepth = 64;
// The longest clipboard text either side carries, in UTF-16 code units as
// the viewer counts them, and the most bytes such a text takes in UTF-8. A
// text whose "clip" message would not fit in one channel message goes as a
// "text" blob on "clip-bin" to a peer that takes those.
inline constexpr size_t kMaxTextUnits = 1'000'000;
inline constexpr uint64_t kMaxTextBytes = 3 * kMaxTextUnits;
// A text's length as the viewer counts it: a character beyond U+FFFF is two
// units, any other one. `text` is valid UTF-8.
size_t utf16_units(std::string_view text);

// An incoming offer that receives nothing for this long is dropped.
inline constexpr runtime::Clock::duration kIdleLimit = 10min;
inline constexpr runtime::Clock::duration kIdleCheck = 15s;

// The session's permission set, owned and rewritten by the session engine on
// the session's strand; empty until the session is authorised (until then
// every permission reads false).
struct PermCell {
  std::optional<proto::Perm> perm;
};
using PermCellPtr = std::shared_ptr<PermCell>;

using FilePair = std::pair<std::string, uint64_t>;  // [path, size]

// A transfer report to the host controller (the engine's SessionNote::Transfer).
struct TransferNote {
  std::string session;
  uint32_t id = 0;
  std::string dir;   // "from_host" | "to_host"
  std::string kind;  // "files"
  std::vector<FilePair> files;
  uint64_t done = 0;
  uint64_t total = 0;
  std::string state;
  bool operator==(const TransferNote&) const = default;
};
// Puts one note on the engine's unbounded note queue; never waits. Returns
// false when the host controller's end is gone (the note is then dropped).
using NoteSink = std::function<bool(TransferNote)>;

// What the session provides beyond its id, platform, permissions and notes.
struct ClipEnv {
  runtime::BlockingPool* pool = nullptr;  // required; outlives the ClipState
  std::shared_ptr<const runtime::Clock> clock = runtime::system_clock();
  // Private base folder of received files; empty: default_receive_base().
  std::filesystem::path receive_base;
  uint64_t session_quota = kSessionQuota;
  uint64_t session_entries = kSessionEntries;
  // Free bytes on the disk holding a path; empty: statvfs.
  std::function<std::optional<uint64_t>(const std::filesystem::path&)> free_space;
  // Takes a text of the viewer's that arrived whole as a "text" blob (its
  // bytes as they came: the taker checks them as it checks a "clip"); called
  // on the strand. Empty: such blobs are refused.
  std::function<void(std::string)> viewer_text;
};

// An offer made by the host from its pasteboard; kept for the whole session.
struct OutOffer {
  std::vector<clipxfer::FileEntry> entries;
  std::vector<std::optional<clipxfer::Source>> sources;
  // Set once cancelled, never cleared; wakes its sends.
  std::shared_ptr<runtime::StopCell> cancel_flag = std::make_shared<runtime::StopCell>();
  bool withheld = false;  // made without files_from_host: names and sizes not sent
};

// Where one entry of an incoming offer stands.
enum class EntryState : uint8_t { Waiting, Receiving, Done };

// An offer made by the viewer, from acceptance until complete or cancelled.
struct InOffer {
  std::vector<clipxfer::FileEntry> entries;
  std::filesystem::path root;  // the receive folder (incoming_root)
  runtime::Clock::time_point last_progress{};
  runtime::Clock::time_point last_activity{};
  uint64_t total = 0;
  uint64_t received = 0;
  uint64_t files_left = 0;
  std::vector<EntryState> state;  // one per entry
  uint64_t generation = 0;        // tells a replaced offer of the same id apart
  uint64_t created = 0;           // entries it makes on disk, implied folders too
};

struct MemorySink {
  std::vector<uint8_t> buffer;
};
struct FileSink {
  std::filesystem::path path;  // full path, for log lines
  std::filesystem::path rel;   // below the receive base
  Fd file;
  uint64_t generation = 0;     // of the offer the file belongs to
};
// A blob whose bytes are kept nowhere. A file blob refused for an offer that
// is being received carries the reason the offer is cancelled with at once:
// the offer could never complete, and what it wrote must not wait for the
// idle limit.
struct RefusedSink {
  std::string cancel_reason;  // empty: nothing to cancel
};
using Sink = std::variant<MemorySink, FileSink, RefusedSink>;

// The blob being received on "clip-bin"; the receive loop holds at most one.
struct InBlob {
  uint32_t id = 0;
  std::string kind;
  Sink sink;
  std::optional<uint32_t> offer;
  std::optional<uint32_t> i;
  uint64_t size = 0;
  uint64_t received = 0;
  clipxfer::Sha256 digest;
};

class ClipState : public std::enable_shared_from_this<ClipState> {
 public:
  using LogEntry = std::pair<uint64_t, nlohmann::json>;

  static std::shared_ptr<ClipState> create(std::string session_id,
                                           std::shared_ptr<platform::Clipboard> clipboard,
                                           PermCellPtr perm, NoteSink notes, ClipEnv env);
  ClipState(const ClipState&) = delete;
  ClipState& operator=(const ClipState&) = delete;
  ~ClipState();

  // ---- set by the session engine ----
  // Keep the first channel of each label; false when one is already there.
  // After set_clip_bin succeeds the engine spawns recv_loop with the channel.
  bool set_control(clip::DataChannelPtr channel);
  bool set_clip_bin(clip::DataChannelPtr channel);
  // Own-device sessions are served without asking (offers not withheld).
  void set_auto_approve(bool on) { auto_approve_ = on; }
  // The connection's round trip (ms) as the last receiver report gave it:
  // what paces the host's file sender. The report is read more often than
  // the viewer sends one; a value the same as the last is that same report.
  pace::Decision observe_rtt(runtime::Clock::time_point now, double rtt_ms);
  const pace::FilePace& pace() const { return pace_; }

  // ---- small operations ----
  const std::string& session_id() const { return session_id_; }
  const std::shared_ptr<platform::Clipboard>& clipboard() const { return clipboard_; }
  const ClipEnv& env() const { return env_; }
  // A copy of the permission set; all false while the cell is empty.
  proto::Perm perm() const;
  // Next offer or blob id of this session (first 1).
  uint32_t next_id() { return next_id_++; }
  void note_files(uint32_t id, std::string_view dir, std::string_view kind,
                  std::vector<FilePair> files, uint64_t done, uint64_t total,
                  std::string_view state);
  // Counts n received bytes of incoming offer `id`; a "progress" note at most
  // every 250 ms. Unknown ids are ignored.
  void progress_in(uint32_t id, uint64_t n);
  // The receive folder of incoming offer `id`: base / session component / id.
  std::filesystem::path incoming_root(uint32_t id) const;
  // Answers every request waiting for the host user on offer `id`.
  void approve(uint32_t id, bool allow);
  // Discards a blob that will not complete; a partly written file is deleted.
  runtime::Task<void> drop_rx(std::optional<InBlob>& blob);
  // Removes a received file or folder below the base, on the blocking pool.
  runtime::Task<void> remove_received(std::filesystem::path rel);
  std::vector<LogEntry> take_log();
  // Where the bytes of a blob announced by the viewer go. A file blob that
  // does not fit the offer it names ("bad_blob": index outside it, a folder,
  // an entry already received; "checksum": another size than offered) or
  // whose file cannot be created ("write_error") is refused with a reason.
  Sink open_sink(std::string_view kind, uint64_t size, std::optional<uint32_t> offer,
                 std::optional<uint32_t> i);

  // ---- what the pasteboard watcher compares with ----
  // Records `files` as the last file list; true when it differs from before.
  // `generation` is file_generation() from before the pasteboard was read:
  // when the viewer's files were being put there since, the read is stale,
  // records nothing and counts as unchanged (else the old list would displace
  // the viewer's, which the next pass would then offer back to it).
  bool record_file_list(const std::vector<std::string>& files, uint64_t generation);
  // Forgets the last file list (the pasteboard holds none), unless stale.
  void clear_file_list(uint64_t generation);
  std::vector<std::string> last_file_list() const;
  uint64_t file_generation() const;
  // Records `fingerprint` as the last picture; true when it was already known.
  // `generation` is image_generation() from before the pasteboard was read:
  // when the viewer's picture was being put there since, the read is stale, counts
  // as known and records nothing (else the old picture would displace the
  // viewer's, which the next pass would then send back to it).
  bool record_image(uint64_t fingerprint, uint64_t generation);
  uint64_t image_generation() const;

  // ---- asynchronous operations (the caller keeps a reference) ----
  // Sends one host message on "control"; dropped without a channel, ignored
  // when the send fails, refused with a warning when above the message limit.
  runtime::Task<void> send_ctl(proto::HostMsg msg);
  // The transfer report: log entry (not for "progress"), note, `xfer` message.
  runtime::Task<void> xfer(uint32_t id, std::string dir,
                           std::vector<clipxfer::FileEntry> entries, std::string state,
                           uint64_t done, uint64_t total);
  // Cancels offer `id` in both tables; `files_cancel` with `reason` if given.
  // For a cancel that names no direction (the viewer's, the host user's).
  runtime::Task<void> cancel(uint32_t id, std::optional<std::string> reason);
  // Cancels only the viewer's offer `id` (its folder goes, the viewer gets
  // `xfer` "cancelled" and `files_cancel` with `reason` if given): what ends
  // an upload by itself (idle, a bad file, a failed write) leaves the host's
  // own offer of that number alone.
  runtime::Task<void> cancel_upload(uint32_t id, std::optional<std::string> reason);
  // Cancels every transfer whose permission `perm` (just stored) withdraws.
  runtime::Task<void> revoke(proto::Perm perm);
  // Makes a host offer of the pasteboard's `paths` (the watcher's file stage).
  runtime::Task<void> offer_host_files(std::vector<std::string> paths, proto::Perm perm);
  // Sends one PNG as an "image" blob on "clip-bin"; the error is the channel's
  // text or "brak kanalu clip-bin".
  runtime::Task<std::expected<void, std::string>> send_picture(std::vector<uint8_t> png);
  // Sends a clipboard text as a "text" blob on "clip-bin" (for a viewer that
  // takes them); the errors are send_picture's.
  runtime::Task<std::expected<void, std::string>> send_text(std::string text);
  // Puts a completed incoming offer's top-level items on the pasteboard (on
  // the blocking pool) and reports it done.
  runtime::Task<void> finish_offer(uint32_t id, InOffer offer);
  // Marks the pasteboard's current file list and picture as already seen;
  // read on the blocking pool.
  runtime::Task<void> init_last();
  // The session's end: stops every transfer, drops pending approvals and
  // deletes the session's receive folders except those on the pasteboard.
  runtime::Task<void> close();

  // ---- task bodies the session engine spawns ----
  static runtime::Task<void> answer_get(std::shared_ptr<ClipState> self, uint32_t id);
  static runtime::Task<void> accept_offer(std::shared_ptr<ClipState> self, uint32_t id,
                                          std::vector<clipxfer::FileEntry> entries);
  static runtime::Task<void> recv_loop(std::shared_ptr<ClipState> self,
                                       clip::DataChannelPtr channel);

 private:
  ClipState(std::string session_id, std::shared_ptr<platform::Clipboard> clipboard,
            PermCellPtr perm, NoteSink notes, ClipEnv env);

  struct Approval;
  struct Request;
  class PermitGuard;
  using Permit = asio::experimental::channel<void(boost::system::error_code)>;

  runtime::Task<std::expected<void, std::string>> send_blob(std::string kind,
                                                            std::vector<uint8_t> bytes);
  // Stops the host's offer `id` (its sends and later requests for it).
  void cancel_host_offer(uint32_t id);
  std::optional<clip::DataChannelPtr> control() const;
  std::optional<clip::DataChannelPtr> clip_bin() const;
  runtime::Task<PermitGuard> acquire_permit();
  void append_log(nlohmann::json entry);
  std::expected<std::filesystem::path, std::string> base();
  std::filesystem::path offer_rel(uint32_t id) const;

  // answer_get's parts
  runtime::Task<std::optional<std::string>> ask_host(uint32_t id, const Request& req);
  runtime::Task<void> send_files(uint32_t id, Request req);
  runtime::Task<std::expected<void, std::string>> send_file(uint32_t id, const Request& req,
                                                            const clipxfer::FileEntry& entry,
                                                            int fd, uint64_t& done,
                                                            runtime::Clock::time_point& last,
                                                            runtime::WakerPtr waker);
  // send_file's parts
  runtime::Task<std::expected<void, std::string>> make_room(clip::DataChannelPtr channel,
                                                            runtime::WakerPtr waker,
                                                            std::shared_ptr<runtime::StopCell> cancel);
  runtime::Task<std::expected<std::vector<uint8_t>, std::string>> read_next(int fd, uint64_t want);
  void count_sent(uint32_t id, uint64_t total, uint64_t bytes, uint64_t& done,
                  runtime::Clock::time_point& last);
  // Until `pace_` lets `bytes` more go; "cancelled" as room_on.
  runtime::Task<std::expected<void, std::string>> paced(uint64_t bytes, runtime::WakerPtr waker,
                                                        std::shared_ptr<runtime::StopCell> cancel);
  // Until at most `level` bytes wait in `channel`'s buffer. Fails with
  // "cancelled" when `cancel` (or the session's end) comes first, or when the
  // channel ends, as what it holds will never leave.
  runtime::Task<std::expected<void, std::string>> room_on(clip::DataChannelPtr channel,
                                                          uint64_t level, runtime::WakerPtr waker,
                                                          std::shared_ptr<runtime::StopCell> cancel);
  // accept_offer's parts
  // The reason the offer is refused, if it is; `bad` then names the entry
  // at fault, where one is.
  std::optional<std::string> check_offer(const std::vector<clipxfer::FileEntry>& entries,
                                         uint64_t& total, uint64_t& created,
                                         std::optional<size_t>& bad);
  std::optional<std::string> check_space(uint32_t id, uint64_t total, uint64_t created,
                                         const std::filesystem::path& base);
  runtime::Task<void> watch_idle(uint32_t id, uint64_t generation);
  // recv_loop's parts
  runtime::Task<void> on_text(std::optional<InBlob>& current, const std::string& text);
  runtime::Task<void> on_binary(std::optional<InBlob>& current, std::vector<uint8_t> data);
  // A message over the channel limit: nothing of it is taken, and the blob
  // it would have been part of cannot complete.
  runtime::Task<void> on_oversized(std::optional<InBlob>& current, size_t bytes);
  runtime::Task<void> end_blob(InBlob blob, bool good);
  void release_entry(const InBlob& blob);

  const std::string session_id_;
  const std::shared_ptr<platform::Clipboard> clipboard_;
  const PermCellPtr perm_;
  const NoteSink notes_;
  const ClipEnv env_;
  const std::string session_dir_;  // unique per session

  std::optional<clip::DataChannelPtr> control_;
  std::optional<clip::DataChannelPtr> clip_bin_;
  std::unique_ptr<Permit> permit_;

  std::map<uint32_t, InOffer> incoming_;
  uint64_t next_generation_ = 1;
  std::map<uint32_t, OutOffer> outgoing_;
  struct Kept {
    uint64_t bytes = 0;
    uint64_t entries = 0;
  };
  std::map<uint32_t, Kept> kept_;  // completed offers still on disk, by id
  std::optional<uint64_t> last_image_;
  uint64_t image_generation_ = 0;
  bool image_putting_ = false;  // the viewer's picture is on its way to the pasteboard
  std::vector<std::string> last_files_;
  uint64_t files_generation_ = 0;  // bumped when the viewer's files are put on the pasteboard
  uint32_t files_putting_ = 0;     // puts of the viewer's files on their way to the pasteboard
  runtime::WakerPtr puts_done_;    // wakes close() when the last of those puts ended
  std::vector<LogEntry> log_;
  std::map<uint32_t, std::shared_ptr<Approval>> approvals_;
  std::optional<std::filesystem::path> base_;

  uint32_t next_id_ = 1;
  bool auto_approve_ = false;
  bool closed_ = false;
  runtime::StopCell closing_;  // wakes idle watchers at close
  pace::FilePace pace_;        // of the files sent on "clip-bin"
  double last_rtt_ms_ = 0;
};

using ClipStatePtr = std::shared_ptr<ClipState>;

}  // namespace vxr::core::clipsession
