// An in-memory pair of data channels for tests: what one end sends, the other
// receives, in order. Each end records what it sent, refuses messages above
// the transport limit (counting them, so a test can assert none was tried),
// and can be told to fail its sends from the n-th one on.
#pragma once

#include "runtime/queue.h"
#include "clip/data_channel.h"

#include <atomic>
#include <functional>
#include <map>
#include <mutex>

namespace vxr::test {

class MemoryChannel final : public core::clip::DataChannel {
 public:
  using Message = core::clip::ChannelMessage;

  core::runtime::Task<std::expected<void, std::string>> send_text(std::string text) override;
  core::runtime::Task<std::expected<void, std::string>> send_binary(
      std::vector<uint8_t> data) override;
  core::runtime::Task<std::optional<Message>> recv() override;

  // Ends the peer's reading (after what is already queued) and fails later sends.
  void close();
  // Sends number `n` (0-based, counted from now) and every later one fail with `error`.
  void fail_sends_from(size_t n, std::string error = "kanal zamkniety");
  // Only send number `n` (0-based, counted from now) fails.
  void fail_one_send(size_t n, std::string error = "kanal zamkniety");
  // Called with every message before it is sent (on the sender's thread).
  void set_send_hook(std::function<void(const Message&)> hook);

  std::vector<Message> sent() const;
  size_t oversized() const { return oversized_.load(); }

  // A scripted buffer: while held, every byte this end sends (the peer still
  // gets the message at once) counts as buffered until `release` lets it go;
  // each release, and the close, wakes the watches.
  void hold_buffer(bool on);
  void release(uint64_t bytes);
  void release_all() { release(UINT64_MAX); }
  // The levels of the live watches, in the order they were made.
  std::vector<uint64_t> watch_levels() const;

  uint64_t buffered_amount() const override;
  std::shared_ptr<void> watch_buffered(uint64_t level, core::runtime::WakerPtr waker) override;
  bool ended() const override;

 private:
  friend std::pair<std::shared_ptr<MemoryChannel>, std::shared_ptr<MemoryChannel>>
  make_channel_pair();
  std::expected<void, std::string> push(Message m, size_t size);

  mutable std::mutex mutex_;
  core::runtime::Sender<Message> to_peer_;
  core::runtime::Receiver<Message> from_peer_;
  std::vector<Message> sent_;
  bool closed_ = false;
  std::optional<size_t> fail_from_;
  std::optional<size_t> fail_one_;
  std::function<void(const Message&)> hook_;
  std::string fail_error_;
  size_t sends_ = 0;
  std::atomic<size_t> oversized_{0};
  bool holding_ = false;
  uint64_t buffered_ = 0;
  struct Watches {
    std::mutex mutex;
    std::map<uint64_t, std::pair<uint64_t, std::weak_ptr<core::runtime::Waker>>> live;  // id -> level, waker
    uint64_t next = 0;
  };
  std::shared_ptr<Watches> watches_ = std::make_shared<Watches>();
  void wake_watches();
};

// (host end, viewer end)
std::pair<std::shared_ptr<MemoryChannel>, std::shared_ptr<MemoryChannel>> make_channel_pair();

}  // namespace vxr::test
