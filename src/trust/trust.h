// The viewer's trust state: the host keys and aliases pinned on first use
// (host_keys.json and host_aliases.json beside identity.json), the check of a
// host's signed SDP answer against them, the installation identity the viewer
// signs its offers with, and the viewer's pending password exchanges.
//
// Thread contract: one `Trust` per process, shared by every viewer window;
// every method may be called from any thread at once. Writes of either file
// are serialised by one mutex held across the whole read-modify-write; the
// lookups that decide take no lock, since every write replaces a file
// atomically. `pake_respond` runs the memory-hard password derivation on the
// calling thread: call it from the blocking pool.
#pragma once

#include "identity.h"
#include "pake.h"

#include <nlohmann/json.hpp>

#include <expected>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace vxr::app::trust {

inline constexpr std::string_view kLogTarget = "vexlin_remote_lib::trust";

using PinMap = std::map<std::string, std::string>;

// What a trust file holds. `damaged` and `unreadable` read as empty maps;
// the store tells them apart so it never drops pins it could not see.
struct PinFile {
  PinMap pins;
  bool missing = false;
  bool unreadable = false;  // exists, but the system refused to read it
  std::string damage{};     // non-empty: readable, but not an object of strings
};

// Reads a whole trust file: one JSON object whose values are all strings,
// white space allowed after it. Never fails and never repairs the file.
PinFile read_pin_file(const std::filesystem::path& path);

// The pins of a trust file; empty when missing, unreadable or damaged.
PinMap read_pins(const std::filesystem::path& path);

// The pretty form the files are written in (two spaces, no final newline).
std::string pins_text(const PinMap& pins);

// The answer of `host_verify`, as the page receives it.
struct HostCheck {
  enum class Result { Ok, Legacy, KeyChanged, BadSignature };
  Result result = Result::Legacy;
  bool first = false;  // Ok: this check pinned the key just now
  std::string key{};   // KeyChanged: the key the signalling server reports

  nlohmann::ordered_json to_json() const;
  bool operator==(const HostCheck&) const = default;
};

// The answer of `alias_check`.
enum class AliasCheck { Same, Changed, First };
std::string_view to_string(AliasCheck a);

class Trust {
 public:
  // `identity_json` is the path of identity.json (the trust files go beside
  // it); `data_dir` holds the installation's identity.key.
  Trust(const std::filesystem::path& identity_json, std::filesystem::path data_dir);

  const std::filesystem::path& keys_path() const { return keys_path_; }
  const std::filesystem::path& aliases_path() const { return aliases_path_; }

  // Upserts one member of one trust file. A damaged file is first moved
  // aside as "<name>.bad" (warning), so its pins are kept for the user; a
  // file that exists but cannot be read fails the store and nothing is
  // written. The error is the failed step's text.
  std::expected<void, std::string> store(const std::filesystem::path& path,
                                         const std::string& key, const std::string& value);

  // Checks the host's signed answer against the pinned key of `target` (or
  // the key the server reports when none is pinned, which is then pinned).
  HostCheck host_verify(const std::string& target, std::string_view session,
                        std::string_view answer, const nlohmann::json* sig,
                        std::optional<std::string_view> server_pub);

  // "first" pins the alias at once (a failed write is ignored).
  AliasCheck alias_check(const std::string& alias, const std::string& id);
  // The user's decisions: replace a pin, with a warning line.
  std::expected<void, std::string> alias_pin(const std::string& alias, const std::string& id);
  std::expected<void, std::string> host_repin(const std::string& target, const std::string& key);

  // The installation identity: identity.key of the data directory, loaded or
  // created on first use; when that fails, a key in memory for the rest of
  // the process (one warning). Concurrent first callers wait for the one
  // initialisation.
  const crypto::identity::HostIdentity& identity();

  // The viewer's half of the password exchange for one signalling session.
  // On success the exchange replaces any pending one of the session.
  std::expected<nlohmann::json, std::string> pake_respond(const std::string& session,
                                                          std::string_view password,
                                                          const nlohmann::json& offer,
                                                          std::string_view fp_offer,
                                                          std::string_view fp_answer);
  // Whether `confirm` is the host's confirmation of the session's pending
  // exchange. The exchange is used up either way: one test per exchange.
  bool pake_confirmed(const std::string& session, std::string_view confirm);

 private:
  std::filesystem::path keys_path_;
  std::filesystem::path aliases_path_;
  std::filesystem::path dir_;
  std::mutex lock_;  // serialises writes of either file
  std::once_flag identity_once_;
  std::optional<crypto::identity::HostIdentity> identity_;
  std::mutex pake_mutex_;
  std::map<std::string, crypto::pake::ViewerPake> pake_;
};

}  // namespace vxr::app::trust
