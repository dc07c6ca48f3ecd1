// The collection of a pasteboard file list into the entries of a host file
// offer. Reads metadata only (never file contents) but may take long for big
// folders: callers run it on the pool for blocking work. Safe from any thread.
#pragma once

#include "proto/clipxfer.h"
#include "clip/clipxfer_files.h"

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vxr::core::clipxfer {

// Strict UTF-8 (no overlong forms, surrogates or values above U+10FFFF).
bool is_utf8(std::string_view text);

// A pasteboard file list turned into offer entries.
struct Collected {
  std::vector<FileEntry> entries;  // depth first, each folder before its contents
  std::vector<std::optional<std::filesystem::path>> sources;  // one per entry; none for a folder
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
