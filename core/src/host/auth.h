// Unattended access of the host: the stored password hash and the lock-outs
// that wrong passwords earn (3 of one viewer lock that viewer for 300 s; 10 of
// all viewers within 300 s lock everyone out for 300 s).
//
// Thread contract: owned by the host task and used only there; no lock.
// Log lines use the target "vxr_core::auth".
#pragma once

#include "runtime/clock.h"

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <variant>

namespace vxr::core::auth {

using Instant = runtime::Clock::time_point;

inline constexpr uint32_t kViewerFailLimit = 3;
inline constexpr size_t kGlobalFailLimit = 10;
inline constexpr std::chrono::seconds kFailWindow{300};
inline constexpr std::chrono::seconds kLockout{300};

// Wrong passwords of one viewer since its last reset.
struct Failures {
  std::optional<Instant> until;  // end of that viewer's lock-out
  uint32_t count = 0;
};

struct Locked {};
struct NoPassword {};
// What may happen before an exchange: refused ("locked"), no password set,
// or the stored PHC string to run the exchange with.
using Check = std::variant<Locked, NoPassword, std::string>;

class Unattended {
 public:
  // Installs a PHC string after checking it is an Argon2 one; absent or
  // empty turns unattended access off silently, anything else off with a
  // warning.
  void set_hash(const std::optional<std::string>& phc);
  // A plain password: absent or empty turns access off; any other is hashed
  // (access off when hashing fails). Blocks for the hashing.
  void set_password(const std::optional<std::string>& password);

  const std::optional<std::string>& hash() const { return hash_; }

  Check check(const std::string& viewer, Instant now) const;
  // How many more wrong passwords of all viewers the overall limit allows
  // before it locks everyone out (0 while it does). The host never lets
  // more exchanges be pending than this, so that parallel exchanges cannot
  // get more password checks than the limit.
  size_t allowance_left(Instant now) const;
  // A correct password forgets the viewer's failures.
  void succeeded(const std::string& viewer);
  // Counts one wrong password of `viewer` at `now`.
  void failed(const std::string& viewer, Instant now);

  // For tests and diagnostics.
  const std::map<std::string, Failures>& failures() const { return failures_; }
  std::optional<Instant> locked_until() const { return locked_until_; }

 private:
  std::optional<std::string> hash_;
  std::deque<Instant> fail_times_;
  std::optional<Instant> locked_until_;
  std::map<std::string, Failures> failures_;
};

// Whether `phc` parses as a PHC string of an Argon2 variant.
bool is_argon2_phc(std::string_view phc);

}  // namespace vxr::core::auth
