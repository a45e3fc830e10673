// Binding, the hello, dispatch, spawn / kill / exit over a real socket.
#include <gtest/gtest.h>

#include <fstream>

#include "broker/broker_fixture.h"
#include "broker/test_programs.h"
#include "platform/pty.h"

namespace qev::broker::testing {
namespace {

// The ids run 1, 2, 3 although a spawn fails between the first and the second: a refused program
// gets 0 from the helper, leaves its reason in last_error(), and uses up no number. If the broker
// drew the id before starting the program and did not give it back, the second success would be 3.
TEST_F(BrokerTest, SessionIdsSkipNothingForFailedSpawns) {
  Client c(name_);
  EXPECT_EQ(broker_.session_count(), 0u);
  EXPECT_EQ(c.spawn(cat_program()), 1u);
  EXPECT_EQ(c.spawn({"/no/such/program-qev"}), 0u);
  EXPECT_TRUE(c.last_error().starts_with("spawn failed: ")) << c.last_error();
  EXPECT_EQ(c.spawn(cat_program()), 2u);
  EXPECT_EQ(c.spawn(cat_program()), 3u);
  EXPECT_EQ(broker_.session_count(), 3u);
  // Sessions outlive the connection that spawned them.
  c.close();
  // A fresh connection sees all three sessions, but none has a controller: the connection that
  // spawned them held that role, and its closing gives the role up without ending the programs.
  Client d(name_);
  auto list = d.request("sessions", nullptr, "sessions-reply");
  ASSERT_TRUE(list);
  EXPECT_EQ(list->payload["sessions"].size(), 3u);
  for (const auto& s : list->payload["sessions"]) EXPECT_TRUE(s["controller_by"].is_null());
  EXPECT_EQ(broker_.session_count(), 3u);
}

// The system takes program, arguments, folder and environment as strings
// that end at a NUL byte: a field holding one would be cut short (and
// another program run), and an environment name holding "=" would set
// another variable. Such a spawn is refused, naming the field, and takes
// no session id.
TEST_F(BrokerTest, SpawnRefusesFieldsTheSystemWouldCutOrMisread) {
  using namespace std::string_literals;
  // A program that would run and exit normally, so each refusal below comes from the one field
  // that was altered.
  const std::vector<std::string> program = exit_program(0);
  struct Case {
    std::vector<std::string> argv;
    Json extra;
    std::string error;
  };
  // The new argument goes last. The error counts "args" without the program, so with an argv of
  // three strings the new one is argv[3] but is reported as args[2], which is the program.size() -
  // 1 in the expected text.
  auto with_arg = [&](std::string arg) {
    auto argv = program;
    argv.push_back(std::move(arg));
    return argv;
  };
  // The s suffix matters on each literal with a NUL inside: converted from a plain char pointer,
  // the string would end at the NUL and the broker would receive a harmless shorter field. For
  // example "a\0b"s keeps three characters, where the plain literal would give just "a".
  const std::vector<Case> cases = {
      {{program[0] + "\0x"s}, Json::object(), "bad spawn program: holds a NUL byte"},
      {with_arg("a\0b"s), Json::object(), "bad spawn args[" + std::to_string(program.size() - 1) + "]: holds a NUL byte"},
      {program, {{"cwd", "/\0tmp"s}}, "bad spawn cwd: holds a NUL byte"},
      {program, {{"env", {{"QEV_A=B", "v"}}}}, "bad spawn env: name \"QEV_A=B\" holds \"=\""},
      {program, {{"env", {{"QEV_A\0B"s, "v"}}}}, "bad spawn env: a name holds a NUL byte"},
      {program, {{"env", {{"", "v"}}}}, "bad spawn env: a name is empty"},
      {program, {{"env", {{"QEV_A", "v\0w"s}}}}, "bad spawn env: the value of QEV_A holds a NUL byte"},
      {program, {{"translation_binary", "/bin/sh\0x"s}}, "bad spawn translation_binary: holds a NUL byte"},
  };
  Client c(name_);
  for (const Case& k : cases) {
    SCOPED_TRACE(k.error);
    EXPECT_EQ(c.spawn(k.argv, k.extra), 0u);
    EXPECT_EQ(c.last_error(), k.error);
  }
  // Id 1 is still free after all eight refusals, and the unaltered program is accepted on the same
  // connection.
  EXPECT_EQ(c.spawn(program), 1u) << c.last_error();
}

TEST_F(BrokerTest, ExitCodeReachesControllerAndSessionLeavesFirst) {
  Client c(name_);
  uint64_t sid = c.spawn(exit_program(3));
  // Pins the id as well as the success: 0 would mean the spawn was refused.
  ASSERT_EQ(sid, 1u);
  auto exit = c.next_of("exit");
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->payload["session_id"], sid);
  EXPECT_EQ(exit->payload["code"], 3);
  // The session left the map before "exit" was written.
  EXPECT_EQ(broker_.session_count(), 0u);
  // The same check as a client sees it: a request made after reading "exit" must not list the
  // finished session.
  auto list = c.request("sessions", nullptr, "sessions-reply");
  ASSERT_TRUE(list);
  EXPECT_TRUE(list->payload["sessions"].empty());
}

TEST_F(BrokerTest, KillSendsNoReplyThenExitToEverySubscriber) {
  Client c(name_);
  uint64_t sid = c.spawn(cat_program());
  Client viewer(name_);
  auto sub = viewer.subscribe(sid, "viewer");
  ASSERT_TRUE(sub);
  EXPECT_EQ(sub->payload["role"], "viewer");
  // next() below takes whatever frame comes first, so an acknowledgement of the kill would fail
  // the check on the kind.
  c.send("kill", {{"session_id", sid}});
  auto exit = c.next();  // nothing but "exit" comes back
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->kind, "exit");
  EXPECT_EQ(exit->payload["code"], platform::kKilledExitCode);  // 128 + SIGKILL
  auto vexit = viewer.next_of("exit");
  ASSERT_TRUE(vexit);
  EXPECT_EQ(vexit->payload["session_id"], sid);
  EXPECT_EQ(broker_.session_count(), 0u);
  // A second kill finds no session and gets an error, unlike the first, which had no reply of its
  // own. The message ends in 1 because this was the first spawn of the test's broker.
  c.send("kill", {{"session_id", sid}});
  auto err = c.next_of("error");
  ASSERT_TRUE(err);
  EXPECT_EQ(err->payload["message"], "no such session 1");
}

TEST_F(BrokerTest, SpawnPassesArgumentsEnvironmentAndFolder) {
  Client c(name_);
  // The broker runs in this process, so its programs would inherit this value. The request sets
  // the same variable to another value, and the output shows that the request's value wins.
  ASSERT_TRUE(platform::set_env_var("QEV_BROKER_TEST_VAR", "from-broker"));
  uint64_t sid = c.spawn(report_program("QEV_BROKER_TEST_VAR", "arg1"),
                         {{"env", {{"QEV_BROKER_TEST_VAR", "from-request"}}},
                          {"cwd", dir_.path().string()},
                          {"cols", 1000}});  // no wrapping of a long folder name
  ASSERT_NE(sid, 0u);
  EXPECT_TRUE(c.wait_output(sid, "from-request:arg1:" + dir_.path().string()))
      << c.output(sid);
  auto exit = c.next_of("exit");
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->payload["code"], 0);
}

TEST_F(BrokerTest, RequestErrorsKeepTheConnectionUsable) {
  Client c(name_);
  struct Case {
    std::string kind;
    Json payload;
    std::string message_prefix;
  };
  // No session exists here, so ids such as 42, 7 and 9 are all unknown, and the cases also pin the
  // order of the checks. Input for session 1 with the data "aGk" reports bad base64, not a missing
  // session; 70000 rows report a bad payload although session 7 does not exist; net-stream-send
  // with "!" reports its base64 before "net disabled". Moving a lookup ahead of the payload check
  // would change these answers.
  const std::vector<Case> cases = {
      {"Spawn", Json::object(), "unknown command kind Spawn"},
      {"hello", {{"protocol_version", 1}, {"role", "brain"}}, "unknown command kind hello"},
      {"kill", {{"session_id", 42}}, "no such session 42"},
      {"kill", {{"id", 1}}, "bad kill payload: "},
      {"spawn", {{"program", "/bin/cat"}}, "bad spawn payload: "},
      {"input", {{"session_id", 42}, {"data_b64", "aGk="}}, "no such session 42"},
      {"input", {{"session_id", 1}, {"data_b64", "aGk"}}, "bad input base64: "},
      {"input", {{"data_b64", "aGk="}}, "bad input payload: "},
      {"resize", {{"session_id", 7}, {"rows", 1}, {"cols", 1}}, "no such session 7"},
      {"resize", {{"session_id", 7}, {"rows", 70000}, {"cols", 1}}, "bad resize payload: "},
      {"subscribe", {{"session_id", 9}, {"from_seq", 0}}, "no such session 9"},
      {"subscribe", {{"session_id", 9}, {"intent", "watch"}}, "bad subscribe payload: "},
      {"unsubscribe", {{"sid", 9}}, "bad unsubscribe payload: "},
      {"endpoint-input", {{"endpoint", "x"}}, "bad endpoint-input payload: "},
      {"net-dial", {{"addr", {{"id", "00"}, {"addrs", Json::array()}}}},
       "net disabled: this broker was bound without a network host"},
      {"net-dial", Json::object(), "bad net-dial payload: "},
      {"net-dial-loopback", nullptr, "net disabled: this broker was bound without a network host"},
      {"pair-join", {{"subnet", "s"}, {"code", "c"}},
       "net disabled: this broker was bound without a network host"},
      {"net-stream-open", {{"conn_id", 1}}, "net disabled"},
      {"net-stream-send", {{"stream_id", 1}, {"data_b64", "!"}}, "bad net-stream-send base64: "},
      {"net-stream-send", {{"data_b64", "aGk="}}, "bad net-stream-send payload: "},
      {"net-stream-send", {{"stream_id", 1}, {"data_b64", 7}}, "bad net-stream-send payload: "},
      {"net-stream-send", {{"stream_id", 1}}, "bad net-stream-send payload: "},
      {"net-stream-send", {{"stream_id", 1}, {"data_b64", "aGk="}, {"finish", "yes"}}, "bad net-stream-send payload: "},
      {"net-stream-send", {{"stream_id", 1}, {"data_b64", "aGk="}}, "net disabled"},
      {"net-streams", nullptr, "net disabled"},
      {"net-stream-subscribe", {{"stream_id", 1}, {"from_seq", 0}}, "net disabled"},
      {"net-presence-subscribe", {{"from_seq", 0}}, "net disabled"},
      {"net-presence-subscribe", Json::object(), "bad net-presence-subscribe payload: "},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.kind + " " + tc.payload.dump());
    c.send(tc.kind, tc.payload);
    // All cases share one connection and each reads just the next frame, so a request answered
    // twice, or not at all, would upset the cases after it.
    auto reply = c.next();
    ASSERT_TRUE(reply);
    ASSERT_EQ(reply->kind, "error");
    std::string message = reply->payload["message"].get<std::string>();
    // An expected text ending in ": " is followed by a detail that is not pinned here, so only the
    // start is compared. The others must match whole, which keeps the plain "net disabled" apart
    // from "net disabled: this broker was bound without a network host".
    if (tc.message_prefix.ends_with(": ")) {
      EXPECT_TRUE(message.starts_with(tc.message_prefix)) << message;
    } else {
      EXPECT_EQ(message, tc.message_prefix);
    }
  }
  // Unsubscribing from an unknown session is no error: nothing comes back,
  // and the next request is served.
  c.send("unsubscribe", {{"session_id", 99}});
  auto status = c.request("net-status", nullptr, "net-status-reply");
  ASSERT_TRUE(status);
  // Compared as text, so the order of the keys and the absence of further ones count too.
  EXPECT_EQ(status->payload.dump(), R"({"enabled":false,"addr":null,"conn_count":0})");
  // With no waiting time this only looks at what has already arrived: no restart has been asked
  // for, so no such frame may be there.
  auto restart = c.next_of("brain-restarted", 0ms);
  EXPECT_FALSE(restart);
  // The unknown field is tolerated, and a reply comes even when the request is not honoured.
  // BrainRestartTest below covers the other answer.
  c.send("brain-restart", {{"anything", 1}});
  restart = c.next();
  ASSERT_TRUE(restart);
  EXPECT_EQ(restart->kind, "brain-restarted");
  EXPECT_EQ(restart->payload["honored"], false);
}

TEST_F(BrokerTest, RefusedHelloClosesSilently) {
  {
    Client c(name_, /*hello=*/false);
    // The request is complete, but it comes before any hello; the session count at the end shows
    // that it started nothing.
    c.send("spawn", {{"program", "/bin/cat"}, {"rows", 24}, {"cols", 80}});
    EXPECT_TRUE(c.ends_silently());
  }
  {
    Client c(name_, /*hello=*/false);
    // Version 0 is too low even with the right role.
    c.send("hello", {{"protocol_version", 0}, {"role", "brain"}});
    EXPECT_TRUE(c.ends_silently());
  }
  {
    Client c(name_, /*hello=*/false);
    // Here the role alone is at fault: the last block gets through with the same version 7.
    c.send("hello", {{"protocol_version", 7}, {"role", "broker"}});
    EXPECT_TRUE(c.ends_silently());
  }
  {
    // A newer version is accepted.
    Client c(name_, /*hello=*/false);
    c.send("hello", {{"protocol_version", 7}, {"role", "brain"}});
    auto reply = c.request("sessions", nullptr, "sessions-reply");
    EXPECT_TRUE(reply);
  }
  EXPECT_EQ(broker_.session_count(), 0u);
}

TEST_F(BrokerTest, OversizedFrameEndsTheConnectionWithoutAnError) {
  Client c(name_);
  // The length prefix is four bytes, highest first: 0x01000001 is 16777217. The explicit count
  // keeps the zero bytes in the string. No body follows, so the broker must refuse on the length
  // alone.
  c.send_raw(std::string("\x01\x00\x00\x01", 4));  // 16 MiB + 1
  EXPECT_TRUE(c.ends_silently());
  // Only the offending connection ends; the broker goes on serving others.
  Client d(name_);
  EXPECT_TRUE(d.request("sessions", nullptr, "sessions-reply"));
}

class HelloTimeLimitTest : public BrokerTest {
 protected:
  void SetUp() override {
    BindOptions options;
    // Short enough for the silent clients below to be closed well within the 10 seconds they wait.
    options.limits.hello_timeout = std::chrono::milliseconds(300);
    bind(options);
  }
};

// A client that connects and never finishes its hello is closed silently
// after the time limit; one that said hello may idle as long as it likes.
TEST_F(HelloTimeLimitTest, ClientsWithoutAHelloAreClosedSilently) {
  // This client says hello and then stays quiet while the two blocks below each wait for the limit
  // to run out, so its last request comes after it has idled for longer than the limit.
  Client idle(name_);
  ASSERT_TRUE(idle.request("sessions", nullptr, "sessions-reply"));
  {
    Client mute(name_, /*hello=*/false);
    EXPECT_TRUE(mute.ends_silently(10s));
  }
  {
    Client partial(name_, /*hello=*/false);
    // The prefix announces 0x40, that is 64 bytes, and only the start of the body follows. Having
    // sent something must not exempt a client from the limit.
    partial.send_raw(std::string("\x00\x00\x00\x40{\"kind\"", 12));
    EXPECT_TRUE(partial.ends_silently(10s));
  }
  EXPECT_TRUE(idle.request("sessions", nullptr, "sessions-reply"));
}

// A broker on `name` with its journal at `journal`, or in the home folder.
std::expected<Broker, BrokerError> bind_named(std::string name, std::filesystem::path journal = {}) {
  BindOptions options;
  options.name = std::move(name);
  options.journal = std::move(journal);
  return broker::bind(std::move(options));
}

TEST(BrokerBind, FailuresLeaveNothingBound) {
  TempDir dir;
  std::string name = unique_socket_name();
  // This broker stays alive to the end of the test and so keeps the name taken for the second
  // bind. The folder "j" does not exist beforehand; binding creates it.
  auto first = bind_named(name, dir.path() / "j" / "effects.log");
  ASSERT_TRUE(first) << first.error();
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "j" / "effects.log"));
  // The name is taken: the error comes before the journal is opened.
  auto second = bind_named(name, dir.path() / "other.log");
  EXPECT_FALSE(second);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "other.log"));

  // A journal that cannot be opened releases the name at once.
  std::string name2 = unique_socket_name();
  // A folder at the journal's path makes opening it as a file fail, after the name has already
  // been claimed.
  std::filesystem::create_directories(dir.path() / "dir.log");
  EXPECT_FALSE(bind_named(name2, dir.path() / "dir.log"));
  auto again = bind_named(name2, dir.path() / "ok.log");
  EXPECT_TRUE(again) << (again ? "" : again.error());

  // Durable keys of an earlier broker are applied right after binding.
  {
    // The two lines describe one key, session 0 with op_id 5, first begun and then finished, hence
    // the count of 1 below. The inner block closes the file, so its text is written out before the
    // broker reads it.
    std::ofstream(dir.path() / "old.log") << "PENDING 0 5 net-dial\nDONE 0 5\n";
  }
  auto third = bind_named(unique_socket_name(), dir.path() / "old.log");
  ASSERT_TRUE(third);
  EXPECT_TRUE(third->effects()->is_applied(0, 5));
  EXPECT_EQ(third->effects()->applied_count(), 1u);
}

TEST(BrokerBind, DefaultJournalLivesInTheHomeFolder) {
  TempDir dir;
  // Must come before the bind, which turns to the home folder when the options name no journal.
  set_home(dir.path() / "home");
  auto b = bind_named(unique_socket_name());
  ASSERT_TRUE(b) << b.error();
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "home" / "daemon-effects.log"));
}

TEST(BrokerServe, AcceptOneRunsUntilTheClientLeaves) {
  TempDir dir;
  std::string name = unique_socket_name();
  auto b = bind_named(name, dir.path() / "effects.log");
  ASSERT_TRUE(b);
  std::optional<Client> c;
  // The client connects on a thread of its own because accept_one() waits for a connection on this
  // one.
  std::thread connector([&] { c.emplace(name); });
  auto thread = b->accept_one();
  // Joined before the client is used, since the other thread fills it in, and before the
  // assertion, which on failure would leave the test with a joinable thread and so end the
  // process.
  connector.join();
  ASSERT_TRUE(thread);
  ASSERT_TRUE(c->request("sessions", nullptr, "sessions-reply"));
  // The close has to come before the join: the connection's thread runs for as long as its client
  // stays.
  c->close();
  thread->join();  // ends once the client has gone
  b->stop();
  EXPECT_FALSE(b->serve().empty());  // accepting fails now, with its error
}

}  // namespace
}  // namespace qev::broker::testing

namespace qev::broker::testing {
namespace {

class BrainRestartTest : public BrokerTest {
 protected:
  void SetUp() override {
    BindOptions options;
    options.brain_restart = flag;
    bind(options);
  }
  // Initialised when the fixture is constructed, so it is ready before SetUp() hands it to the
  // broker. Both share the one atomic, which lets the test see what the broker stores.
  std::shared_ptr<std::atomic<bool>> flag = std::make_shared<std::atomic<bool>>(false);
};

TEST_F(BrainRestartTest, IsHonouredWhenTheOwnerInstalledAFlag) {
  Client c(name_);
  auto reply = c.request("brain-restart", nullptr, "brain-restarted");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->payload["honored"], true);
  // Read after the reply, so the broker must have set the flag by the time it answers.
  EXPECT_TRUE(flag->load());
}

}  // namespace
}  // namespace qev::broker::testing
