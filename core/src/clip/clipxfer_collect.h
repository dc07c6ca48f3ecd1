// The collection of a pasteboard file list into the entries of a host file
// offer. Reads metadata only (never file contents) but may take long for big
// folders: callers run it on the pool for blocking work. Safe from any thread.
#pragma once

#include "proto/clipxfer.h"
#include "clip/clipxfer_files.h"

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vxr::core::clipxfer {

// Strict UTF-8 (no overlong forms, surrogates or values above U+10FFFF).
bool is_utf8(std::string_view text);

// Where an offered file lies: `base` is the folder that held the copied
// item, as the pasteboard named it; `rel` runs from the copied item's own
// name down to the file, and is opened without following a link (the walk
// that made the offer skipped every link it met). The device and inode the
// file had then tell whether what is opened later is still that file.
struct Source {
  std::filesystem::path base;
  std::filesystem::path rel;
  dev_t dev = 0;
  ino_t ino = 0;
  std::filesystem::path full() const { return base / rel; }
  bool operator==(const Source&) const = default;
};

// A pasteboard file list turned into offer entries.
struct Collected {
  std::vector<FileEntry> entries;  // depth first, each folder before its contents
  std::vector<std::optional<Source>> sources;  // one per entry; none for a folder
  // Items whose names are not UTF-8 and so cannot be named in a JSON offer:
  // skipped with their contents. The on-disk paths, for the caller's warning.
  std::vector<std::filesystem::path> skipped_names;
};

// Walks `paths` (absolute, in pasteboard order) without following symbolic
// links: regular files and folders become entries (children sorted by name
// as bytes), links and special files are skipped. Fails with exactly one text:
// "bad_path" (an item without a normal last component, such as "/"),
// "too_many_files" (a 10,001st entry would be looked at), "too_large" (file
// content above 4 GiB), or the system's message of a failed metadata read or
// folder listing. An error keeps no entry.
std::expected<Collected, std::string> collect(const std::vector<std::filesystem::path>& paths);

}  // namespace vxr::core::clipxfer
