/*
 * Puts the platform's local sockets and the frame codec behind one error type, turning socket
 * errors, a wrong first frame and a refused hello into IoError. The LocalStream overloads wrap the
 * socket in a SocketStream and call the Reader and Writer versions, so the handshake logic exists
 * once.
 */
#include "wire/transport.h"

#include "wire/frame_codec.h"

namespace qev::wire {

std::expected<platform::LocalListener, IoError> listen(std::string_view name) {
  auto l = platform::LocalListener::bind(name);
  if (!l) return std::unexpected(IoError::from(l.error()));
  return std::move(*l);
}

std::expected<platform::LocalStream, IoError> connect(std::string_view name) {
  auto s = platform::local_connect(name);
  if (!s) return std::unexpected(IoError::from(s.error()));
  return std::move(*s);
}

std::expected<Hello, IoError> accept_hello(Reader& in, Role expected) {
  auto envelope = read_frame(in);
  if (!envelope) return std::unexpected(std::move(envelope.error()));
  if (envelope->kind != "hello") {
    return std::unexpected(IoError::invalid_data("expected hello frame, got kind " + envelope->kind));
  }
  // The kind is tested first, so a frame of another kind is reported by that kind and not as a
  // payload that failed to decode.
  auto hello = from_json<Hello>(std::move(envelope->payload));
  if (!hello) return std::unexpected(IoError::invalid_data(std::move(hello.error())));
  if (auto ok = check_hello(*hello, expected); !ok) {
    IoError e = IoError::invalid_data(ok.error().text());
    // Set here alone, so a caller can tell a refused hello from a malformed one.
    e.handshake = ok.error();
    return std::unexpected(std::move(e));
  }
  return *hello;
}

std::expected<Hello, IoError> accept_hello(const platform::LocalStream& in, Role expected) {
  SocketStream s(in);
  return accept_hello(s, expected);
}

std::expected<void, IoError> send_hello(Writer& out, Role role) {
  return write_frame(out, make_envelope("hello", to_json(make_hello(role))));
}

std::expected<void, IoError> send_hello(const platform::LocalStream& out, Role role) {
  SocketStream s(out);
  return send_hello(s, role);
}

}  // namespace qev::wire
