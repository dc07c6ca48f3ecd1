// The private folders that received files are written into, and the few
// file operations below them. The base folder is per user and private:
// $XDG_RUNTIME_DIR/vxr-clip, else vxr-clip under $XDG_CACHE_HOME (or
// ~/.cache) — never the shared /tmp. Below the base, folders are created
// 0700 and files 0600, and no symbolic link is followed when creating or
// deleting, so nothing outside the base can be reached through a planted link.
//
// Pure functions over the file system; safe from any thread. Errors are the
// system's message texts.
#pragma once

#include "fs/walk_below.h"

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vxr::core::clipsession {

// Creates `dir` (mode 0700) if missing and checks that it is a real folder
// (not a link) owned by this user; a folder of ours that others can read is
// narrowed to 0700. Its parent must exist unless `make_parents`.
std::expected<void, std::string> ensure_private_dir(const std::filesystem::path& dir,
                                                    bool make_parents);

// The base folder for received files, created and checked: the first of
// $XDG_RUNTIME_DIR/vxr-clip and <cache>/vxr-clip that passes
// ensure_private_dir, where <cache> is $XDG_CACHE_HOME or $HOME/.cache.
std::expected<std::filesystem::path, std::string> default_receive_base();

// A session's folder name below the base: the session id filtered to "-",
// ASCII letters and digits, then "-" and 16 random hexadecimal digits, so two
// sessions never share a folder whatever their ids.
std::string session_component(std::string_view session_id);

// An open file descriptor, closed on destruction.
using Fd = vxr::fs::Fd;

// Creates every missing folder of `rel` below `base` (0700), refusing to pass
// through a link; returns the innermost folder opened.
std::expected<Fd, std::string> make_dirs_below(const std::filesystem::path& base,
                                               const std::filesystem::path& rel);

// Creates (or truncates) the file `rel` below `base` for writing, mode 0600,
// with its missing parent folders; a link in its place or on the way fails.
std::expected<Fd, std::string> create_file_below(const std::filesystem::path& base,
                                                 const std::filesystem::path& rel);

// Deletes `rel` below `base` with everything inside it; a link met on the way
// is deleted itself, never what it points to. A missing `rel` is success.
std::expected<void, std::string> remove_below(const std::filesystem::path& base,
                                              const std::filesystem::path& rel);

// Writes all of `data` (retrying interrupted and partial writes); a write of
// 0 bytes counts as a failure.
std::expected<void, std::string> write_all(int fd, const uint8_t* data, size_t size);

// Free bytes for an unprivileged writer on the file system holding `path`.
std::optional<uint64_t> free_space(const std::filesystem::path& path);

}  // namespace vxr::core::clipsession
