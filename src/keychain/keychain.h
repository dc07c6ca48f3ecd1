// The pages' secrets in the user's keychain (the Secret Service through
// QtKeychain): the signed-in account, the tokens that skip two-factor
// authentication and remembered connection passwords, each under a name.
//
// One secret is one item of the service "app.vexlin.remote" with the name as
// its account. A test instance (`VXR_DATA_DIR` set) uses a service of its own,
// "app.vexlin.remote.test-" plus 16 hexadecimal digits of a hash of the data
// directory, so it never reads or overwrites the installed program's secrets.
//
// Thread contract: `get`, `set` and `del` start a keychain job and return at
// once; they must be called on a thread that runs a Qt event loop (the GUI
// thread), and `done` runs there exactly once when the job ends. They never
// wait on the keychain, so an unlock prompt does not freeze the windows.
// `entry` and the hashing are pure and may be called from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vxr::app::keychain {

inline constexpr std::string_view kService = "app.vexlin.remote";

// The hash of a data directory's path that names a test instance's service:
// h = h * 1099511628211 + byte, from 0, modulo 2^64 (not FNV-1a).
std::uint64_t data_dir_hash(std::string_view bytes);

// The service for a value of VXR_DATA_DIR (none: not set).
std::string service_for(const std::optional<std::string>& vxr_data_dir);

// One keychain item, not yet read or written.
struct Entry {
  std::string service;
  std::string account;
};

// The item of a secret's name: 1 to 64 of A-Z, a-z, 0-9 and "_", else
// "err.unknown". The service follows this process's VXR_DATA_DIR.
std::expected<Entry, std::string> entry(std::string_view name);

// A failure is the keychain's own message.
using GetDone = std::function<void(std::expected<std::optional<std::string>, std::string>)>;
using Done = std::function<void(std::expected<void, std::string>)>;

// The stored text, or none when there is no such item.
void get(const Entry& e, GetDone done);
// Creates the item or replaces its text.
void set(const Entry& e, const std::string& value, Done done);
// Removes the item; a missing item is success.
void del(const Entry& e, Done done);

// The bodies of secret_get, secret_set and secret_del: the name checked
// ("err.unknown", answered at once), then the job. Same thread contract.
void secret_get(std::string_view name, GetDone done);
void secret_set(std::string_view name, const std::string& value, Done done);
void secret_del(std::string_view name, Done done);

}  // namespace vxr::app::keychain
