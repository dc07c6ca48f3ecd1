// Reconnect grants: a viewer whose admitted session ended may come back
// within 120 s with the same key and is admitted without asking. The table
// lives in memory; across an update it travels through `update-grace.json`,
// one compact JSON array of {"from_id", "perm", "until", "key"} objects.
#pragma once

#include "proto/json.h"
#include "proto/perm.h"
#include "runtime/clock.h"

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vxr::core::host {

inline constexpr std::chrono::seconds kGraceWindow{120};

// One grant in memory.
struct RecentViewer {
  runtime::Clock::time_point since;  // start of the 120 s window
  proto::Perm perm;
  std::optional<std::string> key;  // the confirmed viewer key; none never admits
};

// One persisted grant.
struct GraceEntry {
  std::string from_id;
  proto::Perm perm;
  uint64_t until = 0;  // wall-clock seconds since 1970
  std::optional<std::string> key;
  bool operator==(const GraceEntry&) const = default;
};

json::Status read_json(const json::Doc& doc, GraceEntry& out);

// The file's compact text (keys in declaration order, "key" null when none).
std::string write_grace_file(const std::vector<GraceEntry>& entries);

// At most 120 s since `since` (a grant from the future counts as fresh).
bool grant_valid(const RecentViewer& grant, runtime::Clock::time_point now);

using GrantTable = std::map<std::string, RecentViewer>;

// Drops every grant more than 120 s old.
void prune_grants(GrantTable& grants, runtime::Clock::time_point now);

}  // namespace vxr::core::host
