// Holders of secret bytes (pairing codes, SPAKE2 scalars, points and keys,
// subnet seeds) that overwrite their bytes when they go, and when they are
// moved from. Nothing here is ever formatted into text.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include <sodium.h>

namespace qev::pairing {

template <std::size_t N>
class SecretArray {
 public:
  SecretArray() = default;
  explicit SecretArray(std::span<const std::uint8_t, N> bytes) {
    std::copy(bytes.begin(), bytes.end(), bytes_.begin());
  }
  SecretArray(const SecretArray&) = default;
  SecretArray& operator=(const SecretArray&) = default;
  SecretArray(SecretArray&& o) noexcept : bytes_(o.bytes_) { o.wipe(); }
  SecretArray& operator=(SecretArray&& o) noexcept {
    if (this != &o) {
      bytes_ = o.bytes_;
      o.wipe();
    }
    return *this;
  }
  ~SecretArray() { wipe(); }

  std::uint8_t* data() { return bytes_.data(); }
  const std::uint8_t* data() const { return bytes_.data(); }
  static constexpr std::size_t size() { return N; }
  std::span<std::uint8_t, N> span() { return bytes_; }
  std::span<const std::uint8_t, N> span() const { return bytes_; }
  // Constant-time comparison.
  bool operator==(const SecretArray& o) const { return sodium_memcmp(bytes_.data(), o.bytes_.data(), N) == 0; }

  void wipe() { sodium_memzero(bytes_.data(), N); }

 private:
  std::array<std::uint8_t, N> bytes_{};
};

// A pairing code (or any secret text) of any length. Not copyable: there is
// one copy, wiped when it goes.
class SecretText {
 public:
  SecretText() = default;
  explicit SecretText(std::string_view text) : bytes_(text.begin(), text.end()) {}
  SecretText(SecretText&& o) noexcept : bytes_(std::move(o.bytes_)) { o.wipe(); }
  SecretText& operator=(SecretText&& o) noexcept {
    if (this != &o) {
      wipe();
      bytes_ = std::move(o.bytes_);
      o.wipe();
    }
    return *this;
  }
  SecretText(const SecretText&) = delete;
  SecretText& operator=(const SecretText&) = delete;
  ~SecretText() { wipe(); }

  std::span<const std::uint8_t> bytes() const { return bytes_; }

 private:
  void wipe() {
    if (!bytes_.empty()) sodium_memzero(bytes_.data(), bytes_.size());
    bytes_.clear();
  }
  std::vector<std::uint8_t> bytes_;
};

// Secret bytes put together piece by piece (a hash input that holds a key,
// say). Its capacity is fixed when it is made and the bytes never move to
// a larger buffer, which would leave a copy of them behind; an append that
// would pass the capacity is refused. The whole buffer is wiped when it
// goes. Not copyable; moving hands the buffer over whole.
class SecretBytes {
 public:
  explicit SecretBytes(std::size_t capacity) : buf_(capacity) {}
  SecretBytes(SecretBytes&& o) noexcept : buf_(std::move(o.buf_)), size_(o.size_) {
    o.buf_.clear();
    o.size_ = 0;
  }
  SecretBytes& operator=(SecretBytes&& o) noexcept {
    if (this != &o) {
      wipe();
      buf_ = std::move(o.buf_);
      size_ = o.size_;
      o.buf_.clear();
      o.size_ = 0;
    }
    return *this;
  }
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  ~SecretBytes() { wipe(); }

  // False, with nothing appended, when the bytes do not fit.
  [[nodiscard]] bool append(std::span<const std::uint8_t> bytes) {
    if (bytes.size() > buf_.size() - size_) return false;
    std::copy(bytes.begin(), bytes.end(), buf_.begin() + static_cast<std::ptrdiff_t>(size_));
    size_ += bytes.size();
    return true;
  }
  std::span<const std::uint8_t> bytes() const { return {buf_.data(), size_}; }
  std::size_t size() const { return size_; }
  std::size_t capacity() const { return buf_.size(); }

  // Zeroes the whole buffer; the capacity stays.
  void wipe() {
    if (!buf_.empty()) sodium_memzero(buf_.data(), buf_.size());
    size_ = 0;
  }

 private:
  std::vector<std::uint8_t> buf_;
  std::size_t size_ = 0;
};

}  // namespace qev::pairing
