/*
 * Keeps records of remembered computers in a map keyed by device ID and turns that map into a JSON
 * file and back. load binds the path and replaces the whole map; put and remove change only
 * memory, and save writes the full map out as a separate step. Lookups and listings read the map,
 * not the file.
 */
#include "host/trust.h"

#include "fs/private_file.h"
#include "log/log.h"
#include "proto/json_file.h"

#include <algorithm>
#include <system_error>

#include <sys/stat.h>

namespace vxr::core::host {

namespace {
constexpr std::string_view kTarget = "vxr_core::host";
}  // namespace

// Fills a local record and moves it to `out` only when the fields were read without error, so a
// failed read leaves `out` untouched.
json::Status read_json(const json::Doc& doc, Trusted& out) {
  Trusted t;
  json::Fields f(doc);
  f.required("from_id", t.from_id).required("name", t.name);
  f.optional("alias", t.alias).required("perm", t.perm).required("since", t.since);
  f.optional("pub_key", t.pub_key);
  if (!f.ok()) return f.status();
  out = std::move(t);
  return {};
}

std::string write_trust_file(const std::map<std::string, Trusted>& entries) {
  json::Ordered list = json::Ordered::array();
  for (const auto& [id, t] : entries) {  // std::map orders by bytes
    json::Ordered o = json::Ordered::object();
    o["from_id"] = t.from_id;
    o["name"] = t.name;
    // A missing alias is written as null, whereas a missing pub_key leaves its field out.
    o["alias"] = t.alias ? json::Ordered(*t.alias) : json::Ordered(nullptr);
    o["perm"] = t.perm;
    o["since"] = t.since;
    if (t.pub_key) o["pub_key"] = *t.pub_key;
    list.push_back(std::move(o));
  }
  return json::dump_pretty(list, 2);
}

void TrustStore::load(const std::filesystem::path& path) {
  std::map<std::string, Trusted> loaded;
  if (auto list = json::read_file_as<std::vector<Trusted>>(path)) {
    for (auto& t : *list) {
      // The key is copied before the record is moved into the map. When an ID occurs twice in the
      // file, the later record wins.
      auto id = t.from_id;
      loaded.insert_or_assign(std::move(id), std::move(t));
    }
  }
  // Bound even when reading failed, so a later save has a file to write to.
  path_ = path;
  entries_ = std::move(loaded);
  log::info(kTarget, "zapamietane komputery: {}", entries_.size());
}

void TrustStore::save() const {
  if (!path_) return;
  std::error_code ec;
  // Missing folders are made 0700; existing ones keep their mode. Failures
  // show up when the file is written.
  std::filesystem::path prefix;
  // mkdir makes one level at a time, so the path grows part by part: for a/b/c it tries a, then
  // a/b, then a/b/c.
  for (const auto& part : path_->parent_path()) {
    prefix /= part;
    if (!std::filesystem::exists(prefix, ec)) ::mkdir(prefix.c_str(), 0700);
  }
  const std::string text = write_trust_file(entries_);
  // An empty store still gives "[]", so empty text counts as a failure and the existing file is
  // not replaced.
  if (text.empty()) {
    log::warn(kTarget, "zapamietane komputery: {}", "serializacja nie powiodla sie");
    return;
  }
  if (!vxr::fs::write_private(*path_, text)) {
    log::warn(kTarget, "zapis zapamietanych komputerow: {}", path_->string());
  }
}

// The pointer leads into the map: it dies when that entry is removed or load runs, and a put for
// the same ID changes the record behind it.
const Trusted* TrustStore::find(const std::string& from_id) const {
  auto it = entries_.find(from_id);
  return it == entries_.end() ? nullptr : &it->second;
}

void TrustStore::put(Trusted entry) {
  auto id = entry.from_id;
  entries_.insert_or_assign(std::move(id), std::move(entry));
}

bool TrustStore::remove(const std::string& from_id) { return entries_.erase(from_id) > 0; }

std::vector<TrustedComputer> TrustStore::list() const {
  std::vector<TrustedComputer> out;
  out.reserve(entries_.size());
  for (const auto& [id, t] : entries_) {
    out.push_back(TrustedComputer{t.from_id, t.name, t.alias, t.perm, t.since});
  }
  // Entries with an equal `since` stay in the map's ID order, because the sort is stable.
  std::stable_sort(out.begin(), out.end(),
                   [](const auto& a, const auto& b) { return a.since > b.since; });
  return out;
}

}  // namespace vxr::core::host
