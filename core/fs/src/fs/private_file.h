// The crash-safe writer of the program's private files (settings, identity,
// keys, the host's grants and remembered computers, saved display modes).
//
// Each call replaces the whole file: the bytes go to a temporary sibling of
// its own, named after the whole file name, ".vxr-tmp", the process ID and a
// unique suffix ("config.json.vxr-tmp4711.Xa3k9Q", so "config.json" and
// "config.key" never share one, nor two writes of one file), created
// exclusively with `mode`, flushed to the device, renamed over the target,
// and then the folder is flushed so the rename itself survives a power loss.
// A reader, even after a crash at any moment, finds the complete old content
// or the complete new content.
//
// A process killed mid-write leaves its temporary file behind; nothing reads
// it again, but it may hold what the program meant to forget (a removed
// computer, say). remove_stale_temporaries takes those away at start.
//
// The writer takes no lock: concurrent writes of one file, from threads or
// processes, each use their own temporary file and the last rename wins.
// Plain blocking calls, any thread.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vxr::fs {

struct WriteOptions {
  // 0600 unless a file must be readable by others, like a desktop picture.
  mode_t mode = 0600;
  // Whether a missing parent folder is created (with any missing ancestors).
  // Off for files that only belong in a folder someone else made, such as
  // the data directory: writing there then fails instead.
  bool make_folder = true;
  // Whether the file and the rename are flushed to the device. Off for
  // records that only matter while the machine runs (what a process that may
  // be killed holds on the X server): a killed process loses nothing that
  // is not flushed, a power loss takes the server with it.
  bool durable = true;
};

// Writes `bytes` as the whole new content of `path`.
//
// The direct parent is narrowed to 0700, but only when this user owns it and
// it is neither the home folder nor a sticky folder such as /tmp (those are
// shared and keep their modes); ancestors keep theirs. On any failure the
// file at `path` is untouched and no temporary file is left behind; the
// error is the system's message. Once the new content is in place the call
// succeeds: a folder that cannot be flushed afterwards only leaves the rename
// less certain to survive a power loss, and the file has changed anyway.
std::expected<void, std::string> write_private(const std::filesystem::path& path,
                                               std::string_view bytes, WriteOptions options = {});

// A file name that write_private gives its temporary files: the name of the
// file being written and the writer's process ID. `earlier` marks the names
// of earlier versions ("config.json.tmp4711.Xa3k9Q", "config.json.tmp4711"),
// which a user's own file may have too.
struct TempName {
  std::string_view target;
  pid_t writer = 0;
  bool earlier = false;
};
std::optional<TempName> parse_temp_name(std::string_view file_name);

// Removes the temporary files in `folder` (not below it) whose writer is no
// longer running: those of this version for any file, those of earlier
// versions only for the file names in `earlier_targets` (the files the
// program writes there), so that a user's "notes.tmp12" stays. Those of
// running processes, this one included, are left alone, since they may be
// being written now; so are links and folders. Returns how many were
// removed; a folder that cannot be read removes none.
std::size_t remove_stale_temporaries(const std::filesystem::path& folder,
                                     std::span<const std::string_view> earlier_targets = {});

}  // namespace vxr::fs
