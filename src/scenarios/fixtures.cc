/*
 * Sets up and drives the brokers that scenarios talk to, and turns an unmet expectation into a
 * thrown ScenarioFailure. A scenario binds a broker, hands it to a server loop or thread, connects
 * a client, then sends records as envelopes and reads frames back one at a time. The settings are
 * shared by the whole process and are read when a broker is bound, a client connects or a server
 * thread is joined, so they must be set before those steps. Standard exceptions on server threads
 * are caught there, and are either printed or kept for join to report.
 */
#include "scenarios/fixtures.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include <fmt/ranges.h>

#include "platform/process.h"
#include "platform/utf8.h"
#include "scenarios/stand_ins.h"
#include "wire/base64.h"
#include "wire/frame_codec.h"
#include "wire/transport.h"

namespace qev::scenarios {
namespace {

std::mutex g_settings_mu;
ScenarioSettings g_settings;  // guarded by g_settings_mu

// Reads from a client's stream, waiting for bytes no later than `deadline`.
class DeadlineReader final : public wire::Reader {
 public:
  DeadlineReader(const platform::LocalStream& stream, Clock::time_point deadline)
      : stream_(stream), deadline_(deadline) {}

  // One frame may take several reads. Each works out its wait from the same fixed deadline, so a
  // slow trickle of bytes cannot extend it. Rounding up keeps a remainder of 0.4 ms as 1 ms rather
  // than 0. Once the deadline has passed the negative remainder is raised to 0, which asks for
  // readiness without waiting.
  std::expected<size_t, wire::IoError> read(std::span<char> buf) override {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline_ - Clock::now());
    auto ready = stream_.wait_readable(std::max(left, std::chrono::milliseconds(0)));
    if (!ready) return std::unexpected(wire::IoError::from(ready.error()));
    if (!*ready) {
      wire::IoError timed_out;
      timed_out.os_code = ETIMEDOUT;
      timed_out.message = "no frame within the watchdog";
      return std::unexpected(std::move(timed_out));
    }
    auto n = stream_.read_some(buf);
    if (!n) return std::unexpected(wire::IoError::from(n.error()));
    return *n;
  }

 private:
  // Held by reference, so the reader must not outlive the client whose stream it reads.
  const platform::LocalStream& stream_;
  Clock::time_point deadline_;
};

}  // namespace

// Returns a copy made under the lock, so callers can use it without holding the mutex.
ScenarioSettings scenario_settings() {
  std::lock_guard lock(g_settings_mu);
  return g_settings;
}

void set_scenario_settings(const ScenarioSettings& settings) {
  std::lock_guard lock(g_settings_mu);
  g_settings = settings;
}

std::expected<broker::Broker, broker::BrokerError> bind_broker(std::string_view name) {
  return bind_broker(name, {});
}

std::expected<broker::Broker, broker::BrokerError> bind_broker(
    std::string_view name, const std::filesystem::path& journal) {
  broker::BindOptions options;
  options.name = std::string(name);
  options.journal = journal;
  options.faults = scenario_settings().faults;
  return broker::bind(std::move(options));
}

// The throw unwinds the scenario: a ServeLoop on the way stops its broker, and a ServerThread not
// yet joined lets its thread go.
void fail(std::string message) { throw scenarios::ScenarioFailure(std::move(message)); }

std::string describe(const std::string& error) { return error; }
std::string describe(const wire::IoError& error) { return error.message; }
std::string describe(const platform::SocketError& error) { return error.message; }

// Arguments should already have one of these exact types. A plain int is ambiguous between
// uint64_t and bool, and a string literal converts to bool first and would print as "true".
std::string show(uint64_t v) { return std::to_string(v); }
std::string show(bool v) { return v ? "true" : "false"; }
std::string show(const std::string& v) { return fmt::format("\"{}\"", v); }

std::string socket_name() {
  static std::atomic<uint32_t> counter{0};
  // Relaxed order is enough: the number only has to be unique within the process, and no other
  // data depends on it.
  uint32_t n = counter.fetch_add(1, std::memory_order_relaxed);
  return fmt::format("qev-daemon-b1-{}-{}.sock", platform::current_process_id(), n);
}

ServeLoop::ServeLoop(broker::Broker broker) : broker_(std::move(broker)) {
  // The detached thread keeps its own copy of the broker because it may outlive this object, while
  // broker_ stays behind for the destructor to stop. An exception leaving the thread would
  // terminate the process, hence the catch.
  std::thread([broker = broker_] {
    try {
      (void)broker.serve();
    } catch (const std::exception& e) {
      fmt::print(stderr, "scenario server thread: {}\n", e.what());
    }
  }).detach();
}

ServeLoop::~ServeLoop() {
  if (broker_) broker_.stop();
}

ServeLoop serve_detached(broker::Broker broker) { return ServeLoop(std::move(broker)); }

// Shared by the ServerThread and its thread, so a thread that was detached can still record its
// result after the ServerThread is gone.
struct ServerThread::Outcome {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::string failure;
};

ServerThread::ServerThread(broker::Broker broker) : outcome_(std::make_shared<Outcome>()) {
  thread_ = std::thread([broker = std::move(broker), outcome = outcome_] {
    std::string failure;
    try {
      auto handler = broker.accept_one();
      if (!handler) {
        failure = "accept brain: " + handler.error();
      } else {
        handler->join();
      }
    } catch (const std::exception& e) {
      failure = fmt::format("handler thread: {}", e.what());
    }
    std::lock_guard lock(outcome->mu);
    outcome->failure = std::move(failure);
    outcome->done = true;
    outcome->cv.notify_all();
  });
}

// Destroying a std::thread that is still joinable would terminate the process.
ServerThread::~ServerThread() {
  // A scenario that stopped early leaves the thread to finish on its own.
  if (thread_.joinable()) thread_.detach();
}

// std::thread::join has no time limit, so the wait is on `done` first. On a timeout the thread
// stays joinable and the destructor detaches it. `failure` can be read without the lock once the
// thread has been joined. Call this at most once, after the client has closed: a second
// thread_.join() would throw.
void ServerThread::join() {
  std::unique_lock lock(outcome_->mu);
  if (!outcome_->cv.wait_for(lock, scenario_settings().watchdog,
                             [&] { return outcome_->done; })) {
    fail("server thread: the connection's handler did not end within the watchdog");
  }
  lock.unlock();
  thread_.join();
  if (!outcome_->failure.empty()) fail("server thread: " + outcome_->failure);
}

ServerThread serve_one(broker::Broker broker) { return ServerThread(std::move(broker)); }

Client connect_and_hello(std::string_view name) {
  std::optional<platform::LocalStream> stream;
  for (int attempt = 0; attempt < 200 && !stream; ++attempt) {
    auto c = wire::connect(name);
    if (c) {
      stream = std::move(*c);
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  if (!stream) fail("connect to broker");
  expect_ok(wire::send_hello(*stream, wire::Role::Brain), "send hello");
  // The watchdog starts only now, so time spent on connection attempts is not taken from the
  // reads.
  return Client(std::move(*stream), Clock::now() + scenario_settings().watchdog);
}

void send_envelope(const Client& client, std::string_view kind, wire::Json payload) {
  expect_ok(wire::write_frame(client.stream(), wire::make_envelope(kind, std::move(payload))),
            "send frame");
}

std::expected<wire::Envelope, wire::IoError> read_one(const Client& client) {
  // A new reader for each frame loses nothing, since it keeps no bytes of its own, and the
  // client's one deadline covers all its reads.
  DeadlineReader in(client.stream(), client.deadline());
  return wire::read_frame(in);
}

wire::SpawnReq findstr_spawn_req() {
  wire::SpawnReq req;
  ProgramCall filter = line_filter_call();
  req.program = std::move(filter.program);
  req.args = std::move(filter.args);
  req.rows = 24;
  req.cols = 80;
  return req;
}

wire::SpawnReq shell_spawn_req(std::string script) {
  wire::SpawnReq req;
  ProgramCall shell = shell_call(std::move(script));
  req.program = std::move(shell.program);
  req.args = std::move(shell.args);
  req.rows = 24;
  req.cols = 80;
  return req;
}

uint64_t spawn_and_wait(const Client& client, Bytes& out) {
  send_record(client, "spawn", findstr_spawn_req());
  for (;;) {
    auto frame = expect_ok(read_one(client), "frame before spawned");
    if (frame.kind == "spawned") return decode<wire::Spawned>(frame).session_id;
    if (frame.kind == "output") collect_output(frame, out);
  }
}

// Does not wait for an acknowledgement, even with `ack` set; that frame is left for the caller's
// next reads.
void send_input(const Client& client, uint64_t session_id, std::optional<uint64_t> op_id,
                std::string_view text, bool ack) {
  wire::InputReq req;
  req.session_id = session_id;
  req.data_b64 = wire::base64_encode(text);
  req.op_id = op_id;
  req.ack = ack;
  send_record(client, "input", req);
}

void collect_output(const wire::Envelope& output, Bytes& out) {
  auto event = decode<wire::OutputEvent>(output);
  // Appending lets a marker split between frames be found: "ALP" followed by "HA" still matches
  // "ALPHA" in `out`.
  out += expect_ok(wire::base64_decode(event.data_b64), "decode output data_b64");
}

bool contains_marker(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

uint64_t count_occurrences(std::string_view haystack, std::string_view needle) {
  if (needle.empty() || needle.size() > haystack.size()) return 0;
  uint64_t count = 0;
  size_t pos = 0;
  while (pos + needle.size() <= haystack.size()) {
    if (haystack.compare(pos, needle.size(), needle) == 0) {
      ++count;
      // Skips the whole match, so "aa" in "aaaa" counts 2 (at 0 and 2), not 3.
      pos += needle.size();
    } else {
      ++pos;
    }
  }
  return count;
}

std::string lossy_text(std::string_view bytes) { return platform::utf8_lossy(bytes); }

void ConsumerView::accept(uint64_t seq, std::string_view chunk, Bytes& out) {
  // Sequence numbers 0, 1, 1, 3 are taken as 0, 1, 3: the second 1 is below next_expected, which
  // is 2 by then. A gap is accepted, and a 2 arriving after the 3 is dropped for good.
  if (seq < next_expected) return;
  accepted_seqs.push_back(seq);
  next_expected = seq + 1;
  out.append(chunk);
}

std::string ConsumerView::accepted_text() const {
  return fmt::format("[{}]", fmt::join(accepted_seqs, ", "));
}

}  // namespace qev::scenarios
