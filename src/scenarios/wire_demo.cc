// Binds a local socket, connects to it, sends the hello and a few requests,
// and prints what the accepting side reads.
#include <unistd.h>

#include <cstdio>
#include <string>

#include <fmt/format.h>

#include "wire/base64.h"
#include "wire/events.h"
#include "wire/frame_codec.h"
#include "wire/session_records.h"
#include "wire/transport.h"

namespace {

namespace wire = qev::wire;

// Reports the failed step on standard error and gives the exit status for main to return.
int fail(std::string_view step, const wire::IoError& e) {
  fmt::print(stderr, "{}: {}\n", step, e.message);
  return 1;
}

}  // namespace

int main() {
  // The process id keeps demos running at the same time from using one name.
  std::string name = fmt::format("qev-wire-demo-{}.sock", ::getpid());
  auto listener = wire::listen(name);
  if (!listener) return fail("listen", listener.error());
  // Connecting before accepting works on a single thread because the connection waits in the
  // listener's queue.
  auto client = wire::connect(name);
  if (!client) return fail("connect", client.error());
  auto server = listener->accept();
  if (!server) return fail("accept", wire::IoError::from(server.error()));

  // Sent before any request, since the accepting side reads the hello first.
  if (auto st = wire::send_hello(*client, wire::Role::Brain); !st) return fail("send_hello", st.error());
  wire::SpawnReq spawn;
  spawn.program = "/bin/sh";
  spawn.args = {"-c", "echo hi"};
  spawn.rows = 24;
  spawn.cols = 80;
  const wire::Envelope requests[] = {
      wire::make_envelope("spawn", wire::to_json(spawn)),
      wire::make_envelope("input", wire::to_json(wire::InputReq{1, wire::base64_encode("ls\r"), 7, true})),
      wire::output_envelope(1, 0, "hello from the wire\r\n"),
  };
  // Nothing is read until all of these are written, so together they must fit in the socket's
  // buffer.
  for (const auto& e : requests) {
    if (auto st = wire::write_frame(*client, e); !st) return fail("write_frame", st.error());
  }

  auto hello = wire::accept_hello(*server, wire::Role::Brain);
  if (!hello) return fail("accept_hello", hello.error());
  // The doubled backslash prints the characters \0, the customary notation for an abstract socket
  // name, not a null byte.
  fmt::print("listening on \\0qev/{}\n", name);
  fmt::print("hello: protocol_version {}, role {}\n", hello->protocol_version,
             wire::display_name(hello->role));
  // Reads as many frames as were sent; the client is still open, so a further read would find no
  // end of stream.
  for (size_t i = 0; i < std::size(requests); ++i) {
    auto e = wire::read_frame(*server);
    if (!e) return fail("read_frame", e.error());
    fmt::print("{}: {}\n", e->kind, e->payload.dump());
  }
  return 0;
}
