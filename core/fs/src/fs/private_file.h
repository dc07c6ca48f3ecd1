// The crash-safe writer of the program's private files (settings, identity,
// keys, the host's grants and remembered computers, saved display modes).
//
// Each call replaces the whole file: the bytes go to a temporary sibling named
// after the whole file name plus ".tmp" and the process ID (so "config.json"
// and "config.key" never share one), created exclusively with `mode`, flushed
// to the device, renamed over the target, and then the folder is flushed so
// the rename itself survives a power loss. A reader, even after a crash at any
// moment, finds the complete old content or the complete new content.
//
// The writer takes no lock: callers serialise writes of one file. Two
// processes writing one file use different temporary names; the last rename
// wins. Plain blocking calls, any thread.
#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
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
};

// Writes `bytes` as the whole new content of `path`.
//
// The direct parent is narrowed to 0700, but only when this user owns it and
// it is neither the home folder nor a sticky folder such as /tmp (those are
// shared and keep their modes); ancestors keep theirs. On any failure the
// file at `path` is untouched and no temporary file is left behind; the
// error is the system's message.
std::expected<void, std::string> write_private(const std::filesystem::path& path,
                                               std::string_view bytes, WriteOptions options = {});

// The temporary name `write_private` uses for `path` in this process:
// "config.json" -> "config.json.tmp4711".
std::filesystem::path private_temp_path(const std::filesystem::path& path);

}  // namespace vxr::fs
