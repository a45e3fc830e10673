// Channels between threads: many senders, one receiver, FIFO order.
//
// A channel is bounded (offers beyond its capacity are refused) or unbounded.
// It is "closed" for senders once its receiver is gone, and "disconnected"
// for the receiver once every sender is gone and nothing is left queued.
// Senders are copyable handles; the receiver is a move-only handle. Dropping
// the last handle on either side is what closes that side: there is no
// explicit close call to forget.
//
// A receiver may take everything queued at once (recv_all). The items it
// took stay counted against the capacity until it comes back for more, all
// but one (the one it is working on, as with recv): a batch in hand is still
// held for the channel's senders.
//
// A sender wakes the receiver only when it is waiting: offers made while it
// is busy cost no wake-up. A sender may also queue quietly and wake the
// receiver later, once for many items.
//
// An empty channel owns no queue memory until its first item, and a queue
// that grew for a burst gives its memory back once it is emptied: a quiet
// channel holds at most a few items' worth.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "platform/ring_queue.h"

namespace qev::platform {

// Why a non-blocking offer was refused.
enum class OfferError {
  kFull,    // a bounded channel holds its capacity; the receiver is alive
  kClosed,  // the receiver is gone; nothing will ever be taken
};

// Why a receive returned without a value.
enum class RecvError {
  kEmpty,         // try_recv only: nothing queued, senders still alive
  kTimeout,       // recv_for only: nothing arrived in time, senders alive
  kDisconnected,  // every sender is gone and the queue is empty
};

namespace channel_detail {

// The largest queue buffer (in items) a channel keeps once it is empty.
inline constexpr std::size_t kKeptQueueCapacity = 32;

template <typename T>
struct State {
  explicit State(std::optional<std::size_t> cap) : capacity(cap) {}

  std::mutex mu;
  std::condition_variable readable;  // an item arrived or the last sender left
  std::condition_variable writable;  // room appeared or the receiver left
  RingQueue<T> items;
  std::optional<std::size_t> capacity;  // empty: unbounded
  std::size_t senders = 0;
  bool receiver_alive = true;
  bool receiver_waiting = false;  // the receiver is blocked on `readable`
  std::size_t in_hand = 0;        // items of the receiver's last recv_all

  bool full() const {
    if (!capacity) return false;
    std::size_t held = items.size() + (in_hand > 0 ? in_hand - 1 : 0);
    return held >= *capacity;
  }

  // The receiver is done with what its last recv_all took. Called under
  // `mu`, by the receiver before it takes anything more.
  void finish_batch() {
    bool freed = in_hand > 1;
    in_hand = 0;
    if (freed) writable.notify_all();  // room for senders waiting in send
  }

  // Called under `mu` when `items` has just been emptied.
  void emptied() {
    if (items.capacity() > kKeptQueueCapacity) items.release();
  }

  // Waits on `readable` until there is an item or no sender is left.
  void wait_readable(std::unique_lock<std::mutex>& lock) {
    receiver_waiting = true;
    readable.wait(lock, [&] { return !items.empty() || senders == 0; });
    receiver_waiting = false;
  }
};

}  // namespace channel_detail

template <typename T>
class Receiver;

template <typename T>
class Sender {
 public:
  Sender() = default;
  Sender(const Sender& other) : state_(other.state_) { attach(); }
  Sender& operator=(const Sender& other) {
    if (this != &other) {
      detach();
      state_ = other.state_;
      attach();
    }
    return *this;
  }
  Sender(Sender&& other) noexcept : state_(std::move(other.state_)) {}
  Sender& operator=(Sender&& other) noexcept {
    if (this != &other) {
      detach();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~Sender() { detach(); }

  // Queues `value` without waiting. On refusal `value` is left untouched,
  // so the caller still owns it.
  std::expected<void, OfferError> offer(T&& value) {
    if (!state_) return std::unexpected(OfferError::kClosed);
    bool wake = false;
    {
      std::lock_guard lock(state_->mu);
      if (!state_->receiver_alive) return std::unexpected(OfferError::kClosed);
      if (state_->full()) return std::unexpected(OfferError::kFull);
      state_->items.push_back(std::move(value));
      wake = state_->receiver_waiting;
    }
    if (wake) state_->readable.notify_one();
    return {};
  }
  std::expected<void, OfferError> offer(const T& value) {
    T copy = value;
    return offer(std::move(copy));
  }

  // As offer, but leaves a waiting receiver asleep: a caller that queues a
  // burst wakes it once, with wake(), when the burst is over or large
  // enough. Until then the item waits even though the receiver could take
  // it.
  std::expected<void, OfferError> offer_quietly(const T& value) {
    if (!state_) return std::unexpected(OfferError::kClosed);
    std::lock_guard lock(state_->mu);
    if (!state_->receiver_alive) return std::unexpected(OfferError::kClosed);
    if (state_->full()) return std::unexpected(OfferError::kFull);
    state_->items.push_back(value);
    return {};
  }

  // Wakes the receiver when it waits and something is queued.
  void wake() {
    if (!state_) return;
    bool wake = false;
    {
      std::lock_guard lock(state_->mu);
      wake = state_->receiver_waiting && !state_->items.empty();
    }
    if (wake) state_->readable.notify_one();
  }

  // Queues `value`, waiting for room in a bounded channel. Fails only when
  // the receiver is gone (value left untouched).
  std::expected<void, OfferError> send(T&& value) {
    if (!state_) return std::unexpected(OfferError::kClosed);
    bool wake = false;
    {
      std::unique_lock lock(state_->mu);
      state_->writable.wait(lock, [&] { return !state_->receiver_alive || !state_->full(); });
      if (!state_->receiver_alive) return std::unexpected(OfferError::kClosed);
      state_->items.push_back(std::move(value));
      wake = state_->receiver_waiting;
    }
    if (wake) state_->readable.notify_one();
    return {};
  }
  std::expected<void, OfferError> send(const T& value) {
    T copy = value;
    return send(std::move(copy));
  }

  // Whether the receiver is gone (a later offer would fail kClosed).
  bool is_closed() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mu);
    return !state_->receiver_alive;
  }

  // Drops this handle now, as the destructor would.
  void reset() { detach(); }

  explicit operator bool() const { return state_ != nullptr; }

 private:
  template <typename U>
  friend std::pair<Sender<U>, Receiver<U>> bounded_channel(std::size_t);
  template <typename U>
  friend std::pair<Sender<U>, Receiver<U>> unbounded_channel();

  explicit Sender(std::shared_ptr<channel_detail::State<T>> state) : state_(std::move(state)) {
    attach();
  }
  void attach() {
    if (!state_) return;
    std::lock_guard lock(state_->mu);
    ++state_->senders;
  }
  void detach() {
    if (!state_) return;
    bool last;
    {
      std::lock_guard lock(state_->mu);
      last = --state_->senders == 0;
    }
    if (last) state_->readable.notify_all();
    state_.reset();
  }

  std::shared_ptr<channel_detail::State<T>> state_;
};

template <typename T>
class Receiver {
 public:
  Receiver() = default;
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  Receiver(Receiver&& other) noexcept : state_(std::move(other.state_)) {}
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      detach();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~Receiver() { detach(); }

  // Waits for the next item; nothing when the channel is disconnected.
  std::optional<T> recv() {
    if (!state_) return std::nullopt;
    std::unique_lock lock(state_->mu);
    state_->finish_batch();
    state_->wait_readable(lock);
    return take_locked(lock);
  }

  // Waits for the next item, then moves it and everything queued behind it
  // onto the end of `out`, in order. False (nothing taken) when the channel
  // is disconnected. What was taken stays counted against the capacity (all
  // but one item) until the next recv_all.
  bool recv_all(std::vector<T>& out) {
    if (!state_) return false;
    std::unique_lock lock(state_->mu);
    state_->finish_batch();
    state_->wait_readable(lock);
    if (state_->items.empty()) return false;
    state_->in_hand = state_->items.size();
    out.reserve(out.size() + state_->items.size());
    for (T& item : state_->items) out.push_back(std::move(item));
    state_->items.clear();
    state_->emptied();
    return true;
  }

  // Waits at most `timeout` for the next item.
  template <typename Rep, typename Period>
  std::expected<T, RecvError> recv_for(std::chrono::duration<Rep, Period> timeout) {
    // Clamped so that "wait practically forever" cannot overflow the clock.
    constexpr std::chrono::hours kLongest{24 * 365 * 100};
    auto wait = timeout > kLongest ? kLongest
                                   : std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout);
    return recv_until(std::chrono::steady_clock::now() +
                      std::chrono::duration_cast<std::chrono::steady_clock::duration>(wait));
  }
  std::expected<T, RecvError> recv_until(std::chrono::steady_clock::time_point deadline) {
    if (!state_) return std::unexpected(RecvError::kDisconnected);
    std::unique_lock lock(state_->mu);
    state_->finish_batch();
    state_->receiver_waiting = true;
    bool ready = state_->readable.wait_until(
        lock, deadline, [&] { return !state_->items.empty() || state_->senders == 0; });
    state_->receiver_waiting = false;
    if (!ready) return std::unexpected(RecvError::kTimeout);
    auto item = take_locked(lock);
    if (!item) return std::unexpected(RecvError::kDisconnected);
    return std::move(*item);
  }

  // Takes the next item without waiting.
  std::expected<T, RecvError> try_recv() {
    if (!state_) return std::unexpected(RecvError::kDisconnected);
    std::unique_lock lock(state_->mu);
    state_->finish_batch();
    if (state_->items.empty()) {
      return std::unexpected(state_->senders == 0 ? RecvError::kDisconnected : RecvError::kEmpty);
    }
    return std::move(*take_locked(lock));
  }

  // Drops this handle now: senders see the channel closed and queued items
  // are released.
  void reset() { detach(); }

  explicit operator bool() const { return state_ != nullptr; }

 private:
  template <typename U>
  friend std::pair<Sender<U>, Receiver<U>> bounded_channel(std::size_t);
  template <typename U>
  friend std::pair<Sender<U>, Receiver<U>> unbounded_channel();

  explicit Receiver(std::shared_ptr<channel_detail::State<T>> state) : state_(std::move(state)) {}

  // Pops the front item under `lock`, which it releases before waking a
  // waiting sender.
  std::optional<T> take_locked(std::unique_lock<std::mutex>& lock) {
    if (state_->items.empty()) return std::nullopt;
    T item = std::move(state_->items.front());
    state_->items.pop_front();
    if (state_->items.empty()) state_->emptied();
    bool bounded = state_->capacity.has_value();
    lock.unlock();
    if (bounded) state_->writable.notify_one();
    return item;
  }

  void detach() {
    if (!state_) return;
    RingQueue<T> dropped;  // released outside the lock
    {
      std::lock_guard lock(state_->mu);
      state_->receiver_alive = false;
      dropped.swap(state_->items);
    }
    state_->writable.notify_all();
    state_.reset();
  }

  std::shared_ptr<channel_detail::State<T>> state_;
};

// A channel that holds at most `capacity` items (at least 1).
template <typename T>
std::pair<Sender<T>, Receiver<T>> bounded_channel(std::size_t capacity) {
  auto state = std::make_shared<channel_detail::State<T>>(capacity == 0 ? 1 : capacity);
  return {Sender<T>(state), Receiver<T>(state)};
}

// A channel without a limit; offers fail only when the receiver is gone.
template <typename T>
std::pair<Sender<T>, Receiver<T>> unbounded_channel() {
  auto state = std::make_shared<channel_detail::State<T>>(std::nullopt);
  return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace qev::platform
