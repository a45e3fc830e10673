// qev-daemon: a broker with its network host, for real clients.
//
//   qev-daemon NAME [--listen ADDR:PORT] [--no-net] [--log PATH|-]
//
// Binds the broker on the local socket NAME (journal: daemon-effects.log in
// the home folder), with a network host built from the home folder's
// identity (unless --no-net), prints one line with the socket name, node id
// and UDP address, and serves until SIGINT or SIGTERM, then exits 0.
// Standard error (the broker's trace lines among it) goes to a rotated log,
// <home>/logs/qev-daemon.log, at most two files of 16 MiB, unless --log
// names another file or "-" (leave standard error alone).
// Exit codes: 2 for bad arguments, 1 when the host or the broker cannot be
// set up.
#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "broker/broker.h"
#include "broker/thread_body.h"
#include "daemon/args.h"
#include "daemon/rotating_log.h"
#include "net/endpoint_addr.h"
#include "nethost/build.h"
#include "nethost/local_state.h"
#include "pairing/join.h"
#include "platform/descriptor_limit.h"
#include "platform/memory.h"
#include "platform/path_text.h"
#include "platform/program_args.h"
#include "platform/stderr_tap.h"
#include "platform/termination.h"
#include "store/home.h"

namespace {

using namespace qev;

// Freed memory the allocator keeps per heap: a few frames' worth of the
// buffers every stream chunk and client frame passes through.
constexpr std::size_t kKeptFreedMemory = 8u << 20;

int fail(int code, const std::string& text) {
  std::fprintf(stderr, "qev-daemon: %s\n", text.c_str());
  return code;
}

}  // namespace

int main(int argc, char** argv) {
  // Windows' C runtime buffers standard error fully when it is a file or a
  // pipe (the log's is one): each line must reach the log when written, as
  // it does on POSIX systems, where standard error is never buffered.
  std::setvbuf(stderr, nullptr, _IONBF, 0);
  platform::hold_termination_requests();
  platform::keep_freed_memory(kKeptFreedMemory);
  const std::vector<std::string> arg_text = platform::program_arguments(argc, argv);
  std::vector<std::string_view> args(arg_text.begin(), arg_text.end());
  auto parsed = daemon::parse_args(args);
  if (!parsed) {
    std::fprintf(stderr, "qev-daemon: %s\n%s\n", parsed.error().c_str(), std::string(daemon::kUsage).c_str());
    return 2;
  }
  // Each session holds a few descriptors; the usual default soft limit
  // (1024) would stop spawning at a few hundred sessions.
  if (auto limit = platform::raise_descriptor_limit(); !limit) {
    std::fprintf(stderr, "qev-daemon: descriptor limit stays: %s\n", limit.error().message().c_str());
  }

  std::shared_ptr<nethost::Host> host;
  if (parsed->net) {
    nethost::LocalHostOptions options;
    options.listen = parsed->listen;
    auto built = nethost::build_host(options);
    if (!built) return fail(1, "network host: " + built.error());
    host = *built;
  }

  auto journal = store::default_journal_path();
  if (!journal) return fail(1, "journal: " + journal.error().message());
  broker::BrokerOptions options;
  // Pair-join runs on the host's runtime and endpoint, found at call time.
  broker::PairJoin join = pairing::make_pair_join([](broker::NetHost& net) -> std::optional<pairing::JoinPlace> {
    auto* h = nethost::as_host(net);
    if (!h) return std::nullopt;
    return pairing::JoinPlace{&h->runtime(), h->endpoint()};
  });
  // Once joined, the host holds subnet material: later peers are admitted
  // by the seed proof.
  options.pair_join = [join](broker::NetHost& net, const std::string& subnet, const std::string& code,
                             const std::optional<broker::EndpointAddrJson>& responder) {
    auto joined = join(net, subnet, code, responder);
    auto* h = nethost::as_host(net);
    auto dir = store::identity_dir();
    if (joined && h && dir) h->set_subnet_source(nethost::store_subnet_source(*dir));
    return joined;
  };
  auto bound = broker::bind_inner(parsed->name, *journal, host, options);
  if (!bound) return fail(1, "bind failed: " + bound.error());
  broker::Broker broker = *bound;

  std::unique_ptr<daemon::RotatingLog> log;
  if (parsed->log != "-") {
    std::filesystem::path path;
    if (parsed->log) {
      path = platform::path_from_utf8(*parsed->log);
    } else {
      auto home = store::home_dir();
      if (!home) return fail(1, "log: " + home.error().message());
      path = *home / "logs" / "qev-daemon.log";
    }
    log = std::make_unique<daemon::RotatingLog>(path);
    if (!log->open()) return fail(1, "log: cannot open " + platform::path_to_utf8_lossy(path));
    auto tap = platform::StderrTap::start();
    if (!tap) return fail(1, "log: " + tap.error());
    broker::start_detached("log writer", [tap = std::make_shared<platform::StderrTap>(std::move(*tap)),
                                          log = log.get()] {
      std::vector<char> buf(1 << 16);
      for (;;) {
        auto n = tap->read(buf);
        if (!n || *n == 0) return;
        log->write(std::string_view(buf.data(), *n));
      }
    });
  }

  std::string line = fmt::format("qev-daemon: socket {}", parsed->name);
  if (host) {
    line += fmt::format(" node {} udp {}", host->node_id(), net::socket_addr_to_string(host->endpoint()->local_addr()));
  } else {
    line += " net off";
  }
  std::fprintf(stdout, "%s\n", line.c_str());
  std::fflush(stdout);
  if (log) log->write(line + "\n");

  broker::start_detached("accept loop", [broker] {
    broker::BrokerError err = broker::serve(broker);
    broker::trace_line("qev-daemon: accepting stopped: " + err + "\n");
  });

  int sig = platform::wait_for_termination();
  // Peers hear of the end at once rather than at their idle time-out.
  if (host) host->endpoint()->close();
  std::string bye = fmt::format("qev-daemon: stopping on signal {}\n", sig);
  if (log) {
    log->write(bye);
  } else {
    std::fputs(bye.c_str(), stderr);
  }
  std::fflush(stdout);
  std::fflush(stderr);
  // Connection threads are detached and may be inside the broker: leave
  // without running destructors under them.
  std::_Exit(0);
}
