// Unbounded first-in-first-out queue between tasks (any number of senders,
// one receiver). Sending never waits and never fails while the receiver
// lives; once every Sender is gone the receiver drains what is left and then
// sees the end. Asio's own channels have a fixed buffer, hence this type.
//
// Thread contract: Sender and Receiver may live on different threads; one
// Receiver is used by one task at a time.
#pragma once

#include "runtime/asio.h"
#include "runtime/waker.h"

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace vxr::core::runtime {

namespace detail {
template <class T>
struct QueueState {
  std::mutex mutex;
  std::deque<T> items;
  size_t senders = 1;
  bool receiver_alive = true;
  WakerPtr waker;  // where arrivals and the end are announced
};
}  // namespace detail

template <class T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<detail::QueueState<T>> s) : state_(std::move(s)) {}
  Sender(const Sender& o) : state_(o.state_) {
    if (state_) {
      std::lock_guard lock(state_->mutex);
      ++state_->senders;
    }
  }
  Sender(Sender&& o) noexcept : state_(std::move(o.state_)) {}
  Sender& operator=(Sender o) noexcept {
    std::swap(state_, o.state_);
    return *this;
  }
  ~Sender() { reset(); }

  // Queues `item`; false (and the item dropped) when the receiver is gone.
  bool send(T item) const {
    if (!state_) return false;
    WakerPtr waker;
    {
      std::lock_guard lock(state_->mutex);
      if (!state_->receiver_alive) return false;
      state_->items.push_back(std::move(item));
      waker = state_->waker;
    }
    if (waker) waker->notify();
    return true;
  }

  // True when the receiver is gone (or this sender is empty).
  bool closed() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mutex);
    return !state_->receiver_alive;
  }

  explicit operator bool() const { return static_cast<bool>(state_); }

  void reset() {
    if (!state_) return;
    WakerPtr waker;
    {
      std::lock_guard lock(state_->mutex);
      if (--state_->senders == 0) waker = state_->waker;
    }
    if (waker) waker->notify();
    state_.reset();
  }

 private:
  std::shared_ptr<detail::QueueState<T>> state_;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<detail::QueueState<T>> s) : state_(std::move(s)) {}
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  Receiver(Receiver&& o) noexcept : state_(std::move(o.state_)) {}
  Receiver& operator=(Receiver&& o) noexcept {
    if (this != &o) {
      close();
      state_ = std::move(o.state_);
    }
    return *this;
  }
  ~Receiver() { close(); }

  // The next item if one is queued.
  std::optional<T> try_recv() {
    if (!state_) return std::nullopt;
    std::lock_guard lock(state_->mutex);
    if (state_->items.empty()) return std::nullopt;
    T item = std::move(state_->items.front());
    state_->items.pop_front();
    return item;
  }

  // Every sender is gone and nothing is left.
  bool finished() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mutex);
    return state_->senders == 0 && state_->items.empty();
  }

  size_t size() const {
    if (!state_) return 0;
    std::lock_guard lock(state_->mutex);
    return state_->items.size();
  }

  // Announce arrivals and the end on `waker` (a task waiting on several
  // sources gives each the same waker).
  void attach(WakerPtr waker) {
    if (!state_) return;
    bool pending;
    {
      std::lock_guard lock(state_->mutex);
      state_->waker = waker;
      pending = !state_->items.empty() || state_->senders == 0;
    }
    if (pending && waker) waker->notify();
  }

  // Waits for the next item; nullopt once every sender is gone and the queue
  // is drained.
  Task<std::optional<T>> recv() {
    if (!state_) co_return std::nullopt;
    WakerPtr waker;
    {
      std::lock_guard lock(state_->mutex);
      waker = state_->waker;
    }
    if (!waker) {
      waker = make_waker(co_await asio::this_coro::executor);
      attach(waker);
    }
    for (;;) {
      if (auto item = try_recv()) co_return item;
      if (finished()) co_return std::nullopt;
      co_await waker->wait();
    }
  }

  // Drops the queued items and refuses later sends.
  void close() {
    if (!state_) return;
    std::deque<T> dropped;
    {
      std::lock_guard lock(state_->mutex);
      state_->receiver_alive = false;
      dropped.swap(state_->items);
      state_->waker.reset();
    }
    state_.reset();
  }

  explicit operator bool() const { return static_cast<bool>(state_); }

 private:
  std::shared_ptr<detail::QueueState<T>> state_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_queue() {
  auto state = std::make_shared<detail::QueueState<T>>();
  return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace vxr::core::runtime
