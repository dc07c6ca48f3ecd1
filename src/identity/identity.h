// identity.json: what identifies this installation to the signalling server
// and to unattended viewers (device ID, device key, password hash). It lives
// apart from the data directory, so a wiped or replaced data directory keeps
// the device's ID, key and password.
//
// The file is pretty JSON (two spaces, one member a line, no final newline):
// "device_id" (string or null, always written), "device_key", then
// "unattended_password_hash" only when there is one. A legacy plain password
// is read and normally never written (see `Identity::unattended_password`).
//
// Plain blocking calls, any thread; callers serialise writes (the settings
// mutex).
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vxr::app::identity {

struct Identity {
  std::optional<std::string> device_id{};
  std::string device_key{};  // exactly 64 hexadecimal digits
  std::optional<std::string> unattended_password_hash{};
  // A plain password of an older version. Written back only while the
  // start-up migration could not hash it, so the next start tries again.
  std::optional<std::string> unattended_password{};

  bool operator==(const Identity&) const = default;
};

// Exactly 64 characters of [0-9A-Fa-f].
bool valid_device_key(std::string_view key);

// Where identity.json lives for this data directory:
// - `VXR_DATA_DIR` set (any value): <data_dir>/identity.json, so a test
//   instance never shares the installed program's identity;
// - else "$XDG_CONFIG_HOME/Vexlin Remote/identity.json" (an absolute
//   XDG_CONFIG_HOME only), else "$HOME/.config/Vexlin Remote/identity.json";
// - with neither variable: <data_dir>/identity.json.
// The same folder holds the viewer's trust files and the update log.
std::filesystem::path path(const std::filesystem::path& data_dir);

// The file's exact bytes.
std::string to_text(const Identity& id);
// The identity in a file's text, or why it is refused (a duplicate or
// mistyped member, no "device_key" or a malformed one, trailing text).
std::expected<Identity, std::string> parse(std::string_view text);

// What `read` found at a path.
struct ReadError {
  bool missing = false;  // no file at all: no error to anyone
  std::string reason{};    // otherwise: why it cannot be used
};
std::expected<Identity, ReadError> read(const std::filesystem::path& path);

// The stored identity; none when the file is missing, unreadable or invalid.
// Reports nothing.
std::optional<Identity> load(const std::filesystem::path& path);

// Writes `id` unless the stored identity equals it (so an unchanged save
// keeps the file and its modification time). A failed write is logged as
// the warning "zapis tożsamości: {}" (target "app") and otherwise ignored.
void save(const std::filesystem::path& path, const Identity& id);

}  // namespace vxr::app::identity
