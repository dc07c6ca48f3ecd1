/*
 * Joins two channel ends through a pair of queues, one for each direction. Both kinds of send go
 * through push(), which applies the scripted failures, hands the message to the peer and records
 * it. The buffered amount is only a counter, raised by sends while holding and lowered by
 * release(). Watches have their own mutex, so waking them never needs the channel's lock.
 */
#include "memory_channel.h"

#include <fmt/format.h>

namespace vxr::test {

namespace rt = core::runtime;
using core::clip::ChannelBinary;
using core::clip::ChannelText;

std::expected<void, std::string> MemoryChannel::push(Message m, size_t size) {
  std::function<void(const Message&)> hook;
  {
    // The hook is copied under the lock but called without it, so it may itself call close() or
    // sent() on this channel.
    std::lock_guard lock(mutex_);
    hook = hook_;
  }
  if (hook) hook(m);
  std::lock_guard lock(mutex_);
  // Checked before the counter moves, so an oversized message takes no send number.
  if (size > core::proto::kMaxChannelMessage) {
    ++oversized_;
    return std::unexpected(fmt::format("wiadomosc za duza ({} B)", size));
  }
  // Failed attempts take a number too. After 3 sends, fail_sends_from(2) stores 5: sends 3 and 4
  // pass, and 5 and later fail.
  size_t n = sends_++;
  if ((fail_from_ && n >= *fail_from_) || fail_one_ == n) return std::unexpected(fail_error_);
  if (closed_ || !to_peer_.send(m)) return std::unexpected("kanal zamkniety");
  if (holding_) buffered_ += size;
  sent_.push_back(std::move(m));
  return {};
}

rt::Task<std::expected<void, std::string>> MemoryChannel::send_text(std::string text) {
  // Measured before the text is moved away.
  size_t size = text.size();
  Message m = ChannelText{std::move(text)};
  co_return push(std::move(m), size);
}

rt::Task<std::expected<void, std::string>> MemoryChannel::send_binary(std::vector<uint8_t> data) {
  size_t size = data.size();
  Message m = ChannelBinary{std::move(data)};
  co_return push(std::move(m), size);
}

rt::Task<std::optional<MemoryChannel::Message>> MemoryChannel::recv() {
  co_return co_await from_peer_.recv();
}

void MemoryChannel::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    to_peer_.reset();
  }
  // Called after the lock is released, so a woken watcher can ask ended() or buffered_amount().
  wake_watches();
}

void MemoryChannel::hold_buffer(bool on) {
  std::lock_guard lock(mutex_);
  holding_ = on;
}

void MemoryChannel::release(uint64_t bytes) {
  {
    std::lock_guard lock(mutex_);
    // Capped at what is buffered: release_all() with 300 bytes held leaves 0 instead of wrapping
    // around.
    buffered_ -= std::min(bytes, buffered_);
  }
  wake_watches();
}

uint64_t MemoryChannel::buffered_amount() const {
  std::lock_guard lock(mutex_);
  return buffered_;
}

bool MemoryChannel::ended() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

std::shared_ptr<void> MemoryChannel::watch_buffered(uint64_t level, rt::WakerPtr waker) {
  uint64_t id;
  {
    std::lock_guard lock(watches_->mutex);
    id = watches_->next++;
    // The weak pointer keeps a watch from prolonging its waker's life.
    watches_->live.emplace(id, std::pair{level, std::weak_ptr<rt::Waker>(waker)});
  }
  auto watches = watches_;
  // The pointer is null, yet its deleter still runs when the last copy goes, and that ends the
  // watch. It shares ownership of the table, so the handle may outlive the channel.
  return std::shared_ptr<void>(nullptr, [watches, id](void*) {
    std::lock_guard lock(watches->mutex);
    watches->live.erase(id);
  });
}

std::vector<uint64_t> MemoryChannel::watch_levels() const {
  std::lock_guard lock(watches_->mutex);
  std::vector<uint64_t> out;
  for (const auto& [id, watch] : watches_->live) out.push_back(watch.first);
  return out;
}

// The level is not compared here: each live watch is woken and has to check the amount itself.
// Notifying happens outside the lock because a woken party may drop its handle, whose deleter
// takes the same mutex.
void MemoryChannel::wake_watches() {
  std::vector<rt::WakerPtr> wakers;
  {
    std::lock_guard lock(watches_->mutex);
    for (auto& [id, watch] : watches_->live) {
      if (auto w = watch.second.lock()) wakers.push_back(std::move(w));
    }
  }
  for (auto& w : wakers) w->notify();
}

void MemoryChannel::fail_sends_from(size_t n, std::string error) {
  std::lock_guard lock(mutex_);
  fail_from_ = sends_ + n;
  fail_error_ = std::move(error);
}

void MemoryChannel::fail_one_send(size_t n, std::string error) {
  std::lock_guard lock(mutex_);
  fail_one_ = sends_ + n;
  // The error text is shared with fail_sends_from(), so the later call sets it for both.
  fail_error_ = std::move(error);
}

void MemoryChannel::set_send_hook(std::function<void(const Message&)> hook) {
  std::lock_guard lock(mutex_);
  hook_ = std::move(hook);
}

std::vector<MemoryChannel::Message> MemoryChannel::sent() const {
  std::lock_guard lock(mutex_);
  return sent_;
}

std::pair<std::shared_ptr<MemoryChannel>, std::shared_ptr<MemoryChannel>> make_channel_pair() {
  auto a = std::make_shared<MemoryChannel>();
  auto b = std::make_shared<MemoryChannel>();
  auto [a_to_b, b_from_a] = rt::make_queue<MemoryChannel::Message>();
  auto [b_to_a, a_from_b] = rt::make_queue<MemoryChannel::Message>();
  // The ends are crossed: what a sends is what b receives, and the other way round.
  a->to_peer_ = std::move(a_to_b);
  a->from_peer_ = std::move(a_from_b);
  b->to_peer_ = std::move(b_to_a);
  b->from_peer_ = std::move(b_from_a);
  return {a, b};
}

}  // namespace vxr::test
