// Two qev-daemon processes on one machine, each with its own home folder,
// driven by clients through the protocol.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>

#include "daemon/args.h"
#include "daemon/daemon_fixture.h"
#include "daemon/rotating_log.h"
#include "wire/base64.h"

namespace qev::daemon {
namespace {

using namespace testing;

// Runs daemons as separate processes and judges them from outside: by the line they print when
// ready, their replies to JSON requests, the files they leave and their exit codes. A test reads
// the ready line before it connects a client by the daemon's name. Status queries share one
// helper, which turns a missing reply into a recorded failure and a null value, so the caller goes
// on. The argument parser and the rotating log are called directly, without a process.
Json status_of(Client& c) {
  auto reply = c.request("net-status", nullptr, "net-status-reply");
  EXPECT_TRUE(reply);
  return reply ? reply->payload : Json();
}

TEST(Daemon, TwoDaemonsDialStreamAndReportPresence) {
  Daemon a, b;
  std::string line_a = a.ready_line();
  std::string line_b = b.ready_line();
  ASSERT_FALSE(line_a.empty());
  ASSERT_FALSE(line_b.empty());
  Client ca(a.name());
  Client cb(b.name());

  // Both are read before the dial: b's address goes into net-dial as it stands, and a's conn_count
  // of 0 is the base for the 1 expected later.
  Json sa = status_of(ca);
  Json sb = status_of(cb);
  ASSERT_TRUE(sa["enabled"].get<bool>());
  ASSERT_TRUE(sb["enabled"].get<bool>());
  const std::string id_a = sa["node_id_hex"].get<std::string>();
  const std::string id_b = sb["node_id_hex"].get<std::string>();
  EXPECT_EQ(id_a.size(), 64u);
  EXPECT_NE(id_a, id_b);
  EXPECT_EQ(sa["addr"]["id"], id_a);
  ASSERT_EQ(sa["addr"]["addrs"].size(), 1u);
  const std::string ip_a = sa["addr"]["addrs"][0]["Ip"].get<std::string>();
  EXPECT_TRUE(ip_a.starts_with("127.0.0.1:"));
  EXPECT_EQ(line_a, "qev-daemon: socket " + a.name() + " node " + id_a + " udp " + ip_a);
  EXPECT_EQ(sa["conn_count"], 0);

  // Subscribed before the dial and from sequence 0, so the connected event is the first one in b's
  // feed.
  cb.send("net-presence-subscribe", Json{{"from_seq", 0}});
  auto dialed = ca.request("net-dial", Json{{"addr", sb["addr"]}, {"op_id", 101}}, "net-dialed");
  ASSERT_TRUE(dialed) << ca.last_error();
  const auto conn_id = dialed->payload["conn_id"].get<std::uint64_t>();
  EXPECT_EQ(dialed->payload["remote_id_hex"], id_b);
  EXPECT_TRUE(dialed->payload["applied_now"].get<bool>());
  EXPECT_EQ(dialed->payload["remote_addr"]["id"], id_b);
  // The same op_id sent again must not make a second connection: the repeat gets the conn_id of
  // the first dial, with applied_now false.
  auto again = ca.request("net-dial", Json{{"addr", sb["addr"]}, {"op_id", 101}}, "net-dialed");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->payload["conn_id"].get<std::uint64_t>(), conn_id);
  EXPECT_FALSE(again->payload["applied_now"].get<bool>());

  auto presence = cb.next_of("net-presence-event");
  ASSERT_TRUE(presence);
  EXPECT_EQ(presence->payload["kind"], "connected");
  EXPECT_EQ(presence->payload["remote_id_hex"], id_a);
  EXPECT_EQ(presence->payload["seq"], 0);

  auto opened = ca.request("net-stream-open", Json{{"conn_id", conn_id}}, "net-stream-opened");
  ASSERT_TRUE(opened) << ca.last_error();
  const auto stream_id = opened->payload["stream_id"].get<std::uint64_t>();
  ca.send("net-stream-send",
          Json{{"stream_id", stream_id}, {"data_b64", wire::base64_encode("across the mesh")}, {"finish", true}});

  // b's own id for the stream, looked up in b's list; a's stream_id is not assumed to mean
  // anything to b.
  std::optional<std::uint64_t> far;
  ASSERT_TRUE(eventually([&] {
    auto listed = cb.request("net-streams", nullptr, "net-streams-reply");
    if (!listed) return false;
    for (auto& s : listed->payload["streams"]) {
      if (!s["initiated_locally"].get<bool>() && s["finished"].get<bool>()) far = s["stream_id"].get<std::uint64_t>();
    }
    return far.has_value();
  }));
  // The stream has already finished when b subscribes, so from_seq 0 has to bring back the stored
  // chunks from the first.
  cb.send("net-stream-subscribe", Json{{"stream_id", *far}, {"from_seq", 0}});
  std::string got;
  for (;;) {
    auto frame = cb.next();
    ASSERT_TRUE(frame);
    if (frame->kind == "net-stream-data") {
      got += *wire::base64_decode(frame->payload["data_b64"].get<std::string>());
    } else if (frame->kind == "net-stream-eof") {
      EXPECT_GE(frame->payload["next_seq"].get<std::uint64_t>(), 1u);
      break;
    }
  }
  EXPECT_EQ(got, "across the mesh");
  EXPECT_EQ(status_of(ca)["conn_count"], 1);

  // a stops while b's client is still subscribed, so b's feed reports the loss as event 1, right
  // after the connected event 0.
  EXPECT_EQ(a.stop(), 0);
  // b sees a go.
  auto gone = cb.next_of("net-presence-event");
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->payload["kind"], "disconnected");
  EXPECT_EQ(gone->payload["seq"], 1);
  EXPECT_EQ(b.stop(), 0);
  // The log holds the daemon's own lines, not the terminal.
  EXPECT_TRUE(std::filesystem::exists(a.home() / "logs" / "qev-daemon.log"));
}

TEST(Daemon, WithoutNetworkAnswersNetDisabled) {
  Daemon d({"--no-net", "--log", "-"});
  EXPECT_EQ(d.ready_line(), "qev-daemon: socket " + d.name() + " net off");
  Client c(d.name());
  Json s = status_of(c);
  EXPECT_FALSE(s["enabled"].get<bool>());
  EXPECT_TRUE(s["addr"].is_null());
  EXPECT_FALSE(s.contains("node_id_hex"));
  // An empty address could not be dialed anyway, yet the error has to be the one about the missing
  // network, not one about the address.
  c.send("net-dial", Json{{"addr", Json::object()}});
  auto err = c.next_of("error");
  ASSERT_TRUE(err);
  EXPECT_EQ(err->payload["message"], "net disabled: this broker was bound without a network host");
  c.send("net-streams");
  err = c.next_of("error");
  ASSERT_TRUE(err);
  EXPECT_EQ(err->payload["message"], "net disabled");
  EXPECT_EQ(d.stop(), 0);
}

TEST(Daemon, RaisesItsDescriptorLimitForItsSessions) {
  // Started with a low soft limit, which the daemon raises to the hard one;
  // its programs inherit that.
  rlimit saved;
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  // A soft limit may not exceed the hard one, so a hard limit under 256 is used as it is.
  low.rlim_cur = std::min<rlim_t>(saved.rlim_max, 256);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  // A child inherits the limits in force when it starts, so the test process lowers its own just
  // for this line and restores them right after.
  Daemon d({"--no-net", "--log", "-"});
  ::setrlimit(RLIMIT_NOFILE, &saved);
  ASSERT_FALSE(d.ready_line().empty());
  Client c(d.name());
  uint64_t sid = c.spawn({"/bin/sh", "-c", "echo \"nofile <$(ulimit -Sn)>\""});
  ASSERT_NE(sid, 0u) << c.last_error();
  // The closing bracket ends the number: without it, an expected 1024 would also match an output
  // of 10240.
  EXPECT_TRUE(c.wait_output(sid, "nofile <" + std::to_string(saved.rlim_max) + ">"));
  EXPECT_EQ(d.stop(), 0);
}

TEST(Daemon, BadArgumentsAndATakenNameFail) {
  Daemon bad({"--bogus"});
  EXPECT_EQ(bad.exit_code(), 2);
  Daemon first({"--no-net"});
  ASSERT_FALSE(first.ready_line().empty());
  // Takes the name of a daemon that is still running; the refused start must not disturb that one,
  // which then stops with 0.
  Daemon second({"--no-net"}, first.name());
  EXPECT_EQ(second.exit_code(), 1);
  EXPECT_EQ(first.stop(), 0);
}

// A subnet file that is there but cannot be read, or is damaged, must not
// make a host that admits every peer: the daemon stops at once with one
// line, and leaves the file where it is for the next start to refuse too.
TEST(Daemon, SubnetFileThatCannotBeUsedStopsTheStart) {
  struct Case {
    const char* what;
    const char* text;  // nullptr: a folder in the file's place
    const char* says;
  };
  const Case cases[] = {
      {"damaged", R"({"subnets": [{"name": "lab", "seed_hex": "5ec4e75ec4e7)",
       "subnet.json does not parse: invalid JSON at line 1"},
      {"cannot be read", nullptr, "subnet.json cannot be read: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    qev::testing::TempDir home;
    auto identity = home.path() / "identity";
    std::filesystem::create_directories(identity);
    if (c.text) {
      std::ofstream(identity / "subnet.json") << c.text;
    } else {
      // Reading a folder as a file fails for root too, which taking away permission bits would not
      // ensure.
      std::filesystem::create_directories(identity / "subnet.json");
    }
    DaemonSetup setup;
    setup.merge_stderr = true;
    // The network stays on, as it is the network host that reads the subnet file; port 0 lets the
    // system pick a free one.
    Daemon d({"--listen", "127.0.0.1:0"}, "", {"QEV_HOME=" + home.path().string()}, setup);
    EXPECT_EQ(d.exit_code(), 1);
    auto lines = d.lines();
    ASSERT_EQ(lines.size(), 1u) << (lines.empty() ? std::string() : lines.back());
    EXPECT_TRUE(lines[0].starts_with("qev-daemon: network host: subnet material: ")) << lines[0];
    EXPECT_NE(lines[0].find(c.says), std::string::npos) << lines[0];
    // The damaged text breaks off inside the seed, and the seed's digits must not reach the
    // output.
    EXPECT_EQ(lines[0].find("5ec4e7"), std::string::npos) << "the file's content is not quoted";
    EXPECT_TRUE(std::filesystem::exists(identity / "subnet.json"));
  }
}

TEST(DaemonArgs, ParsesAndRefuses) {
  auto parse = [](std::vector<std::string_view> v) { return parse_args(v); };
  auto ok = parse({"box", "--listen", "127.0.0.1:4000", "--log", "-"});
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->name, "box");
  EXPECT_EQ(ok->listen.port(), 4000);
  EXPECT_TRUE(ok->net);
  EXPECT_EQ(ok->log, "-");
  auto def = parse({"box"});
  ASSERT_TRUE(def);
  EXPECT_TRUE(def->listen.address().is_unspecified());
  EXPECT_EQ(def->listen.port(), 0);
  EXPECT_FALSE(def->log);
  EXPECT_FALSE(parse({"box", "--no-net"})->net);
  // In order: no name, an option but no name, two names, --listen without a value, --listen with a
  // value that is no address, an unknown option, an empty name.
  for (auto bad : std::vector<std::vector<std::string_view>>{
           {}, {"--no-net"}, {"a", "b"}, {"a", "--listen"}, {"a", "--listen", "x"}, {"a", "--nope"}, {""}}) {
    EXPECT_FALSE(parse(bad)) << bad.size();
  }
}

TEST(RotatingLog, KeepsTwoBoundedFiles) {
  qev::testing::TempDir dir;
  auto path = dir.path() / "logs" / "d.log";
  RotatingLog log(path, 100);
  ASSERT_TRUE(log.open());
  // 30 lines of 10 bytes make 300 bytes, more than two files of 100 can hold, so the log has to
  // rotate more than once and drop its oldest lines.
  for (int i = 0; i < 30; ++i) log.write(std::string(9, char('a' + i % 26)) + "\n");
  auto old = path;
  old += ".1";
  EXPECT_LE(std::filesystem::file_size(path), 100u);
  EXPECT_LE(std::filesystem::file_size(old), 100u);
  EXPECT_GT(std::filesystem::file_size(old), 0u);
  EXPECT_FALSE(std::filesystem::exists(path.string() + ".2"));
}

// The log holds trace lines naming peers, subnets and files: it is private
// to its owner from the start, and so is the file that rotation begins.
TEST(RotatingLog, FilesAreCreatedPrivate) {
  qev::testing::TempDir dir;
  auto path = dir.path() / "logs" / "d.log";
  // Under 022 a file created with the usual modes would get 0644 and a folder 0755, so the tighter
  // modes below cannot come from the mask. The mask belongs to the whole process and is put back
  // after the last write.
  const mode_t saved = ::umask(022);
  RotatingLog log(path, 100);
  ASSERT_TRUE(log.open());
  for (int i = 0; i < 15; ++i) log.write(std::string(9, 'x') + "\n");
  ::umask(saved);
  auto old = path;
  old += ".1";
  ASSERT_TRUE(std::filesystem::exists(old));
  for (const auto& [p, want] : std::vector<std::pair<std::filesystem::path, unsigned>>{
           {path, 0600}, {old, 0600}, {path.parent_path(), 0700}}) {
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0) << p;
    EXPECT_EQ(st.st_mode & 0777, want) << p;
  }
}

}  // namespace
}  // namespace qev::daemon
