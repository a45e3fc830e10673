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
// Standard error and the event lines go to a rotated log,
// <home>/logs/qev-daemon.log, the trace lines to qev-daemon-trace.log beside
// it, each at most two files of 16 MiB, unless --log names another file
// (its trace file: "-trace" before the extension) or "-" (everything stays
// on standard error).
// Exit codes: 0 for --help, 2 for bad arguments, 1 when the host or the
// broker cannot be set up (a node.key that others may read among it).
#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "broker/broker.h"
#include "broker/status.h"
#include "daemon/args.h"
#include "daemon/logs.h"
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

// A step that fails has told why on standard error; main exits with this.
using ExitCode = int;
template <typename T>
using Step = std::expected<T, ExitCode>;

std::unexpected<ExitCode> fail(ExitCode code, const std::string& text) {
  std::fprintf(stderr, "qev-daemon: %s\n", text.c_str());
  return std::unexpected(code);
}

// The command line. --help ends the program with 0, a bad one with 2.
Step<daemon::DaemonArgs> read_args(int argc, char** argv) {
  const std::vector<std::string> arg_text = platform::program_arguments(argc, argv);
  std::vector<std::string_view> args(arg_text.begin(), arg_text.end());
  auto parsed = daemon::parse_args(args);
  if (!parsed) {
    std::fprintf(stderr, "qev-daemon: %s\n%s\n", parsed.error().c_str(), std::string(daemon::kUsage).c_str());
    return std::unexpected(2);
  }
  if (parsed->help) {
    std::fprintf(stdout, "%s\n%s", std::string(daemon::kUsage).c_str(), std::string(daemon::kHelp).c_str());
    return std::unexpected(0);
  }
  return std::move(*parsed);
}

// What the process needs before anything can fail: the writer of the log
// queue (so that every failure can be told, even once the process has run
// out of threads) and room for descriptors.
Step<void> prepare_process() {
  if (auto started = platform::start_trace_writer(); !started) {
    return fail(1, platform::thread_start_failed("trace writer", started.error()));
  }
  // Each session holds a few descriptors; the usual default soft limit
  // (1024) would stop spawning at a few hundred sessions.
  if (auto limit = platform::raise_descriptor_limit(); !limit) {
    platform::event_line(fmt::format("qev-daemon: descriptor limit stays: {}\n", limit.error().message()));
  }
  return {};
}

// The network host of the home folder's identity; none with --no-net.
Step<std::shared_ptr<nethost::Host>> build_net_host(const daemon::DaemonArgs& args) {
  if (!args.net) return nullptr;
  // A secret key others may read names a node anybody could be.
  auto dir = store::identity_dir();
  if (!dir) return fail(1, "identity folder: " + dir.error().message());
  if (auto exposed = store::exposed_key_file(*dir / nethost::kNodeKeyFile)) {
    return fail(1, "node key " + *exposed);
  }
  nethost::LocalHostOptions options;
  options.listen = args.listen;
  auto built = nethost::host_from_home(options);
  if (!built) return fail(1, "network host: " + built.error());
  return *built;
}

// The broker on the local socket, its journal in the home folder, pair-join
// on the host's runtime and endpoint.
Step<broker::Broker> bind_broker(const daemon::DaemonArgs& args, const std::shared_ptr<nethost::Host>& host) {
  auto journal = store::default_journal_path();
  if (!journal) return fail(1, "journal: " + journal.error().message());
  broker::BindOptions options;
  options.name = args.name;
  options.journal = *journal;
  options.net = host;
  broker::PairJoin join = pairing::make_pair_join([host](broker::NetHost&) -> std::optional<pairing::JoinPlace> {
    if (!host) return std::nullopt;
    return pairing::JoinPlace{&host->runtime(), host->endpoint()};
  });
  // Once joined, the host holds subnet material: later peers are admitted
  // by the seed proof.
  options.pair_join = [join, host](broker::NetHost& net, const std::string& subnet, const std::string& code,
                                   const std::optional<broker::EndpointAddrJson>& responder) {
    auto joined = join(net, subnet, code, responder);
    auto dir = store::identity_dir();
    if (joined && host && dir) host->set_subnet_source(nethost::store_subnet_source(*dir));
    return joined;
  };
  auto bound = broker::bind(std::move(options));
  if (!bound) return fail(1, "bind failed: " + bound.error());
  return *bound;
}

// The log files, standard error tapped into the log and the log queue
// writing to them; none with --log -. Never destroyed: their threads write
// until the process ends.
Step<daemon::DaemonLogs*> open_logs(const daemon::DaemonArgs& args) {
  if (args.log == "-") return nullptr;
  std::filesystem::path path;
  if (args.log) {
    path = platform::path_from_utf8(*args.log);
  } else {
    auto home = store::home_dir();
    if (!home) return fail(1, "log: " + home.error().message());
    path = *home / "logs" / "qev-daemon.log";
  }
  auto* logs = new daemon::DaemonLogs(path);
  if (auto opened = logs->open(); !opened) return fail(1, "log: " + opened.error());
  if (auto tapped = logs->tap_standard_error(); !tapped) return fail(1, "log: " + tapped.error());
  platform::set_log_outputs(logs->trace_output(), logs->event_output());
  return logs;
}

// The accept loop on a thread of its own, then the start line on standard
// output and in the log. `stopping` is set before the stop shuts the
// listener: the loop's end is no news then.
Step<void> serve(const daemon::DaemonArgs& args, const broker::Broker& broker,
                 const std::shared_ptr<nethost::Host>& host, daemon::DaemonLogs* logs,
                 const std::shared_ptr<std::atomic<bool>>& stopping) {
  std::string line = fmt::format("qev-daemon: socket {}", daemon::quoted_name(args.name));
  if (host) {
    line += fmt::format(" node {} udp {}", host->node_id(), net::socket_addr_to_string(host->endpoint()->local_addr()));
  } else {
    line += " net off";
  }
  auto accepting = platform::start_detached("accept loop", [broker, stopping] {
    broker::BrokerError err = broker.serve();
    if (!stopping->load()) platform::event_line("qev-daemon: accepting stopped: " + err + "\n");
  });
  if (!accepting) {
    if (logs) logs->end(kStopFlush);
    return fail(1, platform::thread_start_failed("accept loop", accepting.error()));
  }
  std::fprintf(stdout, "%s\n", line.c_str());
  std::fflush(stdout);
  if (logs) logs->write_event(line + "\n");
  return {};
}

// No new clients, peers told, every session ended, then the last lines
// written out.
void stop(int sig, const broker::Broker& broker, const std::shared_ptr<nethost::Host>& host,
          daemon::DaemonLogs* logs, std::atomic<bool>& stopping) {
  platform::event_line(fmt::format("qev-daemon: stopping on signal {}\n", sig));
  stopping.store(true);
  // Peers hear of the end at once rather than at their idle time-out.
  if (host) host->endpoint()->close();
  // No new clients, the connected ones shut down, and programs that ignore
  // the hang-up killed: none is left running, reparented and out of reach.
  if (size_t left = broker.stop(kStopGrace).sessions_left; left > 0) {
    platform::event_line(fmt::format("qev-daemon: {} sessions still running at exit\n", left));
  }
  // The sessions' last status changes, then every queued line, then the log.
  (void)broker::flush_status(kStopFlush);
  platform::event_line("qev-daemon: stopped\n");
  (void)platform::flush_trace(kStopFlush);
  if (logs) logs->end(kStopFlush);
  std::fflush(stdout);
  std::fflush(stderr);
}

}  // namespace

int main(int argc, char** argv) {
  // Windows' C runtime buffers standard error fully when it is a file or a
  // pipe (the log's is one): each line must reach the log when written, as
  // it does on POSIX systems, where standard error is never buffered.
  std::setvbuf(stderr, nullptr, _IONBF, 0);
  platform::hold_termination_requests();
  platform::keep_freed_memory(kKeptFreedMemory);

  auto args = read_args(argc, argv);
  if (!args) return args.error();
  if (auto prepared = prepare_process(); !prepared) return prepared.error();
  auto host = build_net_host(*args);
  if (!host) return host.error();
  auto broker = bind_broker(*args, *host);
  if (!broker) return broker.error();
  auto logs = open_logs(*args);
  if (!logs) return logs.error();
  auto stopping = std::make_shared<std::atomic<bool>>(false);
  if (auto served = serve(*args, *broker, *host, *logs, stopping); !served) return served.error();

  stop(platform::wait_for_termination(), *broker, *host, *logs, *stopping);
  // Connection threads are detached and may be inside the broker: leave
  // without running destructors under them.
  std::_Exit(0);
}
