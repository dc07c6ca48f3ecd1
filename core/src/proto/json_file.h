// The one way a stored JSON file is read: the whole file, then the strict
// reader of json.h (and, for a record, its `read_json` overload). Every
// failure comes back as a value that says what kind it is and why, so each
// caller keeps its own policy (ignore a missing file, set a bad one aside).
//
// Plain blocking calls, any thread.
#pragma once

#include "proto/json.h"

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace vxr::core::json {

struct FileError {
  enum class Kind {
    Missing,     // no such file
    Unreadable,  // it could not be opened or read: `text` is the system's message
    Malformed,   // it was read but is no such document: `text` is the reader's reason
  };
  Kind kind = Kind::Unreadable;
  std::string text;
};

// The file as one document.
std::expected<Doc, FileError> read_file(const std::filesystem::path& path);

// The record read from the file by its `read_json` overload.
template <class T>
std::expected<T, FileError> read_file_as(const std::filesystem::path& path) {
  auto doc = read_file(path);
  if (!doc) return std::unexpected(std::move(doc.error()));
  T v{};
  if (auto st = read_json(*doc, v); !st) {
    return std::unexpected(FileError{FileError::Kind::Malformed, std::move(st.error())});
  }
  return v;
}

// The member `name` of the object in the file, read as T; the object's other
// members are ignored.
template <class T>
std::expected<T, FileError> read_file_member(const std::filesystem::path& path, std::string_view name) {
  auto doc = read_file(path);
  if (!doc) return std::unexpected(std::move(doc.error()));
  T v{};
  Fields f(*doc);
  if (!f.required(name, v).ok()) return std::unexpected(FileError{FileError::Kind::Malformed, f.status().error()});
  return v;
}

}  // namespace vxr::core::json
