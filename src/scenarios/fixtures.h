// What every end-to-end scenario is built from: fresh socket names, the two
// forms of server thread, a client that has said hello, the line-filter
// spawn, input, output collection and the checks that stop a scenario.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "broker/broker.h"
#include "platform/local_socket.h"
#include "platform/scenario_runner.h"
#include "wire/envelope.h"
#include "wire/io.h"
#include "wire/json.h"
#include "wire/session_records.h"

namespace qev::scenarios {

using Bytes = std::string;  // decoded output, raw bytes
using Client = platform::LocalStream;

// Stops the scenario with `message`.
[[noreturn]] void fail(std::string message);

// How errors and compared values print in failure messages.
std::string describe(const std::string& error);
std::string describe(const wire::IoError& error);
std::string describe(const platform::SocketError& error);
std::string show(uint64_t v);
std::string show(bool v);
std::string show(const std::string& v);

template <typename T>
std::string show(const std::optional<T>& v) {
  return v ? fmt::format("Some({})", show(*v)) : std::string("None");
}
template <typename K, typename V>
std::string show(const std::map<K, V>& m) {
  std::string out = "{";
  for (const auto& [k, v] : m) {
    if (out.size() > 1) out += ", ";
    out += show(k) + ": " + show(v);
  }
  return out + "}";
}

// Stops the scenario with "`context`: `error`" when `result` holds an error;
// otherwise gives its value.
template <typename T, typename E>
T expect_ok(std::expected<T, E> result, std::string_view context) {
  if (!result) fail(fmt::format("{}: {}", context, describe(result.error())));
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}


// An equality check: stops with `message` and both values when they differ.
template <typename A, typename B>
void check_eq(const A& left, const B& right, std::string_view message) {
  if (!(left == right)) {
    fail(fmt::format("assertion `left == right` failed: {}\n  left: {}\n right: {}", message,
                     show(left), show(right)));
  }
}

// "qev-daemon-b1-{pid}-{n}.sock", n counting up from 0 in this process.
std::string socket_name();

// Runs the broker's accept loop on a thread that is never joined.
void serve_detached(broker::Broker broker);

// Accepts one connection on a thread and waits for its handler to end.
// The thread ends with a failure message when accepting fails ("accept
// brain"); join_server stops the scenario with "server thread" then.
class ServerThread {
 public:
  explicit ServerThread(broker::Broker broker);
  ServerThread(ServerThread&&) = default;
  ~ServerThread();
  // Joins the thread; stops the scenario when it ended with a failure.
  void join();

 private:
  std::thread thread_;
  std::shared_ptr<std::string> failure_;
};
ServerThread serve_one(broker::Broker broker);

// Up to 200 connection attempts 10 ms apart, then the "brain" hello.
Client connect_and_hello(std::string_view name);

void send_envelope(const Client& client, std::string_view kind, wire::Json payload);

template <typename Record>
void send_record(const Client& client, std::string_view kind, const Record& record) {
  send_envelope(client, kind, wire::to_json(record));
}

// Reads one frame; the error is the caller's to judge.
std::expected<wire::Envelope, wire::IoError> read_one(const Client& client);

// Decodes `envelope`'s payload as `Record`; stops the scenario when it
// cannot.
template <typename Record>
Record decode(const wire::Envelope& envelope) {
  auto record = wire::from_json<Record>(envelope.payload);
  if (!record) fail(fmt::format("decode {} payload: {}", envelope.kind, record.error()));
  return std::move(*record);
}

// The line filter that writes back every non-empty line it reads, in a
// 24 x 80 terminal.
wire::SpawnReq findstr_spawn_req();

// A spawn request running `script` with the system's command interpreter.
wire::SpawnReq shell_spawn_req(std::string script);

// Sends the line-filter spawn and reads until "spawned"; output on the way
// goes to `out`. The new session's id.
uint64_t spawn_and_wait(const Client& client, Bytes& out);

void send_input(const Client& client, uint64_t session_id, std::optional<uint64_t> op_id,
                std::string_view text, bool ack);

// Appends the decoded bytes of an "output" envelope to `out`.
void collect_output(const wire::Envelope& output, Bytes& out);

bool contains_marker(std::string_view haystack, std::string_view needle);
// Non-overlapping occurrences; 0 for an empty needle.
uint64_t count_occurrences(std::string_view haystack, std::string_view needle);

// Output bytes as text for a failure message (invalid UTF-8 replaced).
std::string lossy_text(std::string_view bytes);

// The client side of a stream whose sequence numbers may repeat or skip:
// each chunk is accepted at most once, in rising order.
struct ConsumerView {
  std::vector<uint64_t> accepted_seqs;
  uint64_t next_expected = 0;

  void accept(uint64_t seq, std::string_view chunk, Bytes& out);
  // "[0, 1, 3]"
  std::string accepted_text() const;
};

}  // namespace qev::scenarios
