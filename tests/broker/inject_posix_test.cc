// Translation injection with real translation binaries (small shell
// scripts): typing what the binary answers, holding operator input back
// while it works, the commit deadline and the fault path, and input that
// must wait for room in a full queue.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "broker/broker_fixture.h"
#include "broker/inject.h"
#include "broker/stderr_capture.h"
#include "platform/log.h"

namespace qev::broker::testing {
namespace {

namespace fs = std::filesystem;

// What a scripted binary does with its n-th "event" (n counts from 1).
// Every line it reads is appended to <dir>/lines.
constexpr std::string_view kAnswerHi = R"(printf '{"text":"hi"}\n{"commit":true}\n')";
constexpr std::string_view kAnswerHiFalseCommit = R"(printf '{"text":"hi"}\n{"commit":false}\n')";
// Types "e<n>", skips a key it does not know, presses enter and commits.
constexpr std::string_view kAnswerCounted =
    R"(printf '{"text":"e%d"}\n{"key":"no-such-key"}\n{"key":"enter"}\n{"commit":false}\n' "$n")";
constexpr std::string_view kNeverCommit = R"(printf '{"text":"zz"}\n')";
// Waits for <dir>/go<n> (giving up when the folder goes away).
constexpr std::string_view kWaitForGo =
    R"(touch "$D/event$n"; until [ -e "$D/go$n" ]; do [ -d "$D" ] || exit 0; sleep 0.01; done; )";

class InjectTest : public BrokerTest {
 protected:
  void SetUp() override {
    ::setenv("COMPUTERNAME", "test-box", 1);
    ::unsetenv("QEV_INJECT_COMMIT_DEADLINE_MS");
    capture_.emplace(dir_.path() / "stderr.txt");
    BindOptions options;
    options.limits.input_room_wait = room_wait();
    bind(options);
  }
  void TearDown() override {
    BrokerTest::TearDown();
    // Every binary is shut down (and reaped) with its session or at its
    // fault; waiting for that leaves nothing behind to write into the
    // folder while it is removed.
    std::ifstream pids(dir_.path() / "pids");
    for (pid_t pid; pids >> pid;) {
      EXPECT_TRUE(eventually([&] { return ::kill(pid, 0) != 0; })) << pid;
    }
    capture_.reset();
    ::unsetenv("QEV_INJECT_COMMIT_DEADLINE_MS");
    ::unsetenv("QEV_INPUT_QUEUE_DEPTH");
  }
  virtual std::chrono::milliseconds room_wait() const { return kDeadline; }

  fs::path script(std::string_view name, std::string_view body) {
    fs::path path = dir_.path() / name;
    std::ofstream(path) << "#!/bin/sh\necho $$ >> '" << (dir_.path() / "pids").string() << "'\n"
                        << body;
    ::chmod(path.c_str(), 0755);
    return path;
  }
  // A binary that logs every line it reads and runs `on_event` per event.
  fs::path translator(std::string_view on_event) {
    return script("translator.sh", fmt::format(R"(D='{}'
n=0
while IFS= read -r line; do
  printf '%s\n' "$line" >> "$D/lines"
  case "$line" in
    *'"type":"event"'*)
      n=$((n+1))
      {}
      ;;
  esac
done
touch "$D/exited"
)",
                                                dir_.path().string(), on_event));
  }

  std::string lines() const {
    std::stringstream text;
    text << std::ifstream(dir_.path() / "lines").rdbuf();
    return text.str();
  }
  bool exists(std::string_view name) const { return fs::exists(dir_.path() / name); }
  void touch(std::string_view name) { std::ofstream(dir_.path() / name) << "x"; }
  // Starts the captured standard error afresh.
  void fresh_capture() {
    (void)platform::flush_trace(kDeadline);  // nothing of before lands in the new one
    capture_.reset();
    fs::remove(dir_.path() / "stderr.txt");
    capture_.emplace(dir_.path() / "stderr.txt");
  }
  bool stderr_has(std::string_view text) const {
    return eventually([&] { return capture_->has(text); });
  }
  // Whether the text is there once every trace line so far is written.
  bool stderr_has_now(std::string_view text) const {
    EXPECT_TRUE(platform::flush_trace(kDeadline));
    return capture_->has(text);
  }

  // Sends endpoint input and returns `delivered`.
  std::optional<bool> endpoint_input(Client& c, std::string_view endpoint,
                                     std::string_view bytes) {
    auto reply = c.request("endpoint-input",
                           {{"endpoint", endpoint}, {"data_b64", wire::base64_encode(bytes)}},
                           "endpoint-injected");
    if (!reply) return std::nullopt;
    EXPECT_EQ(reply->payload["endpoint"], endpoint);
    return reply->payload["delivered"].get<bool>();
  }
  // Operator input with an op_id; true once it is acknowledged as applied.
  bool operator_input(Client& c, uint64_t sid, std::string_view bytes, uint64_t op_id) {
    c.input(sid, bytes, op_id);
    auto applied = c.next_of("applied");
    return applied && applied->payload["applied_now"] == true;
  }

  std::optional<StderrCapture> capture_;
};

TEST_F(InjectTest, CommitTypesTheAnswerThenTheHeldBackInput) {
  for (std::string_view answer : {kAnswerHi, kAnswerHiFalseCommit}) {
    SCOPED_TRACE(answer);
    fs::remove(dir_.path() / "lines");
    fs::remove(dir_.path() / "event1");
    fs::remove(dir_.path() / "go1");
    auto bin = translator(std::string(kWaitForGo) + std::string(answer));
    Client c(name_);
    uint64_t sid = c.spawn({"/bin/cat"}, {{"endpoint", "ep-1"}, {"translation_binary", bin.string()}});
    ASSERT_NE(sid, 0u);
    ASSERT_TRUE(eventually([&] { return lines().find("init") != std::string::npos; }));
    EXPECT_EQ(lines(), "{\"type\":\"init\",\"endpoint_id\":\"ep-1\",\"node\":\"test-box\"}\n");

    EXPECT_EQ(endpoint_input(c, "ep-1", "go\r"), true);
    ASSERT_TRUE(eventually([&] { return exists("event1"); }));
    // The floor is open: operator input is held back, yet applied.
    EXPECT_TRUE(operator_input(c, sid, "X", 1));
    EXPECT_TRUE(stderr_has(
        "WEDGE_TRACE: dispatch_input: 1 bytes → buffered_in_floor=true (false = passes straight "
        "to write_input)\n"));
    touch("go1");
    ASSERT_TRUE(c.wait_output(sid, "hiX")) << c.output(sid);
    EXPECT_TRUE(stderr_has("ENDPOINT_INJECT:ep-1 (3 bytes → translation binary)\n"));
    EXPECT_TRUE(stderr_has("WEDGE_TRACE: inject_worker: FLOOR OPEN (operator input now buffers; "
                           "deadline armed)\n"));
    EXPECT_TRUE(stderr_has("WEDGE_TRACE: inject_worker: COMMIT received → flush+release\n"));
    EXPECT_TRUE(stderr_has(
        "WEDGE_TRACE: flush_inject_floor: enqueued 1 buffered controller bytes to InputWriter "
        "(0 = nothing was buffered/flushed)\n"));
    // The binary heard of the event and of the operator's input.
    EXPECT_TRUE(eventually([&] {
      return lines().find("{\"type\":\"event\",\"envelope\":\"go\\r\"}\n{\"type\":\"input\"}\n") !=
             std::string::npos;
    })) << lines();
    EXPECT_FALSE(stderr_has_now("TRANSLATION_FAULT"));
    c.send("kill", {{"session_id", sid}});
    ASSERT_TRUE(c.next_of("exit"));
    // The binary is shut down with its session.
    EXPECT_TRUE(eventually([&] { return exists("exited"); }));
    fs::remove(dir_.path() / "exited");
  }
}

TEST_F(InjectTest, JobsAreInjectedOneAfterAnother) {
  auto bin = translator(kAnswerCounted);
  Client c(name_);
  uint64_t sid = c.spawn({"/bin/cat"}, {{"endpoint", "ep-2"}, {"translation_binary", bin.string()}});
  ASSERT_NE(sid, 0u);
  EXPECT_EQ(endpoint_input(c, "ep-2", "first"), true);
  EXPECT_EQ(endpoint_input(c, "ep-2", "second"), true);
  ASSERT_TRUE(c.wait_output(sid, "e2\r\n")) << c.output(sid);
  const std::string& out = c.output(sid);
  EXPECT_LT(out.find("e1\r\n"), out.find("e2\r\n"));
  EXPECT_NE(lines().find("{\"type\":\"event\",\"envelope\":\"first\"}\n"), std::string::npos);
  EXPECT_NE(lines().find("{\"type\":\"event\",\"envelope\":\"second\"}\n"), std::string::npos);
  EXPECT_FALSE(stderr_has_now("TRANSLATION_FAULT"));
}

// Without a commit in time the binary is shut down and endpoint input goes
// raw from then on; with a deadline of 0 that happens at once, after the
// event has been sent. Keys the binary typed before the deadline stay typed:
// that deadline leaves the binary (which answers at once) ample time even on
// a loaded machine, where 300 ms was seen to run out before it answered.
TEST_F(InjectTest, MissingCommitFaultsToRawInput) {
  struct Case {
    std::string deadline;
    std::string_view on_event;
    std::string typed_before_fault;
  };
  for (const Case& tc : {Case{"2000", kNeverCommit, "zz"}, Case{"0", kAnswerHi, ""}}) {
    SCOPED_TRACE(tc.deadline);
    ::setenv("QEV_INJECT_COMMIT_DEADLINE_MS", tc.deadline.c_str(), 1);
    fs::remove(dir_.path() / "exited");
    fs::remove(dir_.path() / "lines");
    fresh_capture();
    auto bin = translator(tc.on_event);
    Client c(name_);
    uint64_t sid = c.spawn({"/bin/cat"}, {{"endpoint", "ep-f"}, {"translation_binary", bin.string()}});
    ASSERT_NE(sid, 0u);
    EXPECT_EQ(endpoint_input(c, "ep-f", "x"), true);
    EXPECT_TRUE(stderr_has("TRANSLATION_FAULT: no {commit} within INJECT_COMMIT_DEADLINE — "
                           "terminating binary, reverting to raw inject\n"));
    EXPECT_TRUE(eventually([&] { return exists("exited"); }));
    EXPECT_NE(lines().find("\"type\":\"event\""), std::string::npos);
    if (!tc.typed_before_fault.empty()) {
      EXPECT_TRUE(c.wait_output(sid, tc.typed_before_fault));  // keys typed stay typed
    }
    EXPECT_EQ(endpoint_input(c, "ep-f", "raw1\r"), true);
    // Echoed by the terminal, then by cat (behind what was typed before).
    EXPECT_TRUE(c.wait_occurrences(sid, "raw1\r\n", 2));
    EXPECT_TRUE(
        stderr_has("ENDPOINT_INJECT:ep-f (5 bytes, idle-direct — activity not yet gated)\n"));
    c.send("kill", {{"session_id", sid}});
    ASSERT_TRUE(c.next_of("exit"));
  }
}

// A binary that dies mid-injection: the held-back operator input and the
// endpoint jobs queued behind the injection are typed raw, in that order.
// It reads the "input" notice of the operator's key before it dies, so that
// the notice is never written after its end (which would fault the binary
// for a failed write first, on a machine slow enough to delay the notice).
TEST_F(InjectTest, QueuedJobsAndHeldInputOutliveADyingBinary) {
  ::setenv("QEV_INJECT_COMMIT_DEADLINE_MS", "600000", 1);
  auto bin = translator(std::string(kWaitForGo) + "read -r line; exit 0");
  Client c(name_);
  uint64_t sid = c.spawn({"/bin/cat"}, {{"endpoint", "ep-d"}, {"translation_binary", bin.string()}});
  ASSERT_NE(sid, 0u);
  EXPECT_EQ(endpoint_input(c, "ep-d", "j1"), true);
  ASSERT_TRUE(eventually([&] { return exists("event1"); }));
  EXPECT_TRUE(operator_input(c, sid, "Y", 1));
  EXPECT_EQ(endpoint_input(c, "ep-d", "j2"), true);
  EXPECT_EQ(endpoint_input(c, "ep-d", "j3"), true);
  EXPECT_FALSE(stderr_has_now("ENDPOINT_INJECT:ep-d (2 bytes, idle-direct"));
  touch("go1");
  ASSERT_TRUE(c.wait_output(sid, "Yj2j3")) << c.output(sid);
  EXPECT_TRUE(stderr_has(
      "WEDGE_TRACE: inject_worker: cmd_rx ended (Disconnected) → no commit → flush+fault\n"));
  EXPECT_TRUE(stderr_has("TRANSLATION_FAULT: no {commit} within INJECT_COMMIT_DEADLINE — "
                         "terminating binary, reverting to raw inject\n"));
  // From now on endpoint input is raw.
  EXPECT_EQ(endpoint_input(c, "ep-d", "j4"), true);
  EXPECT_TRUE(c.wait_output(sid, "Yj2j3j4"));
  EXPECT_FALSE(stderr_has_now("INPUT_DROPPED"));
}

// Binaries that cannot do their job: the session runs on raw input.
TEST_F(InjectTest, BrokenBinariesDegradeToRawInput) {
  const fs::path missing = dir_.path() / "missing-binary";
  {
    SCOPED_TRACE("missing");
    Client c(name_);
    uint64_t sid =
        c.spawn({"/bin/cat"}, {{"endpoint", "ep-m"}, {"translation_binary", missing.string()}});
    ASSERT_NE(sid, 0u);
    EXPECT_TRUE(stderr_has("TRANSLATION_SPAWN_FAILED:" + missing.string() +
                              ": No such file or directory — degrading to raw inject\n"));
    EXPECT_EQ(endpoint_input(c, "ep-m", "m1\r"), true);
    EXPECT_TRUE(c.wait_output(sid, "m1\r\nm1\r\n"));
    EXPECT_TRUE(stderr_has("ENDPOINT_INJECT:ep-m (3 bytes, idle-direct — activity not yet gated)\n"));
  }
  {
    SCOPED_TRACE("stops reading");
    fresh_capture();
    auto bin = script("deaf.sh", fmt::format("exec 0<&-\ntouch '{}/deaf'\nwhile [ -d '{}' ]; "
                                             "do sleep 0.05; done\n",
                                             dir_.path().string(), dir_.path().string()));
    Client c(name_);
    uint64_t sid = c.spawn({"/bin/cat"}, {{"endpoint", "ep-s"}, {"translation_binary", bin.string()}});
    ASSERT_NE(sid, 0u);
    ASSERT_TRUE(eventually([&] { return exists("deaf"); }));
    // The event cannot be written: the job's bytes are typed raw instead.
    EXPECT_EQ(endpoint_input(c, "ep-s", "s1\r"), true);
    EXPECT_TRUE(stderr_has("TRANSLATION_FAULT: stdin write failed — terminating binary, "
                           "reverting to raw inject\n"));
    EXPECT_TRUE(c.wait_output(sid, "s1\r\ns1\r\n"));
    EXPECT_EQ(endpoint_input(c, "ep-s", "s2\r"), true);
    EXPECT_TRUE(c.wait_output(sid, "s2\r\ns2\r\n"));
  }
  {
    SCOPED_TRACE("exits at once");
    fresh_capture();
    auto bin = script("quits.sh", "exit 0\n");
    Client c(name_);
    uint64_t sid = c.spawn({"/bin/cat"}, {{"endpoint", "ep-q"}, {"translation_binary", bin.string()}});
    ASSERT_NE(sid, 0u);
    EXPECT_EQ(endpoint_input(c, "ep-q", "q1\r"), true);
    // Whether the event still reached the pipe decides the reason.
    EXPECT_TRUE(eventually([&] {
      return capture_->text().find("TRANSLATION_FAULT: stdin write failed") !=
                 std::string::npos ||
             capture_->text().find("TRANSLATION_FAULT: no {commit}") != std::string::npos;
    }));
    EXPECT_EQ(endpoint_input(c, "ep-q", "q2\r"), true);
    // Echoed by the terminal and by cat, maybe interleaved with q1's lines.
    EXPECT_TRUE(c.wait_occurrences(sid, "q2\r\n", 2)) << c.output(sid);
  }
}

// Input the broker has accepted is not lost to a momentarily full queue.
// The program reads nothing until the test opens its gate.
class FullQueueInjectTest : public InjectTest {
 protected:
  // Without `bin` the session has no translation binary.
  uint64_t spawn_gated(Client& c, const std::optional<fs::path>& bin) {
    ::setenv("QEV_INPUT_QUEUE_DEPTH", "2", 1);
    Json extra = {{"endpoint", "ep-full"}};
    if (bin) extra["translation_binary"] = bin->string();
    uint64_t sid = c.spawn({"/bin/sh", "-c",
                            "stty -echo -icanon; echo READY; while [ ! -e \"$1\" ]; do sleep 0.02; "
                            "done; exec cat",
                            "sh", (dir_.path() / "gate").string()},
                           extra);
    ::unsetenv("QEV_INPUT_QUEUE_DEPTH");
    EXPECT_TRUE(c.wait_output(sid, "READY"));
    return sid;
  }
  // Injects "hi" behind held-back operator input "Y" while the queue is full.
  void inject_into_full_queue(Client& c, uint64_t sid) {
    EXPECT_EQ(endpoint_input(c, "ep-full", "job"), true);
    ASSERT_TRUE(eventually([&] { return exists("event1"); }));
    EXPECT_TRUE(operator_input(c, sid, "Y", 1));
    touch("go1");
  }
};

TEST_F(FullQueueInjectTest, HeldInputAndTypedKeysWaitForRoom) {
  auto bin = translator(std::string(kWaitForGo) + std::string(kAnswerHi) + "; touch \"$D/answered\"");
  Client c(name_);
  uint64_t sid = spawn_gated(c, bin);
  ASSERT_TRUE(fill_input_queue(c, sid));
  inject_into_full_queue(c, sid);
  ASSERT_TRUE(eventually([&] { return exists("answered"); }));
  touch("gate");
  ASSERT_TRUE(c.wait_output(sid, "zhiY")) << c.output(sid).substr(c.output(sid).size() - 20);
  EXPECT_FALSE(stderr_has_now("INPUT_DROPPED"));
}

// Endpoint input taken straight to the queue is answered as delivered, so
// it waits for room like every other promised input.
TEST_F(FullQueueInjectTest, RawEndpointInputWaitsForRoom) {
  Client c(name_);
  uint64_t sid = spawn_gated(c, std::nullopt);
  ASSERT_TRUE(fill_input_queue(c, sid));
  c.send("endpoint-input", {{"endpoint", "ep-full"}, {"data_b64", wire::base64_encode("raw")}});
  touch("gate");
  auto reply = c.next_of("endpoint-injected");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->payload["delivered"], true);
  EXPECT_TRUE(c.wait_output(sid, "zraw")) << c.output(sid).substr(c.output(sid).size() - 20);
  EXPECT_FALSE(stderr_has_now("INPUT_DROPPED"));
}

class DroppingInjectTest : public FullQueueInjectTest {
 protected:
  std::chrono::milliseconds room_wait() const override { return std::chrono::milliseconds(50); }
};

TEST_F(DroppingInjectTest, InputThatFindsNoRoomIsReportedOnce) {
  auto bin = translator(std::string(kWaitForGo) + std::string(kAnswerHi));
  Client c(name_);
  uint64_t sid = spawn_gated(c, bin);
  ASSERT_TRUE(fill_input_queue(c, sid));
  inject_into_full_queue(c, sid);
  EXPECT_TRUE(stderr_has(
      "INPUT_DROPPED: 2 bytes of translated text — input queue still full after 50 ms\n"));
  EXPECT_TRUE(stderr_has(
      "INPUT_DROPPED: 1 bytes of held-back operator input — input queue still full after 50 ms\n"));
  touch("gate");
}

// Endpoint input that still finds no room is answered as not delivered.
TEST_F(DroppingInjectTest, RawEndpointInputThatFindsNoRoomIsReported) {
  Client c(name_);
  uint64_t sid = spawn_gated(c, std::nullopt);
  ASSERT_TRUE(fill_input_queue(c, sid));
  EXPECT_EQ(endpoint_input(c, "ep-full", "raw"), false);
  EXPECT_TRUE(stderr_has(
      "INPUT_DROPPED: 3 bytes of endpoint input — input queue still full after 50 ms\n"));
  touch("gate");
}

// A binary that stops reading costs the operator nothing: the "input"
// notices are not written on the connection's thread, and a binary that
// cannot take them is faulted, its endpoint falling back to raw input.
TEST_F(InjectTest, ABinaryThatStopsReadingHoldsNoInputUp) {
  auto bin = script("mute.sh", "exec sleep 600\n");
  Client c(name_);
  uint64_t sid = c.spawn({"/bin/cat"}, {{"endpoint", "ep-mute"}, {"translation_binary", bin.string()}});
  ASSERT_NE(sid, 0u);
  // Far more notices than its input pipe holds.
  for (int i = 0; i < 6000; ++i) c.input(sid, "a");
  c.send("sessions");
  ASSERT_TRUE(c.next_of("sessions-reply"));
  c.input(sid, "END\r");
  EXPECT_TRUE(c.wait_output(sid, "END"));
  EXPECT_TRUE(stderr_has("TRANSLATION_FAULT: stdin write failed — terminating binary, "
                         "reverting to raw inject\n"));
  EXPECT_EQ(endpoint_input(c, "ep-mute", "raw\r"), true);
  EXPECT_TRUE(stderr_has("ENDPOINT_INJECT:ep-mute (4 bytes, idle-direct — activity not yet gated)\n"));
  EXPECT_TRUE(c.wait_output(sid, "raw"));
}

}  // namespace
}  // namespace qev::broker::testing
