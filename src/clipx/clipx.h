// The clipboard and file bridge of the viewer windows: what a page cannot do
// itself with the local clipboard and file system. Sending: the copied files
// as an offer (`files`), their bytes in pieces (`read`) and the digest of what
// was read (`read_sha`). Receiving: a dated folder per offer below the receive
// root, each file appended chunk by chunk with its declared size enforced and
// its digest checked, and at the end the received items put on the clipboard.
// Plus clipboard text and pictures and the test hooks the viewer page asks for.
//
// Every viewer window has its own sending and receiving state, keyed by the
// window's label: hosts number their offers from 1 per session, so two
// windows' offers must never meet. `drop_window` forgets a closed window.
//
// Failures are the bridge's short codes ("unknown_offer", "bad_body",
// "bad_path", "name_too_long", "too_large", "read_error", "write_error", "checksum",
// "incomplete") or a passed-on system or clipboard text.
//
// Thread contract: one `ClipX` per process. The sending half's methods may
// be called from any thread; it has its own lock, and no file is read while
// it is held. The receiving half (`recv_*`, and `drop_window`'s receives)
// keeps one receive object per (window, offer) and is called one call at a
// time, in the pages' order (the viewer commands' receive strand), so it
// holds no lock at all. `files`, `read`, the `recv_*` calls, `drop_window`,
// `image_get` and `image_set` block on the clipboard and on file or picture
// work: call them from the blocking pool, never from the GUI thread (the
// clipboard back end hands its work to that thread and waits, and a file
// may lie on a slow or hung mount).
#pragma once

#include "clip/clipxfer_collect.h"
#include "clip/clipxfer_files.h"
#include "fs/walk_below.h"
#include "platform/platform.h"
#include "proto/json.h"
#include "proto/shared_with_pages.h"

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vxr::app::clipx {

inline constexpr std::string_view kLogTarget = "vexlin_remote_lib::clipx";

inline constexpr size_t kMaxEntries = 10'000;
inline constexpr uint64_t kMaxTotal = 4'294'967'296;  // inclusive
// A read of an offered file is one blob piece of the page: one channel message.
inline constexpr size_t kReadChunk = core::proto::kMaxChannelMessage;
inline constexpr uint64_t kMaxPicture = 20'971'520;   // inclusive

// One entry of a file offer, in either direction.
struct OfferItem {
  uint64_t i = 0;
  std::string path{};  // relative, "/"-separated, beginning with the copied item's name
  uint64_t size = 0;   // 0 for a folder
  bool dir = false;
  bool operator==(const OfferItem&) const = default;
};

// {"i", "path", "size", "dir"} in this order.
core::json::Ordered to_json(const OfferItem& item);
// An object (i and path required, size and dir defaulting, unknown keys
// ignored, a key given twice refused) or an array [i, path, size?, dir?].
core::json::Status read_json(const core::json::Doc& doc, OfferItem& out);

// The value of a test-hook variable: only with VXR_DATA_DIR set (any value)
// and the variable set, valid UTF-8 and not empty.
std::optional<std::string> demo(const char* name);

struct DemoHooks {
  bool offer = false;
  bool autoget = false;
};
DemoHooks demo_hooks();
// VXR_DATA_DIR and VXR_DEMO_RETRY both set, any value (the empty one too).
bool demo_retry();

// Adds one copied item and everything below it to `list`: links and special
// files are left out, folders come before their contents, names in byte
// order. Fails with "too_large" past 10,000 entries or 4 GiB of files, or
// with the system's text when an item cannot be examined or listed. Each
// entry keeps where it lies (`base` and `rel` as given, joined below) and
// the device and inode it had, so a read can tell that it is still there.
using Listed = std::vector<std::pair<core::clipxfer::Source, OfferItem>>;
std::expected<void, std::string> walk(const std::filesystem::path& base,
                                      const std::filesystem::path& rel, Listed& list,
                                      uint64_t& total);

// The offered paths of one offer from what is copied: leading "file://"
// removed, items without a parent or an ordinary final name skipped.
std::expected<Listed, std::string> build_offer(const std::vector<std::string>& sources);

// A received path as a relative path of ordinary components, or the code of
// its refusal: the rules of received names both native sides keep
// (core::clipxfer::text_fault and name_fault: "name_too_long" for a name over
// 255 bytes or a path over 4,096; "bad_path" for an empty path, a leading or
// trailing "/", "\", ":", a control character or a name of dots only), with
// this side's own splitting: a repeated "/" and a "." after the first name
// are dropped ("a/./b" and "a//b" are "a/b").
std::expected<std::vector<std::string>, std::string> check_rel(std::string_view path);
std::optional<std::vector<std::string>> safe_rel(std::string_view path);

// "YYYY-MM-DD_hh-mm-ss-<id>" in UTC; a time before 1970 counts as 1970.
std::string receive_folder_name(std::chrono::system_clock::time_point now, uint32_t id);

// Decoded picture of a PNG, JPEG or TIFF file (recognised from the content),
// 8-bit RGBA. The header's size is checked before any pixel is decoded: more
// than 256 MiB of pixels or a side over 65,535 fails at once.
std::expected<core::platform::ClipImage, std::string> decode_picture(std::string_view bytes);

struct Options {
  // The clipboard (production: the shell's Qt back end).
  std::shared_ptr<core::platform::Clipboard> clipboard{};
  // The receive root; none: the XDG download folder (~/Downloads when the
  // user's folders name none) + "Orvane".
  std::function<std::expected<std::filesystem::path, std::string>()> receive_root{};
  // Starts the file manager on a folder without waiting (production: the
  // application's one opener); none: a folder cannot be shown.
  std::function<std::expected<void, std::string>(const std::filesystem::path&)> open_folder{};
  std::function<std::chrono::system_clock::time_point()> now{};
};

class ClipX {
 public:
  explicit ClipX(Options options);
  ~ClipX();
  ClipX(const ClipX&) = delete;
  ClipX& operator=(const ClipX&) = delete;

  // ---- sending (blocking: files, read) ----
  std::expected<std::vector<OfferItem>, std::string> files(const std::string& window);
  // One piece of offered file `i`. The file is opened at a read from its
  // start (or the first after the offer was made anew) and only as the
  // regular file that was offered: reached from the copied item's folder
  // without following a link, with the same device and inode; later pieces
  // come from that descriptor, held until read_sha, the start of another
  // file, a new offer or the window's end (one per window at most). The
  // file work runs outside the lock, so a hung mount holds up only the
  // caller; the digest takes a piece only if the offer was not replaced
  // meanwhile. Callers serialise the reads of one window (the page's order
  // is the digest's).
  std::expected<std::string, std::string> read(const std::string& window, uint64_t i,
                                               uint64_t offset);
  std::expected<std::string, std::string> read_sha(const std::string& window, uint64_t i);

  // ---- receiving (blocking: recv_done) ----
  std::expected<void, std::string> recv_begin(const std::string& window, uint32_t id,
                                              const std::vector<OfferItem>& items);
  // A chunk of file `i` of offer `id`. The file is opened at its first
  // chunk and held until its end, the offer's end or cancel, or the
  // window's. Once a chunk of a file fails ("too_large", "write_error"), the
  // file takes no more: later chunks get the same failure and nothing is
  // written.
  std::expected<void, std::string> recv_chunk(const std::string& window, uint32_t id, uint64_t i,
                                              std::string_view body);
  std::expected<void, std::string> recv_file_end(const std::string& window, uint32_t id,
                                                 uint64_t i, std::string_view sha256);
  // The receive folder's path text.
  std::expected<std::string, std::string> recv_done(const std::string& window, uint32_t id);
  void recv_cancel(const std::string& window, uint32_t id);
  // Opens an existing folder at or below the receive root, reached without
  // links; anything else is "bad_path" and nothing is started.
  std::expected<void, std::string> reveal(std::string_view dir);

  // Forgets a closed window: its offer and read progress, and its unfinished
  // receives (their folders deleted, as a cancel does). A receiving call.
  void drop_window(const std::string& window);

  // ---- clipboard text and pictures (blocking: image_*) ----
  std::optional<std::string> clip_read();
  std::expected<void, std::string> clip_write(const std::string& text);
  // The clipboard's picture as PNG; empty without one or past 20 MiB.
  std::string image_get();
  std::expected<void, std::string> image_set(std::string_view bytes);

  std::expected<std::filesystem::path, std::string> receive_root() const;

 private:
  // One file being read: opened and checked at its first piece, held to its
  // digest, so a path changed meanwhile cannot put another file's bytes in.
  struct Reading {
    uint64_t next = 0;  // the offset the digest has reached
    core::clipxfer::Sha256 sha;
    std::shared_ptr<vxr::fs::Fd> file{};  // shared with a read in progress
  };
  struct Outgoing {
    std::optional<std::vector<core::clipxfer::Source>> offer;
    std::map<uint64_t, Reading> sent;
    uint64_t generation = 0;  // changes whenever `sent` starts afresh
  };
  // One offer being received (receive.cpp).
  class Receive;
  using InKey = std::pair<std::string, uint32_t>;

  Options options_;
  std::mutex out_mutex_;
  std::map<std::string, Outgoing> outgoing_;
  uint64_t next_generation_ = 1;  // under out_mutex_, over all windows
  // Touched by receiving calls only, which come one at a time.
  std::map<InKey, std::unique_ptr<Receive>> incoming_;
};

// The root of received files when no other is given (see Options).
std::expected<std::filesystem::path, std::string> default_receive_root();

}  // namespace vxr::app::clipx
