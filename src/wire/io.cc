/*
 * Implements the byte streams over sockets and memory, and the loops that turn partial transfers
 * into complete ones. A single read or write may move fewer bytes than asked, so code that needs
 * an exact count goes through read_exact or write_all. Socket errors become IoError in
 * SocketStream, which gives the layers above one error type.
 */
#include "wire/io.h"

#include <cerrno>
#include <cstring>
#include <algorithm>

namespace qev::wire {

IoError IoError::invalid_data(std::string message) {
  return IoError{Kind::kInvalidData, 0, std::move(message), std::nullopt};
}

IoError IoError::from(const platform::SocketError& e) {
  return IoError{Kind::kOs, e.code, e.message, std::nullopt};
}

std::expected<void, IoError> read_exact(Reader& in, std::span<char> buf) {
  while (!buf.empty()) {
    auto n = in.read(buf);
    if (!n) return std::unexpected(std::move(n.error()));
    // The loop never asks for zero bytes, so zero can only mean the end. Bytes read before it stay
    // in the caller's buffer, but their count is not reported.
    if (*n == 0) {
      return std::unexpected(IoError{IoError::Kind::kUnexpectedEof, 0,
                                     "unexpected end of stream", std::nullopt});
    }
    buf = buf.subspan(*n);
  }
  return {};
}

std::expected<void, IoError> write_all(Writer& out, std::string_view bytes) {
  while (!bytes.empty()) {
    auto n = out.write(bytes);
    if (!n) return std::unexpected(std::move(n.error()));
    // Without this check a writer that accepts nothing would keep the loop running forever.
    if (*n == 0) {
      return std::unexpected(IoError{IoError::Kind::kWriteZero, 0, "failed to write whole buffer",
                                     std::nullopt});
    }
    bytes.remove_prefix(*n);
  }
  return {};
}

std::expected<size_t, IoError> SocketStream::read(std::span<char> buf) {
  auto n = stream_.read_some(buf);
  if (!n) return std::unexpected(IoError::from(n.error()));
  return *n;
}

std::expected<size_t, IoError> SocketStream::write(std::string_view bytes) {
  auto n = stream_.write_some(bytes);
  if (!n) return std::unexpected(IoError::from(n.error()));
  return *n;
}

std::expected<size_t, IoError> BufferedReader::read(std::span<char> buf) {
  // An empty request must not trigger a refill, which could block on the stream.
  if (buf.empty()) return 0;
  if (begin_ == end_) {
    // Going past the buffer saves a copy, and keeps the byte order only because nothing is
    // buffered at this point.
    if (buf.size() >= buf_.size()) return in_.read(buf);
    auto n = in_.read(buf_);
    if (!n) return n;
    // The positions change only after a successful read, so after an error the buffer still counts
    // as empty and the next call asks the stream again.
    begin_ = 0;
    end_ = *n;
    if (*n == 0) return 0;
  }
  // Hands out what is there without topping up: with 10 bytes buffered, requests of 4 get 4, 4 and
  // 2.
  size_t n = std::min(buf.size(), end_ - begin_);
  std::memcpy(buf.data(), buf_.data() + begin_, n);
  begin_ += n;
  return n;
}

std::expected<size_t, IoError> StringReader::read(std::span<char> buf) {
  // With 10 bytes and a step of 3, large requests get 3, 3, 3, 1 and then 0, the end. A step of 0
  // would look like the end at once.
  size_t n = std::min({buf.size(), step_, data_.size() - pos_});
  std::memcpy(buf.data(), data_.data() + pos_, n);
  pos_ += n;
  return n;
}

std::expected<size_t, IoError> StringWriter::write(std::string_view bytes) {
  size_t n = bytes.size();
  if (fail_after_) {
    if (data_.size() >= *fail_after_) {
      return std::unexpected(IoError{IoError::Kind::kOs, EPIPE, "broken pipe", std::nullopt});
    }
    // Accepts the part that still fits: with a limit of 10 and 8 bytes stored, a write of 5 takes
    // 2, and the next write fails.
    n = std::min(n, *fail_after_ - data_.size());
  }
  data_.append(bytes.substr(0, n));
  return n;
}

std::expected<void, IoError> StringWriter::flush() {
  ++flushes_;
  return {};
}

}  // namespace qev::wire
