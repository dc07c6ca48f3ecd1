/*
 * Turns the identity record into JSON text and back, decides which folder holds the file, and
 * writes it only when something changed. Parsing a text and reading a file both end in
 * `read_json`, so one set of rules decides what is valid. `save` first goes through `load` and
 * compares the whole record; a failed write is logged, not returned.
 */
#include "identity/identity.h"

#include "fs/private_file.h"
#include "identity/stored_file.h"
#include "log/log.h"
#include "proto/json.h"
#include "proto/json_file.h"

#include <cstdlib>

namespace vxr::app::identity {

namespace json = core::json;

namespace {
constexpr std::string_view kFileName = "identity.json";
}  // namespace

// Found by the JSON reader through the record's namespace.
json::Status read_json(const json::Doc& doc, Identity& id) {
  json::Fields f(doc);
  f.optional("device_id", id.device_id)
      .required("device_key", id.device_key)
      .optional("unattended_password_hash", id.unattended_password_hash)
      .optional("unattended_password", id.unattended_password);
  // Checked before the key's format, so a missing or mistyped key is reported as that and not as a
  // malformed one.
  if (!f.ok()) return f.status();
  if (!valid_device_key(id.device_key)) return std::unexpected("device_key is not 64 hexadecimal digits");
  return {};
}

bool valid_device_key(std::string_view key) {
  if (key.size() != 64) return false;
  for (char c : key) {
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

std::filesystem::path path(const std::filesystem::path& data_dir) {
  if (std::getenv("VXR_DATA_DIR")) return data_dir / kFileName;
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  // Only an absolute path is accepted. A relative value is passed over and the choice falls
  // through to HOME.
  if (xdg && xdg[0] == '/') return std::filesystem::path(xdg) / "Vexlin Remote" / kFileName;
  const char* home = std::getenv("HOME");
  if (home && *home) return std::filesystem::path(home) / ".config" / "Vexlin Remote" / kFileName;
  return data_dir / kFileName;
}

std::string to_text(const Identity& id) {
  json::Ordered o = json::Ordered::object();
  // An absent ID becomes an explicit null, unlike the two password members, which are left out.
  o["device_id"] = id.device_id ? json::Ordered(*id.device_id) : json::Ordered();
  o["device_key"] = id.device_key;
  if (id.unattended_password_hash) o["unattended_password_hash"] = *id.unattended_password_hash;
  if (id.unattended_password) o["unattended_password"] = *id.unattended_password;
  return json::dump_pretty(o, 2);
}

std::expected<Identity, std::string> parse(std::string_view text) {
  return json::read_text<Identity>(text);
}

std::expected<Identity, ReadError> read(const std::filesystem::path& path) {
  auto id = json::read_file_as<Identity>(path);
  if (!id) {
    // Keeps a missing file apart from an unusable one, so a caller can treat a first start as
    // normal.
    return std::unexpected(ReadError{id.error().kind == json::FileError::Kind::Missing, std::move(id.error().text)});
  }
  return std::move(*id);
}

std::optional<Identity> load(const std::filesystem::path& path) {
  auto id = read(path);
  if (!id) return std::nullopt;
  return std::move(*id);
}

void save(const std::filesystem::path& path, const Identity& id) {
  // A missing or invalid file loads as nullopt and so never counts as equal: it is written anew.
  if (auto stored = load(path); stored && *stored == id) return;
  if (auto w = fs::write_private(path, to_text(id)); !w) {
    core::log::warn("app", "zapis tożsamości: {}", w.error());
  }
}

}  // namespace vxr::app::identity
