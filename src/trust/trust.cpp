/*
 * Keeps pinned host keys and aliases in two JSON files, checks a host's signed answer against
 * them, and holds the installation identity and the pending password exchanges. Lookups read the
 * file afresh, so there is no cached copy to keep in step; writes go through `store`, which reads,
 * changes and rewrites the file under `lock_`. A first sighting pins what it saw, while a mismatch
 * is reported and leaves the pin alone until `host_repin` or `alias_pin` replaces it.
 * `pake_respond` must come before `pake_confirmed` for the same session, as the second takes out
 * what the first put in.
 */
#include "trust/trust.h"

#include "fs/private_file.h"
#include "log/log.h"
#include "proto/json_file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace vxr::app::trust {

namespace log = core::log;
using crypto::identity::HostIdentity;
using crypto::identity::VerifyError;

namespace {

constexpr std::string_view kAppTarget = "vexlin_remote_lib";

}  // namespace

PinFile read_pin_file(const std::filesystem::path& path) {
  PinFile out;
  auto read = core::json::read_file(path);
  if (!read) {
    using Kind = core::json::FileError::Kind;
    if (read.error().kind == Kind::Missing) out.missing = true;
    else if (read.error().kind == Kind::Unreadable) out.unreadable = true;
    else out.damage = "niepoprawny JSON";
    return out;
  }
  // A name given twice keeps its last value.
  const core::json::Value doc = core::json::to_value(*read);
  if (!doc.is_object()) {
    out.damage = "nie jest obiektem";
    return out;
  }
  for (const auto& [k, v] : doc.items()) {
    if (!v.is_string()) {
      // One bad value voids the whole file: with {"a": "k1", "b": 5}, "a" is already in the map
      // when "b" fails, so the map is cleared and damage never comes with pins.
      out.pins.clear();
      out.damage = "wartość nie jest tekstem";
      return out;
    }
    out.pins[k] = v.get<std::string>();
  }
  return out;
}

PinMap read_pins(const std::filesystem::path& path) {
  auto file = read_pin_file(path);
  if (file.unreadable || !file.damage.empty()) return {};
  // A member of a local is not moved implicitly; without the move the map would be copied.
  return std::move(file.pins);
}

std::string pins_text(const PinMap& pins) {
  // An explicit object makes an empty map print as {}; a default value would print as null, which
  // `read_pin_file` reports as damage.
  nlohmann::json doc = nlohmann::json::object();
  for (const auto& [k, v] : pins) doc[k] = v;
  return doc.dump(2);
}

nlohmann::ordered_json HostCheck::to_json() const {
  nlohmann::ordered_json j;
  switch (result) {
    case Result::Ok:
      j["result"] = "ok";
      j["first"] = first;
      break;
    case Result::Legacy:
      j["result"] = "legacy";
      break;
    case Result::KeyChanged:
      j["result"] = "key_changed";
      j["key"] = key;
      break;
    case Result::BadSignature:
      j["result"] = "bad_signature";
      break;
  }
  return j;
}

std::string_view to_string(AliasCheck a) {
  switch (a) {
    case AliasCheck::Same: return "same";
    case AliasCheck::Changed: return "changed";
    case AliasCheck::First: return "first";
  }
  return "first";
}

Trust::Trust(const std::filesystem::path& identity_json, std::filesystem::path data_dir)
    : keys_path_(identity_json.parent_path() / "host_keys.json"),
      aliases_path_(identity_json.parent_path() / "host_aliases.json"),
      dir_(std::move(data_dir)) {}

std::expected<void, std::string> Trust::store(const std::filesystem::path& path,
                                              const std::string& key, const std::string& value) {
  std::lock_guard guard(lock_);
  // Read under the lock, so a pin stored by another thread just before is kept. A missing file
  // passes both tests below with empty pins, and the write creates it.
  auto file = read_pin_file(path);
  if (file.unreadable) {
    // Rewriting it would drop every pin we could not see.
    return std::unexpected(fmt::format("{}: nie można odczytać pliku", path.string()));
  }
  if (!file.damage.empty()) {
    auto bad = path;
    // The suffix follows the full name: host_keys.json becomes host_keys.json.bad, replacing an
    // earlier file of that name. If the rename fails, nothing is written.
    bad += ".bad";
    if (std::rename(path.c_str(), bad.c_str()) != 0) {
      return std::unexpected(
          fmt::format("{}: nie da się odłożyć uszkodzonego pliku: {}", path.string(),
                      std::strerror(errno)));
    }
    log::warn(kLogTarget, "plik {} uszkodzony ({}), zachowany jako {}", path.string(), file.damage,
              bad.string());
    file.pins.clear();
  }
  file.pins[key] = value;
  return fs::write_private(path, pins_text(file.pins));
}

HostCheck Trust::host_verify(const std::string& target, std::string_view session,
                             std::string_view answer, const nlohmann::json* sig,
                             std::optional<std::string_view> server_pub) {
  const auto pins = read_pins(keys_path_);
  std::optional<std::string_view> pinned;
  // `pinned` views a string inside `pins`, so the map must outlive the `verify_sdp` call.
  if (auto it = pins.find(target); it != pins.end()) pinned = it->second;

  auto verified = crypto::identity::verify_sdp(pinned, server_pub, session, "host",
                                               sig, answer);
  if (!verified) {
    switch (verified.error()) {
      case VerifyError::NoKey: return {HostCheck::Result::Legacy};
      case VerifyError::KeyChanged:
        return {HostCheck::Result::KeyChanged, false, std::string(*server_pub)};
      // An error kind without a case of its own is reported as a bad signature.
      default: return {HostCheck::Result::BadSignature};
    }
  }
  if (pinned) return {HostCheck::Result::Ok, false};
  if (auto stored = store(keys_path_, target, *verified); !stored) {
    // A failed write does not change the answer; with no pin kept, the next check starts from an
    // unpinned target again.
    log::warn(kLogTarget, "zapis klucza hosta {}: {}", target, stored.error());
  }
  return {HostCheck::Result::Ok, true};
}

AliasCheck Trust::alias_check(const std::string& alias, const std::string& id) {
  const auto pins = read_pins(aliases_path_);
  if (auto it = pins.find(alias); it != pins.end()) {
    // With an alias pinned to "17", the id "18" gives Changed and the file still says "17".
    return it->second == id ? AliasCheck::Same : AliasCheck::Changed;
  }
  (void)store(aliases_path_, alias, id);
  return AliasCheck::First;
}

std::expected<void, std::string> Trust::alias_pin(const std::string& alias, const std::string& id) {
  // Logged before the write, so the line records the decision even when storing it fails.
  log::warn(kAppTarget, "alias {} przypięty do {} przez użytkownika", alias, id);
  return store(aliases_path_, alias, id);
}

std::expected<void, std::string> Trust::host_repin(const std::string& target,
                                                   const std::string& key) {
  log::warn(kAppTarget, "klucz hosta {} zmieniony przez użytkownika", target);
  return store(keys_path_, target, key);
}

const HostIdentity& Trust::identity() {
  // Both branches fill `identity_` and nothing replaces it later, so the returned reference stays
  // valid as long as this object.
  std::call_once(identity_once_, [this] {
    auto loaded = HostIdentity::load_or_create(
        dir_, [](const std::string& line) { log::info("vxr_crypto::identity", "{}", line); });
    if (loaded) {
      identity_.emplace(std::move(*loaded));
      return;
    }
    log::warn(kLogTarget, "klucz instalacji: {} - tymczasowy", loaded.error());
    identity_.emplace(HostIdentity::generate());
  });
  return *identity_;
}

std::expected<nlohmann::json, std::string> Trust::pake_respond(const std::string& session,
                                                               std::string_view password,
                                                               const nlohmann::json& offer,
                                                               std::string_view fp_offer,
                                                               std::string_view fp_answer) {
  auto done = crypto::pake::ViewerPake::respond(password, offer, session, fp_offer, fp_answer);
  if (!done) return std::unexpected(done.error());
  auto [pending, reply] = std::move(*done);
  {
    // The slow derivation is over by now, so the lock covers the map alone. A failed exchange has
    // returned above and leaves an earlier pending one in place.
    std::lock_guard guard(pake_mutex_);
    pake_.insert_or_assign(session, std::move(pending));
  }
  return std::move(reply);
}

bool Trust::pake_confirmed(const std::string& session, std::string_view confirm) {
  std::optional<crypto::pake::ViewerPake> pending;
  {
    std::lock_guard guard(pake_mutex_);
    auto it = pake_.find(session);
    if (it == pake_.end()) return false;
    // Moved out and erased under one lock, so two concurrent calls cannot both test the same
    // exchange.
    pending.emplace(std::move(it->second));
    pake_.erase(it);
  }
  return crypto::pake::check_confirm(pending->key(), "host", pending->session(), confirm);
}

}  // namespace vxr::app::trust
