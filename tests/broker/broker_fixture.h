// A broker bound on a fresh socket name with its home folder and journal in
// a temporary folder, and clients that speak the protocol to it. Waits have
// generous deadlines; nothing sleeps a fixed time.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <map>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "broker/broker.h"
#include "broker/testing.h"
#include "common/eventually.h"
#include "common/temp_dir.h"
#include "platform/channel.h"
#include "platform/env.h"
#include "platform/local_socket.h"
#include "platform/path_text.h"
#include "platform/process.h"
#include "wire/base64.h"
#include "wire/envelope.h"
#include "wire/frame_codec.h"
#include "wire/hello.h"
#include "wire/transport.h"

namespace qev::broker::testing {

using namespace std::chrono_literals;
using wire::Json;

inline constexpr auto kDeadline = 60s;

// Points QEV_HOME at `folder`.
inline void set_home(const std::filesystem::path& folder) {
  ASSERT_TRUE(platform::set_env_var("QEV_HOME", platform::path_to_utf8_lossy(folder)));
}

inline std::string unique_socket_name() {
  static std::atomic<int> counter{0};
  return "qev-broker-test-" + std::to_string(platform::current_process_id()) + "-" + std::to_string(counter++);
}

using qev::testing::eventually;
using qev::testing::TempDir;

class Client {
 public:
  // Connects and sends the hello; frames are read on a thread of the
  // client's own unless `reading` is false (then call start_reading).
  explicit Client(const std::string& name, bool hello = true, bool reading = true) {
    auto s = wire::connect(name);
    EXPECT_TRUE(s) << (s ? "" : s.error().message);
    if (!s) return;
    stream_ = std::move(*s);
    if (hello) {
      EXPECT_TRUE(wire::send_hello(stream_, wire::Role::Brain));
    }
    if (reading) start_reading();
  }
  ~Client() { close(); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  void start_reading() {
    auto [tx, rx] = platform::unbounded_channel<wire::Envelope>();
    rx_ = std::move(rx);
    reader_ = std::thread([this, tx = std::move(tx)]() mutable {
      for (;;) {
        auto frame = wire::read_frame(stream_);
        if (!frame) return;
        if (!tx.offer(std::move(*frame))) return;
      }
    });
  }

  // Ends the connection; the broker sees it end. (A shutdown alone does
  // not show the other end a client's leaving on Windows: closing does.)
  void close() {
    if (stream_.valid()) stream_.shutdown();
    if (reader_.joinable()) reader_.join();
    stream_ = platform::LocalStream();
  }

  void send(std::string_view kind, Json payload = nullptr) {
    auto sent = wire::write_frame(stream_, wire::make_envelope(kind, std::move(payload)));
    EXPECT_TRUE(sent) << kind;
  }
  void send_raw(std::string_view bytes) { EXPECT_TRUE(stream_.write_all(bytes)); }

  // The next frame, or nothing when the connection ended or the deadline
  // passed.
  std::optional<wire::Envelope> next(std::chrono::milliseconds deadline = kDeadline) {
    return pop(std::chrono::steady_clock::now() + deadline);
  }
  // Takes every frame that has arrived, without waiting.
  void drain() {
    while (pop(std::chrono::steady_clock::now())) {
    }
  }
  // Skips frames until one of `kind` (output frames are remembered).
  std::optional<wire::Envelope> next_of(std::string_view kind,
                                        std::chrono::milliseconds deadline = kDeadline) {
    auto until = std::chrono::steady_clock::now() + deadline;
    for (;;) {
      auto got = pop(until);
      if (!got) return std::nullopt;
      if (got->kind == kind) return got;
    }
  }
  // Reads until the output of `session_id` holds `text`.
  bool wait_output(uint64_t session_id, std::string_view text,
                   std::chrono::milliseconds deadline = kDeadline) {
    return read_output_until([&] { return output_[session_id].find(text) != std::string::npos; }, deadline);
  }
  // Reads until the output of `session_id` holds `text` `n` times.
  bool wait_occurrences(uint64_t session_id, std::string_view text, size_t n,
                        std::chrono::milliseconds deadline = kDeadline) {
    auto occurrences = [&] {
      const std::string& out = output_[session_id];
      size_t k = 0;
      for (size_t at = out.find(text); at != std::string::npos; at = out.find(text, at + 1)) ++k;
      return k;
    };
    return read_output_until([&] { return occurrences() >= n; }, deadline);
  }
  // Reads until the output of `session_id` holds `n` bytes `c`.
  bool wait_count(uint64_t session_id, char c, size_t n,
                  std::chrono::milliseconds deadline = kDeadline) {
    const std::string& out = output_[session_id];
    return read_output_until(
        [&] { return static_cast<size_t>(std::count(out.begin(), out.end(), c)) >= n; }, deadline);
  }
  // Reads until `n` output chunks of `session_id` have come in all.
  bool wait_chunks(uint64_t session_id, size_t n,
                   std::chrono::milliseconds deadline = kDeadline) {
    return read_output_until([&] { return seqs_[session_id].size() >= n; }, deadline);
  }
  // True when the connection ends (end of stream) within the deadline,
  // with no frame before it.
  bool ends_silently(std::chrono::milliseconds deadline = kDeadline) {
    if (!held_.empty()) return false;
    auto got = rx_.recv_for(deadline);
    return !got && got.error() == platform::RecvError::kDisconnected;
  }

  std::string& output(uint64_t session_id) { return output_[session_id]; }
  const std::vector<uint64_t>& seqs(uint64_t session_id) { return seqs_[session_id]; }

  void note_output(const wire::Envelope& e) {
    uint64_t sid = e.payload["session_id"].get<uint64_t>();
    seqs_[sid].push_back(e.payload["seq"].get<uint64_t>());
    output_[sid] += *wire::base64_decode(e.payload["data_b64"].get<std::string>());
  }

  // Requests and replies.
  std::optional<wire::Envelope> request(std::string_view kind, Json payload,
                                        std::string_view reply_kind) {
    send(kind, std::move(payload));
    return next_of(reply_kind);
  }
  // Spawns and returns the session id (0 on failure).
  uint64_t spawn(std::vector<std::string> argv, Json extra = Json::object()) {
    Json p = extra;
    p["program"] = argv.front();
    p["args"] = std::vector<std::string>(argv.begin() + 1, argv.end());
    if (!p.contains("rows")) p["rows"] = 24;
    if (!p.contains("cols")) p["cols"] = 80;
    send("spawn", p);
    // "exit" can come before "spawned": it is kept for later reads.
    auto reply = wait_until([](const wire::Envelope& e) { return e.kind == "spawned" || e.kind == "error"; });
    if (!reply) return 0;
    if (reply->kind == "error") {
      last_error_ = reply->payload["message"].get<std::string>();
      return 0;
    }
    return reply->payload["session_id"].get<uint64_t>();
  }
  void input(uint64_t sid, std::string_view bytes, std::optional<uint64_t> op_id = std::nullopt,
             bool ack = true) {
    Json p = {{"session_id", sid}, {"data_b64", wire::base64_encode(bytes)}};
    if (op_id) p["op_id"] = *op_id;
    p["ack"] = ack;
    send("input", p);
  }
  std::optional<wire::Envelope> subscribe(uint64_t sid, std::string_view intent,
                                          std::optional<std::string> by = std::nullopt,
                                          uint64_t from_seq = 0) {
    Json p = {{"session_id", sid}, {"from_seq", from_seq}, {"intent", intent}};
    if (by) p["by"] = *by;
    send("subscribe", p);
    // "size" can come before "subscribed": it is kept for later reads.
    return wait_until([](const wire::Envelope& e) { return e.kind == "subscribed" || e.kind == "error"; });
  }

  const std::string& last_error() const { return last_error_; }

 private:
  // Reads frames until `take` accepts one, which is given back, or the
  // deadline passes. Output frames are remembered as they arrive (pop); the
  // other frames read meanwhile are kept, in order, for later reads.
  template <typename Take>
  std::optional<wire::Envelope> wait_until(Take take, std::chrono::milliseconds deadline = kDeadline) {
    auto until = std::chrono::steady_clock::now() + deadline;
    std::vector<wire::Envelope> other;
    std::optional<wire::Envelope> taken;
    for (;;) {
      auto got = pop(until);
      if (!got) break;
      if (take(*got)) {
        taken = std::move(got);
        break;
      }
      if (got->kind != "output") other.push_back(std::move(*got));
    }
    for (auto it = other.rbegin(); it != other.rend(); ++it) held_.push_front(std::move(*it));
    return taken;
  }
  // Reads until `done` holds (it changes with output only) or the deadline
  // passes.
  template <typename Done>
  bool read_output_until(Done done, std::chrono::milliseconds deadline) {
    return done() || wait_until([&](const wire::Envelope&) { return done(); }, deadline).has_value();
  }

  std::optional<wire::Envelope> pop(std::chrono::steady_clock::time_point until) {
    if (!held_.empty()) {
      wire::Envelope e = std::move(held_.front());
      held_.pop_front();
      return e;
    }
    auto got = rx_.recv_until(until);
    if (!got) return std::nullopt;
    if (got->kind == "output") note_output(*got);
    return std::move(*got);
  }

  platform::LocalStream stream_;
  std::thread reader_;
  platform::Receiver<wire::Envelope> rx_;
  std::map<uint64_t, std::string> output_;
  std::map<uint64_t, std::vector<uint64_t>> seqs_;
  std::string last_error_;
  std::deque<wire::Envelope> held_;
};

class BrokerTest : public ::testing::Test {
 protected:
  void SetUp() override { bind(BindOptions{}); }

  void bind(BindOptions options) {
    set_home(dir_.path() / "home");
    name_ = unique_socket_name();
    options.name = name_;
    options.journal = dir_.path() / "effects.log";
    auto bound = broker::bind(std::move(options));
    ASSERT_TRUE(bound) << bound.error();
    broker_ = *bound;
    server_ = std::thread([b = broker_] { (void)b.serve(); });
  }

  void TearDown() override {
    if (!broker_) return;
    // End every program and wait for the sessions to leave the map.
    kill_sessions(broker_);
    EXPECT_TRUE(eventually([&] { return broker_.session_count() == 0; }));
    // Nothing the broker started outlives its stop.
    StopReport left = broker_.stop();
    EXPECT_EQ(left.sessions_left, 0u);
    EXPECT_EQ(left.threads_left, 0u);
    if (server_.joinable()) server_.join();
    broker_ = Broker();
  }

  std::shared_ptr<HostedSession> session(uint64_t sid) { return testing::session(broker_, sid); }
  // Offers big chunks of input until the session's queue refuses one (the
  // program must not be reading). True once the queue reports it is full.
  bool fill_input_queue(Client& c, uint64_t sid) {
    auto input = session(sid)->input;
    const std::string block(65536, 'z');
    return eventually([&] {
      c.input(sid, block);
      c.send("sessions");  // a round trip: the input has been offered
      c.next_of("sessions-reply");
      return input->backpressure();
    });
  }
  // Hands `bytes` to the session's output path as one chunk, as its output
  // reader would: the test decides how many chunks there are and how big,
  // whatever the machine's speed. (Use a program that prints nothing by
  // itself, such as cat_program.)
  void feed(uint64_t sid, std::string_view bytes) {
    auto s = session(sid);
    ASSERT_TRUE(s);
    drain(s->output_log, bytes);
  }
  template <class F>
  auto with_log(uint64_t sid, F&& f) {
    auto s = session(sid);
    std::lock_guard lock(s->output_log->mu);
    return f(s->output_log->log);
  }
  uint64_t next_seq(uint64_t sid) {
    return with_log(sid, [](OutputLog& l) { return l.next_seq(); });
  }

  TempDir dir_;
  std::string name_;
  Broker broker_;
  std::thread server_;
};

}  // namespace qev::broker::testing
