/*
 * Keeps the password hash for unattended access and withholds it during a lock-out. A caller asks
 * check first, runs the exchange with the hash it returns, and reports the outcome through
 * succeeded or failed. Those update the per-viewer records and the shared list of failure times,
 * which check and allowance_left read.
 */
#include "host/auth.h"

#include "log/log.h"
#include "pake.h"
#include "phc.h"

namespace vxr::core::auth {

namespace {
constexpr std::string_view kTarget = "vxr_core::auth";
}

bool is_argon2_phc(std::string_view phc) {
  auto parsed = crypto::phc::parse(phc);
  return parsed && parsed->id.starts_with("argon2");
}

void Unattended::set_hash(const std::optional<std::string>& phc) {
  if (!phc || phc->empty()) {
    hash_.reset();
    return;
  }
  if (!is_argon2_phc(*phc)) {
    log::warn(kTarget,
              "nieprawidlowy hash hasla nienadzorowanego - dostep nienadzorowany wylaczony");
    hash_.reset();
    return;
  }
  hash_ = *phc;
}

void Unattended::set_password(const std::optional<std::string>& password) {
  if (!password || password->empty()) {
    hash_.reset();
    return;
  }
  hash_ = crypto::pake::hash_password(*password);
}

Check Unattended::check(const std::string& viewer, Instant now) const {
  if (!hash_) return NoPassword{};
  if (locked_until_ && now < *locked_until_) return Locked{};
  if (auto it = failures_.find(viewer);
      it != failures_.end() && it->second.until && now < *it->second.until) {
    return Locked{};
  }
  return *hash_;
}

size_t Unattended::allowance_left(Instant now) const {
  if (locked_until_ && now < *locked_until_) return 0;
  size_t recent = 0;
  for (const Instant t : fail_times_) {
    // Only counts and removes nothing, as the method is const; failed does the pruning.
    recent += std::chrono::duration_cast<std::chrono::seconds>(now - t) < kFailWindow;
  }
  return recent >= kGlobalFailLimit ? 0 : kGlobalFailLimit - recent;
}

void Unattended::succeeded(const std::string& viewer) { failures_.erase(viewer); }

void Unattended::failed(const std::string& viewer, Instant now) {
  auto& record = failures_[viewer];
  // Starts afresh after an expired lock-out. Otherwise the old count of 3 would become 4 and a
  // single mistake would lock the viewer again.
  if (record.until && now >= *record.until) record = Failures{};
  if (++record.count >= kViewerFailLimit) record.until = now + kLockout;

  // Ages in whole seconds: a failure exactly 300 s old no longer counts.
  while (!fail_times_.empty() && std::chrono::duration_cast<std::chrono::seconds>(
                                     now - fail_times_.front()) >= kFailWindow) {
    fail_times_.pop_front();
  }
  fail_times_.push_back(now);
  if (fail_times_.size() >= kGlobalFailLimit) {
    locked_until_ = now + kLockout;
    // Emptied so that the count starts from zero once the lock-out ends.
    fail_times_.clear();
    log::warn(kTarget, "dostep nienadzorowany zablokowany na {} s (zbyt wiele blednych hasel)",
              kLockout.count());
  }
}

}  // namespace vxr::core::auth
