// The protocol on a named local socket: the broker listens on a name,
// clients connect to it, and the first frame of every connection is the
// client's hello, which the accepting side reads and checks and never
// answers. Each call blocks on its caller's thread and keeps no state.
#pragma once

#include <expected>
#include <string_view>

#include "platform/local_socket.h"
#include "wire/hello.h"
#include "wire/io.h"

namespace qev::wire {

// Listens on `name`; only peers of our own user id are ever accepted.
std::expected<platform::LocalListener, IoError> listen(std::string_view name);

// One attempt to connect to `name`; retrying is the caller's decision.
std::expected<platform::LocalStream, IoError> connect(std::string_view name);

// Reads the first frame of an accepted connection and checks it: it must be
// of kind "hello" ("expected hello frame, got kind {}"), hold a Hello, and
// pass check_hello against `expected` (the error then carries the
// HandshakeError and its text). Writes nothing, whatever the outcome.
std::expected<Hello, IoError> accept_hello(Reader& in, Role expected);
std::expected<Hello, IoError> accept_hello(const platform::LocalStream& in, Role expected);

// Writes the hello frame of a connecting client; waits for no answer.
std::expected<void, IoError> send_hello(Writer& out, Role role);
std::expected<void, IoError> send_hello(const platform::LocalStream& out, Role role);

}  // namespace qev::wire
