/*
 * Turns reconnect grants into JSON text and reads single entries back, and decides when a grant in
 * memory has run out; pruning uses the same validity test.
 */
#include "host/grace.h"

namespace vxr::core::host {

json::Status read_json(const json::Doc& doc, GraceEntry& out) {
  GraceEntry e;
  json::Fields f(doc);
  f.required("from_id", e.from_id).required("perm", e.perm).required("until", e.until);
  f.optional("key", e.key);
  if (!f.ok()) return f.status();
  // Assigned after the status check, so a bad object leaves `out` untouched.
  out = std::move(e);
  return {};
}

std::string write_grace_file(const std::vector<GraceEntry>& entries) {
  json::Ordered list = json::Ordered::array();
  for (const auto& e : entries) {
    json::Ordered o = json::Ordered::object();
    o["from_id"] = e.from_id;
    o["perm"] = e.perm;
    o["until"] = e.until;
    o["key"] = e.key ? json::Ordered(*e.key) : json::Ordered(nullptr);
    list.push_back(std::move(o));
  }
  return json::dump(list);
}

bool grant_valid(const RecentViewer& grant, runtime::Clock::time_point now) {
  // The first test covers a `since` ahead of `now`; at exactly 120 s the grant still holds.
  return now <= grant.since || now - grant.since <= kGraceWindow;
}

void prune_grants(GrantTable& grants, runtime::Clock::time_point now) {
  std::erase_if(grants, [now](const auto& kv) { return !grant_valid(kv.second, now); });
}

}  // namespace vxr::core::host
