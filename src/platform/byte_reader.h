// A cursor over one received body of bytes in network byte order. Every
// read past the end gives nothing and leaves the cursor where it was; the
// caller turns that into its own error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace qev::platform {

class ByteReader {
 public:
  explicit ByteReader(std::span<const std::uint8_t> body) : body_(body) {}

  // The next n bytes.
  std::optional<std::span<const std::uint8_t>> take(std::size_t n) {
    if (n > remaining()) return std::nullopt;
    auto out = body_.subspan(pos_, n);
    pos_ += n;
    return out;
  }
  std::optional<std::uint8_t> read_u8() { return read_be<std::uint8_t>(); }
  std::optional<std::uint32_t> read_u32() { return read_be<std::uint32_t>(); }
  std::optional<std::uint64_t> read_u64() { return read_be<std::uint64_t>(); }
  // A 4-byte length, then that many bytes (as put_sized writes them).
  std::optional<std::span<const std::uint8_t>> read_sized() {
    const std::size_t start = pos_;
    auto n = read_u32();
    if (!n) return std::nullopt;
    auto out = take(*n);
    if (!out) pos_ = start;
    return out;
  }

  std::size_t remaining() const { return body_.size() - pos_; }
  bool at_end() const { return pos_ == body_.size(); }

 private:
  template <class T>
  std::optional<T> read_be() {
    auto b = take(sizeof(T));
    if (!b) return std::nullopt;
    T v = 0;
    for (auto x : *b) v = static_cast<T>((v << 8) | x);
    return v;
  }

  std::span<const std::uint8_t> body_;
  std::size_t pos_ = 0;
};

}  // namespace qev::platform
