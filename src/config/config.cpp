/*
 * Loads, checks, changes and saves the settings, which are spread over config.json and an identity
 * file. Loading reads both, lets the identity file's values win, turns a plain-text password into
 * a hash and writes both files back, so a first start also stores its new key. Changes from the
 * page are checked in full before the settings are touched, and the page gets a view without the
 * device key or the password hash.
 */
#include "config/config.h"

#include "config/endpoints.h"
#include "fs/private_file.h"
#include "identity/identity.h"
#include "identity/stored_file.h"
#include "log/log.h"
#include "pake.h"
#include "proto/json_file.h"
#include "text.h"

#include <sodium.h>
#include <unistd.h>

#include <climits>

namespace vxr::app::config {

namespace json = core::json;

namespace {

constexpr std::string_view kFileName = "config.json";

std::string random_device_key() {
  unsigned char bytes[32];
  randombytes_buf(bytes, sizeof bytes);
  // 32 bytes give 64 hexadecimal digits, and sodium_bin2hex also writes a terminating zero, hence
  // 65. The string takes the 64 digits only, the length read_json demands.
  char hex[65];
  sodium_bin2hex(hex, sizeof hex, bytes, sizeof bytes);
  return std::string(hex, 64);
}

// Invalid UTF-8 replaced by U+FFFD, by the JSON writer's own rule.
std::string lossy_utf8(std::string_view bytes) {
  auto quoted = json::dump(json::Value(std::string(bytes)));
  return json::Value::parse(quoted).get<std::string>();
}

std::optional<std::string> trimmed_name(std::string_view raw) {
  auto name = crypto::text::trim(raw);
  // The length is counted after trimming and in characters, not bytes: 64 two-byte letters pass,
  // while a name of spaces only counts 0 and is refused.
  auto n = char_count(name);
  if (n < 1 || n > 64) return std::nullopt;
  return std::string(name);
}

}  // namespace

json::Status read_json(const json::Doc& doc, Config& c) {
  json::Fields f(doc);
  f.optional("device_id", c.device_id)
      .required("device_key", c.device_key)
      .required("name", c.name)
      .optional("unattended_password_hash", c.unattended_password_hash)
      .optional("unattended_password", c.unattended_password)
      .required("signal_url", c.signal_url)
      .optional("force_relay", c.force_relay)
      .optional("scam_warning_seen", c.scam_warning_seen)
      .optional("autostart", c.autostart)
      .optional("allow_own_devices", c.allow_own_devices)
      .optional("allow_own_device_files", c.allow_own_device_files);
  if (!f.ok()) return f.status();
  if (!identity::valid_device_key(c.device_key)) {
    return std::unexpected("device_key is not 64 hexadecimal digits");
  }
  return {};
}

std::string default_name() {
  // The buffer starts zeroed and its last byte is kept from gethostname, so the name is terminated
  // even if the system cuts it without adding a zero.
  char host[HOST_NAME_MAX + 1] = {};
  if (::gethostname(host, sizeof host - 1) == 0) {
    auto name = lossy_utf8(host);
    auto trimmed = crypto::text::trim(name);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return std::string(endpoints::kProductName);
}

Config Config::defaults() {
  Config c;
  c.device_key = random_device_key();
  c.name = default_name();
  c.signal_url = std::string(endpoints::kPrimarySignalUrl);
  return c;
}

std::string to_text(const Config& c) {
  json::Ordered o = json::Ordered::object();
  o["device_id"] = c.device_id ? json::Ordered(*c.device_id) : json::Ordered();
  o["device_key"] = c.device_key;
  o["name"] = c.name;
  // The hash is written through identity::save instead. The key stays here as null, and a
  // plain-text password still awaiting its hash is not written to this text at all.
  o["unattended_password_hash"] = nullptr;
  o["signal_url"] = c.signal_url;
  o["force_relay"] = c.force_relay;
  o["scam_warning_seen"] = c.scam_warning_seen;
  o["autostart"] = c.autostart;
  o["allow_own_devices"] = c.allow_own_devices;
  o["allow_own_device_files"] = c.allow_own_device_files;
  return json::dump_pretty(o, 2);
}

std::expected<Config, std::string> parse(std::string_view text) {
  return json::read_text<Config>(text);
}

Hasher default_hasher() {
  return [](std::string_view password) { return crypto::pake::hash_password(password); };
}

namespace {

// The stored settings, or none; an unusable file is set aside first.
std::optional<Config> load_stored(const std::filesystem::path& path) {
  auto c = json::read_file_as<Config>(path);
  if (!c) {
    if (c.error().kind != json::FileError::Kind::Missing) detail::set_aside(path, c.error().text);
    return std::nullopt;
  }
  return std::move(*c);
}

std::optional<identity::Identity> load_identity(const std::filesystem::path& path) {
  auto id = identity::read(path);
  if (!id) {
    if (!id.error().missing) detail::set_aside(path, id.error().reason);
    return std::nullopt;
  }
  return std::move(*id);
}

void migrate_password(Config& c, const Hasher& hash) {
  // The plain text is taken out first, so it is dropped when it is empty or a hash already exists.
  // It is put back only if hashing fails, and save then keeps it in the identity file for the next
  // load to try again.
  auto legacy = std::exchange(c.unattended_password, std::nullopt);
  if (!legacy || legacy->empty() || c.unattended_password_hash) return;
  if (auto hashed = hash(*legacy)) {
    c.unattended_password_hash = std::move(*hashed);
    return;
  }
  // Dropping it would silently turn unattended access off for good.
  core::log::warn("app", "hasło z poprzedniej wersji nie dało się zahaszować; zostaje do następnego startu");
  c.unattended_password = std::move(legacy);
}

}  // namespace

Config load(const std::filesystem::path& data_dir, const Hasher& hash) {
  // What writers killed mid-write left of the settings (this version's
  // names for any file, earlier versions' for these files only).
  static constexpr std::string_view kSettingsFiles[] = {"identity.json", "host_keys.json", "host_aliases.json"};
  static constexpr std::string_view kDataFiles[] = {kFileName};
  (void)fs::remove_stale_temporaries(identity::path(data_dir).parent_path(), kSettingsFiles);
  (void)fs::remove_stale_temporaries(data_dir, kDataFiles);
  auto stored = load_stored(data_dir / kFileName);
  auto id = load_identity(identity::path(data_dir));
  Config c = stored ? std::move(*stored) : Config::defaults();
  // The id and key are taken from the identity file even when its id is empty, but its password
  // fields replace those of config.json only when present. If config.json was unusable, the random
  // key from defaults() is replaced here and the device keeps its stored key.
  if (id) {
    c.device_id = id->device_id;
    c.device_key = id->device_key;
    if (id->unattended_password_hash) c.unattended_password_hash = id->unattended_password_hash;
    if (id->unattended_password) c.unattended_password = id->unattended_password;
  }
  if (c.signal_url == endpoints::kFallbackSignalUrl) c.signal_url = std::string(endpoints::kPrimarySignalUrl);
  // Runs after the merge, so that a hash from either file counts as existing, and before save, so
  // that the new hash reaches the disk.
  migrate_password(c, hash);
  save(c, data_dir);
  return c;
}

void save(const Config& c, const std::filesystem::path& data_dir) {
  identity::save(identity::path(data_dir), identity::Identity{
                                               .device_id = c.device_id,
                                               .device_key = c.device_key,
                                               .unattended_password_hash = c.unattended_password_hash,
                                               .unattended_password = c.unattended_password,
                                           });
  // A failed write is logged and not returned, so callers carry on with the settings in memory.
  if (auto w = fs::write_private(data_dir / kFileName, to_text(c)); !w) {
    core::log::warn("app", "zapis ustawień: {}", w.error());
  }
}

json::Status read_json(const json::Doc& doc, ConfigPatch& out) {
  json::Fields f(doc);
  f.optional("name", out.name)
      .optional("signal_url", out.signal_url)
      .optional("force_relay", out.force_relay)
      .optional("allow_own_devices", out.allow_own_devices)
      .optional("allow_own_device_files", out.allow_own_device_files);
  return f.status();
}

std::expected<PatchOutcome, std::string> apply_patch(Config& c, const ConfigPatch& patch) {
  // Name and address are checked into locals first; an error return therefore leaves `c` exactly
  // as it was, even when the name was good and the address bad.
  std::optional<std::string> name;
  if (patch.name) {
    name = trimmed_name(*patch.name);
    if (!name) return std::unexpected("err.name_length");
  }
  std::optional<std::string> url;
  if (patch.signal_url) {
    auto trimmed = crypto::text::trim(*patch.signal_url);
    if (!trimmed.starts_with("wss://") && !trimmed.starts_with("ws://")) {
      return std::unexpected("err.server_url");
    }
    url = std::string(trimmed);
  }
  const Config before = c;
  if (name) c.name = std::move(*name);
  if (url) c.signal_url = std::move(*url);
  if (patch.force_relay) c.force_relay = *patch.force_relay;
  if (patch.allow_own_devices) c.allow_own_devices = *patch.allow_own_devices;
  if (patch.allow_own_device_files) c.allow_own_device_files = *patch.allow_own_device_files;
  // The values are compared, not the patch's presence: sending the current name again asks for no
  // restart. The two own-device switches never ask for one.
  return PatchOutcome{.restart = c.name != before.name || c.signal_url != before.signal_url ||
                                 c.force_relay != before.force_relay};
}

std::expected<void, std::string> check_password(std::string_view password) {
  // Counts characters: "zażółć" is 10 bytes but 6 characters, so it is refused.
  if (char_count(password) < 8) return std::unexpected("err.password_short");
  return {};
}

size_t char_count(std::string_view utf8) {
  size_t n = 0;
  // UTF-8 continuation bytes have the form 10xxxxxx and are skipped. "ż" is C5 BC: C5 masks to C0
  // and counts, BC masks to 80 and does not, giving 1.
  for (unsigned char b : utf8) n += (b & 0xC0) != 0x80;
  return n;
}

bool has_password(const Config& c) {
  return c.unattended_password_hash && !c.unattended_password_hash->empty();
}

json::Ordered view(const Config& c, bool autostart_available) {
  json::Ordered o = json::Ordered::object();
  o["device_id"] = c.device_id ? json::Ordered(*c.device_id) : json::Ordered();
  o["name"] = c.name;
  o["has_password"] = has_password(c);
  o["signal_url"] = c.signal_url;
  o["force_relay"] = c.force_relay;
  o["scam_warning_seen"] = c.scam_warning_seen;
  o["mock"] = false;
  o["autostart"] = c.autostart;
  o["autostart_available"] = autostart_available;
  o["allow_own_devices"] = c.allow_own_devices;
  o["allow_own_device_files"] = c.allow_own_device_files;
  return o;
}

}  // namespace vxr::app::config
