// qev-daemon under faults from outside: a stop while programs that ignore
// the hang-up run, a process out of threads, an exposed node key, and
// command lines it used to get wrong.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>

#include "common/processes.h"
#include "daemon/args.h"
#include "daemon/daemon_fixture.h"

namespace qev::daemon {
namespace {

using namespace testing;
namespace fs = std::filesystem;

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Spawns `script` under /bin/sh on `c` and waits for "armed" from it; the
// program's process id (which names its process group).
pid_t spawn_armed(Client& c, const std::string& script) {
  c.send("spawn", {{"program", "/bin/sh"}, {"args", {"-c", script}}, {"rows", 24}, {"cols", 80}});
  auto spawned = c.next_of("spawned");
  EXPECT_TRUE(spawned);
  if (!spawned) return 0;
  EXPECT_TRUE(c.wait_output(spawned->payload["session_id"].get<uint64_t>(), "armed"));
  return static_cast<pid_t>(spawned->payload["pid"].get<int64_t>());
}

TEST(DaemonStop, EndsProgramsThatIgnoreTheHangUpAndWritesItsLastLines) {
  Daemon d({"--no-net"});
  ASSERT_FALSE(d.ready_line().empty());
  Client c(d.name());
  // "armed" comes once the trap is set.
  const pid_t deaf = spawn_armed(c, "trap '' HUP; echo armed; sleep 1000; :");
  const pid_t plain = spawn_armed(c, "echo armed; sleep 1000; :");
  ASSERT_GT(deaf, 0);
  ASSERT_GT(plain, 0);
  EXPECT_EQ(d.stop(), 0);
  for (pid_t group : {deaf, plain}) {
    EXPECT_TRUE(eventually([&] { return qev::testing::live_processes_in_group(group).empty(); }, 10s))
        << "process group " << group << " lives on";
  }
  const std::string log = read_text(d.home() / "logs" / "qev-daemon.log");
  EXPECT_NE(log.find("qev-daemon: stopping on signal 15\n"), std::string::npos) << log;
  // Queued last of all, just before the trace queue and the log are written
  // out.
  EXPECT_NE(log.find("qev-daemon: stopped\n"), std::string::npos) << log;
}

TEST(DaemonArgs, HelpPrintsTheUsageAndSucceeds) {
  Daemon d({"--help"});
  EXPECT_EQ(d.ready_line(), std::string(kUsage));
  EXPECT_EQ(d.exit_code(), 0);
  for (std::vector<std::string_view> args : std::vector<std::vector<std::string_view>>{
           {"--help"}, {"-h"}, {"box", "--help"}, {"--nope", "-h"}}) {
    auto parsed = parse_args(args);
    ASSERT_TRUE(parsed);
    EXPECT_TRUE(parsed->help);
  }
  EXPECT_FALSE(parse_args(std::vector<std::string_view>{"box"})->help);
}

TEST(DaemonArgs, QuotedNameKeepsPlainNamesAndEscapesTheRest) {
  struct Case {
    std::string name;
    std::string shown;
  };
  const Case cases[] = {
      {"qev-box.sock", "qev-box.sock"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
      {"a\nb", R"("a\nb")"},
      {"two words", R"("two words")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"back\\slash", R"("back\\slash")"},
      {std::string("\r\t\x01\x7f", 4), R"("\r\t\x01\x7f")"},
  };
  for (const Case& k : cases) EXPECT_EQ(quoted_name(k.name), k.shown) << k.name;
}

// Every name a local socket may have still works, and none splits the line
// the daemon starts with.
TEST(Daemon, SocketNameWithALineFeedStaysOnItsLine) {
  const std::string base = broker::testing::unique_socket_name();
  Daemon d({"--no-net", "--log", "-"}, base + "\nsecond \"line\"");
  EXPECT_EQ(d.ready_line(), "qev-daemon: socket \"" + base + "\\nsecond \\\"line\\\"\" net off");
  Client c(d.name());
  EXPECT_TRUE(c.request("sessions", nullptr, "sessions-reply"));
  EXPECT_EQ(d.stop(), 0);
}

TEST(Daemon, RefusesANodeKeyOthersMayRead) {
  auto key_with_mode = [](fs::perms mode) {
    DaemonSetup setup;
    setup.prepare = [mode](const fs::path& home) {
      fs::create_directories(home / "identity");
      const fs::path key = home / "identity" / "node.key";
      std::ofstream(key) << std::string(64, '1') << "\n";
      fs::permissions(key, mode);
    };
    return setup;
  };
  Daemon exposed({"--listen", "127.0.0.1:0"}, "", {}, key_with_mode(fs::perms(0644)));
  EXPECT_EQ(exposed.exit_code(), 1);
  EXPECT_TRUE(exposed.ready_line(0ms).empty());
  Daemon kept({"--listen", "127.0.0.1:0"}, "", {}, key_with_mode(fs::perms(0600)));
  EXPECT_FALSE(kept.ready_line().empty());
  EXPECT_EQ(kept.stop(), 0);
}

std::uint64_t vm_size_bytes(pid_t pid) {
  std::istringstream status(read_text("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmSize:")) return std::stoull(line.substr(7)) * 1024;
  }
  return 0;
}

// Out of threads, the daemon neither aborts nor stops serving: a client
// accepted meanwhile waits for a thread, a spawn is answered with an error
// and leaves no program, and everything works again once threads free up.
//
// The limit is a real one that binds for root too: each thread's stack
// reserves 256 MiB of address space (the stack limit it starts with), and
// once it serves, the daemon's address space (RLIMIT_AS) is capped at what
// it uses plus room for six more threads. (RLIMIT_NPROC does not bind for
// root, and counts every process of the user on the machine.)
TEST(DaemonThreads, KeepServingOnceThreadsFreeUp) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer needs far more address space than the cap leaves";
#endif
  constexpr std::uint64_t kStack = 256ull << 20;
  constexpr std::uint64_t kRoomForThreads = 6;
  DaemonSetup setup;
  setup.launcher = {"/bin/sh", "-c", "ulimit -s " + std::to_string(kStack >> 10) + " && exec \"$@\"", "sh"};
  // One heap for every thread: a heap per thread would take address space
  // of its own, and the room would not be counted in threads.
  Daemon d({"--no-net"}, "", {"MALLOC_ARENA_MAX=1"}, setup);
  ASSERT_FALSE(d.ready_line().empty());
  const std::uint64_t used = vm_size_bytes(d.pid());
  ASSERT_GT(used, 0u);
  const rlimit cap{used + kRoomForThreads * kStack + kStack / 2, RLIM_INFINITY};
  ASSERT_EQ(::prlimit(d.pid(), RLIMIT_AS, &cap, nullptr), 0);

  const fs::path log = d.home() / "logs" / "qev-daemon.log";
  const std::string retry = "ACCEPT_RETRY: cannot start the connection thread: ";
  auto retried = [&] { return read_text(log).find(retry) != std::string::npos; };
  // Clients until one finds no thread for it.
  std::vector<std::unique_ptr<Client>> clients;
  for (;;) {
    ASSERT_LE(clients.size(), kRoomForThreads + 2) << "threads never ran out";
    Client& c = *clients.emplace_back(std::make_unique<Client>(d.name()));
    c.send("sessions");
    bool served = false;
    ASSERT_TRUE(eventually([&] {
      served = served || c.next_of("sessions-reply", 0ms).has_value();
      return served || retried();
    }));
    if (!served) break;
  }
  ASSERT_GE(clients.size(), 2u);
  // One served client leaves: the one that waits gets its thread.
  clients.front().reset();
  Client& last = *clients.back();
  ASSERT_TRUE(last.next_of("sessions-reply"));

  // No thread to spare for a session: the spawn is answered and leaves no
  // program behind.
  const std::string mark = "qev-daemon-threads-" + std::to_string(::getpid());
  EXPECT_EQ(last.spawn({"/bin/sh", "-c", "sleep 1000; :", mark}), 0u);
  EXPECT_TRUE(last.last_error().starts_with("spawn failed: cannot start the ") ||
              last.last_error().starts_with("drain failed: surface i/o failed: cannot start the "))
      << last.last_error();
  EXPECT_TRUE(eventually([&] { return qev::testing::live_processes_with_argument(mark).empty(); }));
  auto list = last.request("sessions", nullptr, "sessions-reply");
  ASSERT_TRUE(list);
  EXPECT_TRUE(list->payload["sessions"].empty());

  // Threads free up (as the connections of the clients that leave end):
  // clients and sessions are served again.
  for (size_t i = 0; i + 1 < clients.size(); ++i) clients[i].reset();
  uint64_t sid = 0;
  ASSERT_TRUE(eventually([&] {
    sid = last.spawn({"/bin/sh", "-c", "echo alive; sleep 1000; :", mark});
    return sid != 0;
  })) << last.last_error();
  EXPECT_TRUE(last.wait_output(sid, "alive"));
  Client fresh(d.name());
  EXPECT_TRUE(fresh.request("sessions", nullptr, "sessions-reply"));
  EXPECT_EQ(d.stop(), 0);
  EXPECT_TRUE(eventually([&] { return qev::testing::live_processes_with_argument(mark).empty(); }));
  EXPECT_EQ(read_text(log).find("thread ended"), std::string::npos) << read_text(log);
}

}  // namespace
}  // namespace qev::daemon
