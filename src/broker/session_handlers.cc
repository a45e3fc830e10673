// "spawn", "kill", "resize", "sessions", "brain-restart" and the exit watcher.
#include <fmt/format.h>

#include <condition_variable>
#include <thread>

#include "broker/connection.h"
#include "broker/handlers.h"
#include "platform/guarded_thread.h"
#include "platform/thread_group.h"
#include "term/program_resolution.h"
#include "wire/frames.h"
#include "wire/session_records.h"

namespace qev::broker {
namespace {

// A one-shot signal: set once, waited for by anyone.
class Latch {
 public:
  void set() {
    {
      std::lock_guard lock(mu_);
      set_ = true;
    }
    cv_.notify_all();
  }
  void wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return set_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool set_ = false;
};

bool holds_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// Why the request cannot be started as sent, naming the field: the system
// takes these texts as strings that end at a NUL byte, so one holding a NUL
// would be cut short without a word (and another program run), and an
// environment name holding "=" would set another variable.
std::optional<std::string> unsafe_spawn_field(const wire::SpawnReq& req) {
  if (holds_nul(req.program)) return "program: holds a NUL byte";
  for (size_t i = 0; i < req.args.size(); ++i) {
    if (holds_nul(req.args[i])) return fmt::format("args[{}]: holds a NUL byte", i);
  }
  if (req.cwd && holds_nul(*req.cwd)) return "cwd: holds a NUL byte";
  for (const auto& [name, value] : req.env) {
    if (name.empty()) return "env: a name is empty";
    if (holds_nul(name)) return "env: a name holds a NUL byte";
    if (name.find('=') != std::string::npos) return fmt::format("env: name \"{}\" holds \"=\"", name);
    if (holds_nul(value)) return fmt::format("env: the value of {} holds a NUL byte", name);
  }
  if (req.translation_binary && holds_nul(*req.translation_binary)) {
    return "translation_binary: holds a NUL byte";
  }
  return std::nullopt;
}

// Ends a program whose session could not be made, so none is left behind.
void end_program(term::PtySurface& surface) {
  surface.kill();
  (void)surface.wait();
}

std::expected<std::unique_ptr<term::PtySurface>, term::PtyError> spawn_command(
    const wire::SpawnReq& req) {
  term::ResolvedCommand resolved = term::resolve_command(req.program);
  term::PtyCommand command;
  command.program = std::move(resolved.program);
  command.args = std::move(resolved.args);
  command.args.insert(command.args.end(), req.args.begin(), req.args.end());
  command.cwd = req.cwd;
  for (const auto& [name, value] : req.env) command.env.emplace_back(name, value);
  return term::spawn_on_pty(std::move(command), term::SurfaceSize{req.rows, req.cols});
}

// Waits for the program, removes the session from the map (only once the
// spawn has inserted it), then finishes the session: once the reader has
// handed on the program's last output (or a second after the program ended,
// should something else hold the terminal open), every subscriber's pump
// writes "exit" behind the frames queued before it. Removing first means a
// client that has seen "exit" never finds the session still counted.
void watch_exit(uint64_t session_id, std::shared_ptr<term::PtySurface> surface,
                SessionLogPtr log, SessionMapPtr sessions, std::shared_ptr<Latch> inserted,
                bool lose_exit) {
  // The spawn settles (inserts the session or gives up) at once; the latch
  // is let go before the wait for the program, which may last for days.
  inserted->wait();
  inserted.reset();
  auto status = surface->wait();
  const auto output_deadline = std::chrono::steady_clock::now() + kOutputEndWait;
  std::shared_ptr<HostedSession> removed;
  {
    std::lock_guard lock(sessions->mu);
    auto it = sessions->by_id.find(session_id);
    if (it != sessions->by_id.end()) {
      removed = std::move(it->second);
      sessions->by_id.erase(it);
    }
  }
  sessions->changed.notify_all();
  if (status && !lose_exit) {
    finish_session(log, wire::exit_frame(session_id, status->code), output_deadline);
  }
}

}  // namespace

std::shared_ptr<HostedSession> find_session(BrokerState& broker, uint64_t session_id) {
  std::lock_guard lock(broker.sessions->mu);
  auto it = broker.sessions->by_id.find(session_id);
  if (it == broker.sessions->by_id.end()) return nullptr;
  return it->second;
}

HandlerResult<uint64_t> handle_spawn(BrokerState& broker, const wire::Envelope& request,
                                     const wire::ConnWriterPtr& conn) {
  auto req = wire::from_json<wire::SpawnReq>(request.payload);
  if (!req) return std::unexpected(fmt::format("bad spawn payload: {}", req.error()));
  if (auto bad = unsafe_spawn_field(*req)) return std::unexpected("bad spawn " + *bad);
  if (broker.faults.drop_spawn_env) req->env.clear();
  auto spawned = spawn_command(*req);
  if (!spawned) return std::unexpected(fmt::format("spawn failed: {}", spawned.error().message()));
  std::shared_ptr<term::PtySurface> surface(std::move(*spawned));

  // From here on the program runs: every failure ends it before it returns.
  const uint64_t session_id = broker.next_session_id.fetch_add(1, std::memory_order_relaxed);
  const std::optional<uint32_t> pid = surface->pid();
  auto input =
      InputWriter::create(surface, req->endpoint, broker.input_room_wait, broker.threads.get());
  if (!input) {
    end_program(*surface);
    return std::unexpected(
        fmt::format("spawn failed: {}", platform::thread_start_failed("input writer", input.error())));
  }
  auto log = std::make_shared<SessionLog>(session_id, broker.ring_capacity, req->endpoint,
                                          req->rows, req->cols, broker.threads);
  {
    std::lock_guard lock(log->mu);
    auto set = log->log.set_controller(conn, std::nullopt, 0);
    if (!set) {
      end_program(*surface);
      return std::unexpected(
          fmt::format("spawn failed: {}", platform::thread_start_failed("output pump", set.error())));
    }
    if (broker.faults.skip_sequence_numbers) log->log.skip_sequence_numbers();
  }
  // The spawner learns nothing more of a session that is given up.
  auto give_up = [&] {
    {
      std::lock_guard lock(log->mu);
      log->log.remove_subscriber(conn);
    }
    end_program(*surface);
  };
  // While more output is ready, chunks queue without waking the pumps;
  // they are woken every few chunks and whenever the reader catches up.
  auto reader = term::spawn_reader(
      *surface, [log](std::string_view chunk) { drain(log, chunk, Wake::kDeferred); },
      [log] { end_of_output(log); }, [log] { wake_subscribers(log); }, broker.threads.get());
  if (!reader) {
    give_up();
    return std::unexpected(fmt::format("drain failed: {}", reader.error().message()));
  }
  auto inserted = std::make_shared<Latch>();
  // Released whatever happens below, so the watcher never waits for good.
  std::unique_ptr<Latch, void (*)(Latch*)> release_watcher(inserted.get(),
                                                           [](Latch* l) { l->set(); });
  auto watching = platform::start_detached_in(
      broker.threads.get(), "exit_watcher", [session_id, surface, log, sessions = broker.sessions, inserted,
                       effects = broker.effects, lose_exit = broker.faults.lose_exit]() mutable {
        watch_exit(session_id, std::move(surface), std::move(log), std::move(sessions),
                   std::move(inserted), lose_exit);
        effects->forget_session_inputs(session_id);
      });
  if (!watching) {
    give_up();
    return std::unexpected(
        fmt::format("spawn failed: {}", platform::thread_start_failed("exit watcher", watching.error())));
  }
  InjectStatePtr inject;
  if (req->translation_binary) {
    inject = start_translation(req->endpoint, *input, *req->translation_binary, broker.threads.get());
  }
  auto session = std::make_shared<HostedSession>(HostedSession{
      surface, std::move(*input), std::move(*reader), log, req->endpoint, std::move(inject)});
  if (broker.faults.late_session_insert) std::this_thread::sleep_for(kLateSessionInsert);
  bool closed = false;
  {
    std::lock_guard lock(broker.sessions->mu);
    closed = broker.sessions->closed;
    if (!closed) broker.sessions->by_id.emplace(session_id, std::move(session));
  }
  if (closed) {
    // The broker stops: it would never end this session.
    give_up();
    return std::unexpected("spawn failed: the broker is stopping");
  }
  broker.sessions->changed.notify_all();
  release_watcher.reset();
  send_record(conn, "spawned", wire::Spawned{session_id, pid}, "Spawned");
  return session_id;
}

HandlerResult<> handle_kill(BrokerState& broker, const wire::Envelope& request) {
  auto req = wire::from_json<wire::KillReq>(request.payload);
  if (!req) return std::unexpected(fmt::format("bad kill payload: {}", req.error()));
  std::lock_guard lock(broker.sessions->mu);
  auto it = broker.sessions->by_id.find(req->session_id);
  if (it == broker.sessions->by_id.end()) {
    return std::unexpected(fmt::format("no such session {}", req->session_id));
  }
  it->second->surface->kill();
  return {};
}

HandlerResult<> handle_resize(BrokerState& broker, const wire::Envelope& request,
                              const wire::ConnWriterPtr& conn) {
  auto req = wire::from_json<wire::ResizeReq>(request.payload);
  if (!req) return std::unexpected(fmt::format("bad resize payload: {}", req.error()));
  auto session = find_session(broker, req->session_id);
  if (!session) return std::unexpected(fmt::format("no such session {}", req->session_id));
  {
    std::lock_guard lock(session->output_log->mu);
    if (!session->output_log->log.is_controller(conn)) {
      return std::unexpected(std::string(
          "resize is controller-exclusive: only the interactive controller may resize"));
    }
  }
  auto resized = session->surface->resize(term::SurfaceSize{req->rows, req->cols});
  if (!resized) return std::unexpected(fmt::format("resize failed: {}", resized.error().message()));
  std::lock_guard lock(session->output_log->mu);
  session->output_log->log.resize(req->rows, req->cols);
  return {};
}

void list_sessions(BrokerState& broker, const wire::ConnWriterPtr& conn) {
  std::vector<std::pair<uint64_t, std::shared_ptr<HostedSession>>> all;
  {
    std::lock_guard lock(broker.sessions->mu);
    all.assign(broker.sessions->by_id.begin(), broker.sessions->by_id.end());
  }
  wire::SessionsReply reply;
  for (const auto& [id, session] : all) {
    wire::SessionInfo info;
    info.session_id = id;
    info.endpoint = session->endpoint;
    {
      std::lock_guard lock(session->output_log->mu);
      info.resume_seq = session->output_log->log.resume_seq();
      info.controller_by = session->output_log->log.controller_by();
    }
    reply.sessions.push_back(std::move(info));
  }
  send_record(conn, "sessions-reply", std::move(reply), "SessionsReply");
}

void handle_brain_restart(BrokerState& broker, const wire::ConnWriterPtr& conn) {
  bool honored = false;
  if (broker.brain_restart) {
    broker.brain_restart->store(true);
    honored = true;
  }
  send_record(conn, "brain-restarted", wire::BrainRestarted{honored}, "BrainRestarted");
}

}  // namespace qev::broker
