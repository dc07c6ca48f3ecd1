// Remembered computers: viewers admitted without asking when their key
// matches. The store is bound to a file by the first load; every change
// after that is written at once (crash-safely, through fs::write_private).
//
// Owned by the host task; no lock. Log target "vxr_core::host".
#pragma once

#include "host/commands.h"
#include "proto/json.h"
#include "proto/perm.h"

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vxr::core::host {

struct Trusted {
  std::string from_id;
  std::string name;
  std::optional<std::string> alias;
  proto::Perm perm;
  uint64_t since = 0;                  // wall-clock seconds since 1970
  std::optional<std::string> pub_key;  // must match for automatic admission
  bool operator==(const Trusted&) const = default;
};

json::Status read_json(const json::Doc& doc, Trusted& out);

// The file's text: the entries sorted by device ID (byte order), indented by
// two spaces; "[]" when empty.
std::string write_trust_file(const std::map<std::string, Trusted>& entries);

class TrustStore {
 public:
  // Binds the store to `path` and loads it; an unreadable or damaged file
  // gives an empty store. Nothing is written back.
  void load(const std::filesystem::path& path);
  // Writes the store to its file (nothing without a path); failures are
  // logged, memory keeps the change.
  void save() const;

  const Trusted* find(const std::string& from_id) const;
  void put(Trusted entry);
  bool remove(const std::string& from_id);
  // Newest first.
  std::vector<TrustedComputer> list() const;

  const std::optional<std::filesystem::path>& path() const { return path_; }
  size_t size() const { return entries_.size(); }

 private:
  std::optional<std::filesystem::path> path_;
  std::map<std::string, Trusted> entries_;
};

}  // namespace vxr::core::host
