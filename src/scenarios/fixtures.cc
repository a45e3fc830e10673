#include "scenarios/fixtures.h"

#include <atomic>
#include <fmt/ranges.h>
#include <chrono>

#include "platform/process.h"
#include "platform/utf8.h"
#include "scenarios/stand_ins.h"
#include "wire/base64.h"
#include "wire/frame_codec.h"
#include "wire/transport.h"

namespace qev::scenarios {

void fail(std::string message) { throw platform::ScenarioFailure(std::move(message)); }

std::string describe(const std::string& error) { return error; }
std::string describe(const wire::IoError& error) { return error.message; }
std::string describe(const platform::SocketError& error) { return error.message; }

std::string show(uint64_t v) { return std::to_string(v); }
std::string show(bool v) { return v ? "true" : "false"; }
std::string show(const std::string& v) { return fmt::format("\"{}\"", v); }

std::string socket_name() {
  static std::atomic<uint32_t> counter{0};
  uint32_t n = counter.fetch_add(1, std::memory_order_relaxed);
  return fmt::format("qev-daemon-b1-{}-{}.sock", platform::current_process_id(), n);
}

void serve_detached(broker::Broker broker) {
  std::thread([broker = std::move(broker)] {
    try {
      (void)broker::serve(broker);
    } catch (const std::exception& e) {
      fmt::print(stderr, "scenario server thread: {}\n", e.what());
    }
  }).detach();
}

ServerThread::ServerThread(broker::Broker broker) : failure_(std::make_shared<std::string>()) {
  thread_ = std::thread([broker = std::move(broker), failure = failure_] {
    try {
      auto handler = broker::accept_one(broker);
      if (!handler) {
        *failure = "accept brain: " + handler.error();
        return;
      }
      handler->join();
    } catch (const std::exception& e) {
      *failure = fmt::format("handler thread: {}", e.what());
    }
  });
}

ServerThread::~ServerThread() {
  // A scenario that stopped early leaves the thread to finish on its own.
  if (thread_.joinable()) thread_.detach();
}

void ServerThread::join() {
  thread_.join();
  if (!failure_->empty()) fail("server thread: " + *failure_);
}

ServerThread serve_one(broker::Broker broker) { return ServerThread(std::move(broker)); }

Client connect_and_hello(std::string_view name) {
  std::optional<Client> client;
  for (int attempt = 0; attempt < 200 && !client; ++attempt) {
    auto c = wire::connect(name);
    if (c) {
      client = std::move(*c);
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  if (!client) fail("connect to broker");
  expect_ok(wire::send_hello(*client, wire::Role::Brain), "send hello");
  return std::move(*client);
}

void send_envelope(const Client& client, std::string_view kind, wire::Json payload) {
  expect_ok(wire::write_frame(client, wire::make_envelope(kind, std::move(payload))),
            "send frame");
}

std::expected<wire::Envelope, wire::IoError> read_one(const Client& client) {
  return wire::read_frame(client);
}

wire::SpawnReq findstr_spawn_req() {
  wire::SpawnReq req;
  req.program = std::string(kLineFilterProgram);
  req.args.assign(kLineFilterArgs.begin(), kLineFilterArgs.end());
  req.rows = 24;
  req.cols = 80;
  return req;
}

wire::SpawnReq shell_spawn_req(std::string script) {
  wire::SpawnReq req;
  req.program = std::string(kShellProgram);
  req.args = {std::string(kShellRunFlag), std::move(script)};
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
      pos += needle.size();
    } else {
      ++pos;
    }
  }
  return count;
}

std::string lossy_text(std::string_view bytes) { return platform::utf8_lossy(bytes); }

void ConsumerView::accept(uint64_t seq, std::string_view chunk, Bytes& out) {
  if (seq < next_expected) return;
  accepted_seqs.push_back(seq);
  next_expected = seq + 1;
  out.append(chunk);
}

std::string ConsumerView::accepted_text() const {
  return fmt::format("[{}]", fmt::join(accepted_seqs, ", "));
}

}  // namespace qev::scenarios
