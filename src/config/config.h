// The settings of one installation: the `Config` record, its file
// config.json in the data directory, the start-up load with its migrations,
// and the pure parts of the settings commands (patch reading, checks, the
// view the pages get).
//
// config.json is pretty JSON (two spaces, one member a line, no final
// newline) with exactly ten members in declaration order; the password hash
// is always null there (it lives in identity.json) and the legacy plain
// password is never written.
//
// Thread contract: the application state keeps the one `Config` behind its
// settings mutex; `save` runs under it. Everything here is blocking and
// holds no lock of its own.
#pragma once

#include "proto/json.h"

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vxr::app::config {

struct Config {
  std::optional<std::string> device_id{};  // 9 digits, assigned at registration
  std::string device_key{};                // 64 hexadecimal digits, secret
  std::string name{};                      // shown to viewers
  std::optional<std::string> unattended_password_hash{};  // Argon2id PHC string
  std::optional<std::string> unattended_password{};       // legacy, read only
  std::string signal_url{};
  bool force_relay = false;
  bool scam_warning_seen = false;
  bool autostart = true;
  bool allow_own_devices = true;
  bool allow_own_device_files = false;

  // A fresh installation: a random key, this computer's name, the primary
  // signalling server, launch at login and own devices on.
  static Config defaults();

  bool operator==(const Config&) const = default;
};

// The computer's name for a fresh installation: the host name with invalid
// UTF-8 replaced and white space trimmed, else "Vexlin Remote".
std::string default_name();

// config.json's exact bytes for these settings (hash null, no legacy key).
std::string to_text(const Config& c);
// The settings in a file's text, or why it is refused: a member given twice,
// a wrong type (null for a flag or a required text included), trailing text,
// a missing required member or a malformed device key.
std::expected<Config, std::string> parse(std::string_view text);

// Hashes a password for storage; none when hashing fails.
using Hasher = std::function<std::optional<std::string>(std::string_view)>;
Hasher default_hasher();

// The start-up load: config.json merged with identity.json (whose ID and key
// win, and whose hash or legacy password win when present), the fallback
// server moved to the primary, a legacy plain password replaced by its hash,
// then both files saved. An unusable config.json or identity.json is moved
// to "<name>.bad" with a warning before defaults replace it (the copies set
// aside before it kept as "<name>.bad.1" and "<name>.bad.2"). A legacy
// password that cannot be hashed is kept, with a warning, for the next start.
Config load(const std::filesystem::path& data_dir, const Hasher& hash = default_hasher());

// identity.json first (written only when it changes; its failure is logged),
// then config.json (its failure is logged as "zapis ustawień: {}"). The
// settings in memory stay as they are either way; the next save tries again.
void save(const Config& c, const std::filesystem::path& data_dir);

// ---- settings commands -------------------------------------------------

// The "patch" argument of set_config. Null members count as absent.
struct ConfigPatch {
  std::optional<std::string> name{};
  std::optional<std::string> signal_url{};
  std::optional<bool> force_relay{};
  std::optional<bool> allow_own_devices{};
  std::optional<bool> allow_own_device_files{};
};
// A member given twice or of the wrong type fails (the bridge's argument
// error); unknown members are ignored.
core::json::Status read_json(const core::json::Doc& doc, ConfigPatch& out);

// What applying a patch did.
struct PatchOutcome {
  bool restart = false;  // name, server or relay-only mode changed
};

// Checks every present member first ("err.name_length" wins over
// "err.server_url" when both fail) and changes nothing on a failure; then
// applies the trimmed name and URL and the three switches. The caller sends
// the own-device switches to the host and saves.
std::expected<PatchOutcome, std::string> apply_patch(Config& c, const ConfigPatch& patch);

// The unattended password's check: at least 8 characters (not trimmed).
// Fails with "err.password_short".
std::expected<void, std::string> check_password(std::string_view password);

// Characters (Unicode scalar values) of well-formed UTF-8.
size_t char_count(std::string_view utf8);

// The settings as the pages see them (never the key or the hash).
core::json::Ordered view(const Config& c, bool autostart_available);

// Whether an unattended password is set: a hash that is present and not empty.
bool has_password(const Config& c);

}  // namespace vxr::app::config
