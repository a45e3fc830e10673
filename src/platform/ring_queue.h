// A first-in first-out queue on one circular buffer that doubles as it
// fills. Unlike std::deque, an empty queue that has never held anything
// owns no memory at all: a channel or a ring that nobody has used yet (an
// idle session has several) costs nothing but the object itself. The
// buffer is kept when the queue empties, so a busy queue does not allocate
// per item; release() gives it back.
//
// Items are moved, never copied, when the buffer grows, so the item type
// must move without throwing. Indexing and iteration run from the front
// (the oldest item) to the back.
#pragma once

#include <cstddef>
#include <iterator>
#include <memory>
#include <type_traits>
#include <utility>

namespace qev::platform {

template <typename T>
class RingQueue {
  static_assert(std::is_nothrow_move_constructible_v<T>, "items move into a larger buffer");

  template <typename Q, typename V>
  class Iter {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = T;
    using difference_type = std::ptrdiff_t;
    using pointer = V*;
    using reference = V&;

    Iter() = default;
    Iter(Q* fifo, std::size_t index) : fifo_(fifo), index_(index) {}
    reference operator*() const { return (*fifo_)[index_]; }
    pointer operator->() const { return &(*fifo_)[index_]; }
    Iter& operator++() {
      ++index_;
      return *this;
    }
    Iter operator++(int) {
      Iter before = *this;
      ++index_;
      return before;
    }
    friend bool operator==(const Iter& a, const Iter& b) { return a.index_ == b.index_; }

   private:
    Q* fifo_ = nullptr;
    std::size_t index_ = 0;
  };

 public:
  using value_type = T;
  using iterator = Iter<RingQueue, T>;
  using const_iterator = Iter<const RingQueue, const T>;

  // The capacity of the first buffer, allocated by the first push.
  static constexpr std::size_t kFirstCapacity = 4;

  RingQueue() = default;
  RingQueue(const RingQueue&) = delete;
  RingQueue& operator=(const RingQueue&) = delete;
  RingQueue(RingQueue&& other) noexcept
      : buf_(std::exchange(other.buf_, nullptr)),
        capacity_(std::exchange(other.capacity_, 0)),
        head_(std::exchange(other.head_, 0)),
        size_(std::exchange(other.size_, 0)) {}
  RingQueue& operator=(RingQueue&& other) noexcept {
    if (this != &other) {
      RingQueue gone(std::move(*this));
      swap(other);
    }
    return *this;
  }
  ~RingQueue() { release(); }

  void swap(RingQueue& other) noexcept {
    std::swap(buf_, other.buf_);
    std::swap(capacity_, other.capacity_);
    std::swap(head_, other.head_);
    std::swap(size_, other.size_);
  }

  bool empty() const { return size_ == 0; }
  std::size_t size() const { return size_; }
  // Items the current buffer holds before it must grow (0: no buffer).
  std::size_t capacity() const { return capacity_; }

  T& front() { return buf_[head_]; }
  const T& front() const { return buf_[head_]; }
  // The item `i` places behind the front.
  T& operator[](std::size_t i) { return buf_[(head_ + i) & (capacity_ - 1)]; }
  const T& operator[](std::size_t i) const { return buf_[(head_ + i) & (capacity_ - 1)]; }

  iterator begin() { return iterator(this, 0); }
  iterator end() { return iterator(this, size_); }
  const_iterator begin() const { return const_iterator(this, 0); }
  const_iterator end() const { return const_iterator(this, size_); }

  template <typename... Args>
  T& emplace_back(Args&&... args) {
    if (size_ == capacity_) return grow_and_emplace(std::forward<Args>(args)...);
    T* slot = buf_ + ((head_ + size_) & (capacity_ - 1));
    std::construct_at(slot, std::forward<Args>(args)...);
    ++size_;
    return *slot;
  }
  void push_back(T&& value) { emplace_back(std::move(value)); }
  void push_back(const T& value) { emplace_back(value); }

  // The front item is destroyed at once (it may hold a resource).
  void pop_front() {
    std::destroy_at(buf_ + head_);
    head_ = (head_ + 1) & (capacity_ - 1);
    if (--size_ == 0) head_ = 0;
  }

  // Destroys every item; the buffer stays for the next ones.
  void clear() {
    for (std::size_t i = 0; i < size_; ++i) std::destroy_at(&(*this)[i]);
    head_ = size_ = 0;
  }

  // Destroys every item and frees the buffer.
  void release() {
    clear();
    if (buf_ != nullptr) std::allocator<T>().deallocate(buf_, capacity_);
    buf_ = nullptr;
    capacity_ = 0;
  }

 private:
  // The new item is made in the new buffer before the old items move, so
  // it may be a copy of one of them.
  template <typename... Args>
  T& grow_and_emplace(Args&&... args) {
    const std::size_t grown = capacity_ == 0 ? kFirstCapacity : capacity_ * 2;
    T* next = std::allocator<T>().allocate(grown);
    T* slot = next + size_;
    try {
      std::construct_at(slot, std::forward<Args>(args)...);
    } catch (...) {
      std::allocator<T>().deallocate(next, grown);
      throw;
    }
    for (std::size_t i = 0; i < size_; ++i) {
      T& old = (*this)[i];
      std::construct_at(next + i, std::move(old));
      std::destroy_at(&old);
    }
    if (buf_ != nullptr) std::allocator<T>().deallocate(buf_, capacity_);
    buf_ = next;
    capacity_ = grown;
    head_ = 0;
    ++size_;
    return *slot;
  }

  T* buf_ = nullptr;
  std::size_t capacity_ = 0;  // 0 or a power of two
  std::size_t head_ = 0;
  std::size_t size_ = 0;
};

}  // namespace qev::platform
