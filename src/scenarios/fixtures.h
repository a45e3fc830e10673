// What every end-to-end scenario is built from: fresh socket names, brokers
// bound with the scenarios' settings, the two forms of server thread, a
// client that has said hello, the line-filter spawn, input, output
// collection and the checks that stop a scenario.
//
// Nothing a scenario waits for is waited for without a deadline: every read
// ends by its client's deadline (the watchdog after it connected) and a
// server thread is joined within the watchdog, so a wrong broker fails a
// scenario with its message instead of hanging it.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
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
#include "scenarios/scenario_runner.h"
#include "wire/envelope.h"
#include "wire/io.h"
#include "wire/json.h"
#include "wire/session_records.h"

namespace qev::scenarios {

using Bytes = std::string;  // decoded output, raw bytes
using Clock = std::chrono::steady_clock;

// How long a client waits for the frames it expects, from when it connects.
inline constexpr std::chrono::milliseconds kWatchdog = std::chrono::seconds(20);

// What the scenarios' brokers and clients are set to. Outside tests the
// brokers are sound and the watchdog is kWatchdog; tests break the brokers
// on purpose (and shorten the watchdog) to show that the scenarios fail.
struct ScenarioSettings {
  broker::BrokerFaults faults;
  std::chrono::milliseconds watchdog = kWatchdog;
};
ScenarioSettings scenario_settings();
void set_scenario_settings(const ScenarioSettings& settings);

// Binds a broker on `name` with the settings' faults: with its journal in
// the home folder, or at `journal`.
std::expected<broker::Broker, broker::BrokerError> bind_broker(std::string_view name);
std::expected<broker::Broker, broker::BrokerError> bind_broker(
    std::string_view name, const std::filesystem::path& journal);

// A connection to a broker that has said hello. Its reads give up at its
// deadline.
class Client {
 public:
  Client(platform::LocalStream stream, Clock::time_point deadline)
      : stream_(std::move(stream)), deadline_(deadline) {}
  const platform::LocalStream& stream() const { return stream_; }
  Clock::time_point deadline() const { return deadline_; }

 private:
  platform::LocalStream stream_;
  Clock::time_point deadline_;
};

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

// The broker's accept loop on a thread that is never joined; it ends when
// this goes (the broker stops: its listener, connections and sessions), so
// a finished scenario leaves no broker listening.
class ServeLoop {
 public:
  explicit ServeLoop(broker::Broker broker);
  ServeLoop(ServeLoop&&) = default;
  ~ServeLoop();

 private:
  broker::Broker broker_;
};
[[nodiscard]] ServeLoop serve_detached(broker::Broker broker);

// Accepts one connection on a thread and waits for its handler to end.
// The thread ends with a failure message when accepting fails ("accept
// brain"); join stops the scenario with "server thread" then, or when the
// handler has not ended within the watchdog.
class ServerThread {
 public:
  explicit ServerThread(broker::Broker broker);
  ServerThread(ServerThread&&) = default;
  ~ServerThread();
  // Joins the thread; stops the scenario when it ended with a failure or
  // is still running after the watchdog.
  void join();

 private:
  struct Outcome;
  std::thread thread_;
  std::shared_ptr<Outcome> outcome_;
};
ServerThread serve_one(broker::Broker broker);

// Up to 200 connection attempts 10 ms apart, then the "brain" hello. The
// client's deadline is the watchdog from now.
Client connect_and_hello(std::string_view name);

void send_envelope(const Client& client, std::string_view kind, wire::Json payload);

template <typename Record>
void send_record(const Client& client, std::string_view kind, const Record& record) {
  send_envelope(client, kind, wire::to_json(record));
}

// Reads one frame, waiting no later than the client's deadline (the error
// then says "no frame within the watchdog"); the error is the caller's to
// judge.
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
