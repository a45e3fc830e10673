// qev-daemon: a broker with its network host, for real clients.
//
//   qev-daemon NAME [--listen ADDR:PORT] [--no-net] [--log PATH|-]
//
// Binds the broker on the local socket NAME (journal: daemon-effects.log in
// the home folder), with a network host built from the home folder's
// identity (unless --no-net), prints one line with the socket name, node id
// and UDP address (the name quoted when it holds a space, a quote or a
// control character), and serves until SIGINT or SIGTERM. Then it stops:
// no new clients, the QUIC endpoint closed, every session's process group
// asked to end (SIGHUP) and killed after a grace of 2 s, the trace lines
// and the log written out, and exit 0, within about 8 s in all.
// Standard error (the broker's trace lines among it) goes to a rotated log,
// <home>/logs/qev-daemon.log, at most two files of 16 MiB, unless --log
// names another file or "-" (leave standard error alone).
// Exit codes: 0 for --help, 2 for bad arguments, 1 when the host or the
// broker cannot be set up (a node.key that others may read among it).
#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "broker/broker.h"
#include "broker/status.h"
#include "daemon/args.h"
#include "daemon/rotating_log.h"
#include "net/endpoint_addr.h"
#include "nethost/host_from_home.h"
#include "nethost/local_state.h"
#include "pairing/join.h"
#include "platform/descriptor_limit.h"
#include "platform/guarded_thread.h"
#include "platform/log.h"
#include "platform/memory.h"
#include "platform/path_text.h"
#include "platform/program_args.h"
#include "platform/stderr_tap.h"
#include "platform/termination.h"
#include "store/home.h"
#include "store/identity.h"

namespace {

using namespace qev;

// Freed memory the allocator keeps per heap: a few frames' worth of the
// buffers every stream chunk and client frame passes through.
constexpr std::size_t kKeptFreedMemory = 8u << 20;

// The stop: how long the sessions' programs have to end after their hang-up,
// and how long each of the trace queue, the status writer and the log may
// take to be written out.
constexpr std::chrono::milliseconds kStopGrace{2000};
constexpr std::chrono::milliseconds kStopFlush{1000};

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
  if (parsed->help) {
    std::fprintf(stdout, "%s\n%s", std::string(daemon::kUsage).c_str(), std::string(daemon::kHelp).c_str());
    return 0;
  }
  // Made before anything else runs, so that every failure can be told,
  // even once the process has run out of threads.
  if (auto started = platform::start_trace_writer(); !started) {
    return fail(1, platform::thread_start_failed("trace writer", started.error()));
  }
  // Each session holds a few descriptors; the usual default soft limit
  // (1024) would stop spawning at a few hundred sessions.
  if (auto limit = platform::raise_descriptor_limit(); !limit) {
    std::fprintf(stderr, "qev-daemon: descriptor limit stays: %s\n", limit.error().message().c_str());
  }

  std::shared_ptr<nethost::Host> host;
  if (parsed->net) {
    // A secret key others may read names a node anybody could be.
    auto dir = store::identity_dir();
    if (!dir) return fail(1, "identity folder: " + dir.error().message());
    if (auto exposed = store::exposed_key_file(*dir / nethost::kNodeKeyFile)) {
      return fail(1, "node key " + *exposed);
    }
    nethost::LocalHostOptions options;
    options.listen = parsed->listen;
    auto built = nethost::host_from_home(options);
    if (!built) return fail(1, "network host: " + built.error());
    host = *built;
  }

  auto journal = store::default_journal_path();
  if (!journal) return fail(1, "journal: " + journal.error().message());
  broker::BindOptions options;
  options.name = parsed->name;
  options.journal = *journal;
  options.net = host;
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
  auto bound = broker::bind(std::move(options));
  if (!bound) return fail(1, "bind failed: " + bound.error());
  broker::Broker broker = *bound;

  std::unique_ptr<daemon::RotatingLog> log;
  std::shared_ptr<platform::StderrTap> tap;
  std::future<void> log_written;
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
    auto started_tap = platform::StderrTap::start();
    if (!started_tap) return fail(1, "log: " + started_tap.error());
    tap = std::make_shared<platform::StderrTap>(std::move(*started_tap));
    auto written = std::make_shared<std::promise<void>>();
    log_written = written->get_future();
    auto writer = platform::start_detached("log writer", [tap, written, log = log.get()] {
      // Set however the thread leaves.
      struct Done {
        std::shared_ptr<std::promise<void>> written;
        ~Done() { written->set_value(); }
      } done{written};
      std::vector<char> buf(1 << 16);
      for (;;) {
        auto n = tap->read(buf);
        if (!n || *n == 0) return;
        log->write(std::string_view(buf.data(), *n));
      }
    });
    if (!writer) {
      tap->end_capture();
      return fail(1, "log: " + platform::thread_start_failed("log writer", writer.error()));
    }
  }

  std::string line = fmt::format("qev-daemon: socket {}", daemon::quoted_name(parsed->name));
  if (host) {
    line += fmt::format(" node {} udp {}", host->node_id(), net::socket_addr_to_string(host->endpoint()->local_addr()));
  } else {
    line += " net off";
  }

  // Set before the stop shuts the listener: the loop's end is no news then.
  auto stopping = std::make_shared<std::atomic<bool>>(false);
  auto accepting = platform::start_detached("accept loop", [broker, stopping] {
    broker::BrokerError err = broker.serve();
    if (!stopping->load()) platform::trace_line("qev-daemon: accepting stopped: " + err + "\n");
  });
  if (!accepting) {
    if (tap) tap->end_capture();
    return fail(1, platform::thread_start_failed("accept loop", accepting.error()));
  }
  std::fprintf(stdout, "%s\n", line.c_str());
  std::fflush(stdout);
  if (log) log->write(line + "\n");

  int sig = platform::wait_for_termination();
  platform::trace_line(fmt::format("qev-daemon: stopping on signal {}\n", sig));
  stopping->store(true);
  // Peers hear of the end at once rather than at their idle time-out.
  if (host) host->endpoint()->close();
  // No new clients, the connected ones shut down, and programs that ignore
  // the hang-up killed: none is left running, reparented and out of reach.
  if (size_t left = broker.stop(kStopGrace).sessions_left; left > 0) {
    platform::trace_line(fmt::format("qev-daemon: {} sessions still running at exit\n", left));
  }
  // The sessions' last status changes, then every queued line, then the log.
  (void)broker::flush_status(kStopFlush);
  platform::trace_line("qev-daemon: stopped\n");
  (void)platform::flush_trace(kStopFlush);
  if (tap) {
    tap->end_capture();
    (void)log_written.wait_for(kStopFlush);
  }
  std::fflush(stdout);
  std::fflush(stderr);
  // Connection threads are detached and may be inside the broker: leave
  // without running destructors under them.
  std::_Exit(0);
}
