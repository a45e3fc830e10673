// Byte streams that frames travel on, and the error every wire operation
// reports.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/local_socket.h"
#include "wire/hello.h"

namespace qev::wire {

struct IoError {
  enum class Kind {
    kOs,             // the stream or the platform failed; `os_code` holds errno
    kUnexpectedEof,  // the stream ended inside a frame (or before one)
    kInvalidData,    // the bytes are not a valid frame, envelope or hello
    kWriteZero,      // a write accepted nothing
  };
  Kind kind = Kind::kOs;
  int os_code = 0;
  std::string message;
  // Set when a hello was refused; `message` is then its text.
  std::optional<HandshakeError> handshake;

  static IoError invalid_data(std::string message);
  static IoError from(const platform::SocketError& e);
};

class Reader {
 public:
  virtual ~Reader() = default;
  // Reads at most `buf.size()` bytes; 0 means the end of the stream.
  virtual std::expected<size_t, IoError> read(std::span<char> buf) = 0;
};

class Writer {
 public:
  virtual ~Writer() = default;
  // Writes some of `bytes` (0 only when nothing could be written).
  virtual std::expected<size_t, IoError> write(std::string_view bytes) = 0;
  virtual std::expected<void, IoError> flush() { return {}; }
};

// Fills `buf` completely; the end of the stream first is kUnexpectedEof.
std::expected<void, IoError> read_exact(Reader& in, std::span<char> buf);
// Writes all of `bytes`.
std::expected<void, IoError> write_all(Writer& out, std::string_view bytes);

// A connected local socket seen as a Reader and a Writer (not owned).
class SocketStream final : public Reader, public Writer {
 public:
  explicit SocketStream(const platform::LocalStream& stream) : stream_(stream) {}
  std::expected<size_t, IoError> read(std::span<char> buf) override;
  std::expected<size_t, IoError> write(std::string_view bytes) override;

 private:
  const platform::LocalStream& stream_;
};

// Reads ahead from another reader into a buffer of its own, so that a small
// frame (length prefix and body) costs one read of the stream instead of
// two. Once the buffer is empty, a read of at least its size goes straight
// through. The other reader must outlive this one.
class BufferedReader final : public Reader {
 public:
  explicit BufferedReader(Reader& in, size_t capacity = 64 * 1024)
      : in_(in), buf_(capacity == 0 ? 1 : capacity) {}
  std::expected<size_t, IoError> read(std::span<char> buf) override;

 private:
  Reader& in_;
  std::vector<char> buf_;
  size_t begin_ = 0;
  size_t end_ = 0;
};

// Reads from bytes held in memory, at most `step` bytes per read.
class StringReader final : public Reader {
 public:
  explicit StringReader(std::string data, size_t step = SIZE_MAX)
      : data_(std::move(data)), step_(step) {}
  std::expected<size_t, IoError> read(std::span<char> buf) override;
  // Bytes not read yet.
  size_t remaining() const { return data_.size() - pos_; }

 private:
  std::string data_;
  size_t pos_ = 0;
  size_t step_;
};

// Collects what is written; optionally fails once `fail_after` bytes are in.
class StringWriter final : public Writer {
 public:
  StringWriter() = default;
  explicit StringWriter(size_t fail_after) : fail_after_(fail_after) {}
  std::expected<size_t, IoError> write(std::string_view bytes) override;
  std::expected<void, IoError> flush() override;
  const std::string& data() const { return data_; }
  int flushes() const { return flushes_; }

 private:
  std::string data_;
  std::optional<size_t> fail_after_;
  int flushes_ = 0;
};

}  // namespace qev::wire
