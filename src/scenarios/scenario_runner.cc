/*
 * Turns the command-line words into Options, picks the matching table entries and runs them on a
 * small pool of workers. The workers claim entries through one shared index and hand each to
 * run_one, which starts a further thread so that the worker can stop waiting at the time limit.
 * The output, the failures and the passed count share one mutex until the pool is joined; after
 * that the summary is written without it. A scenario past its limit keeps running on a detached
 * thread, which is why exit_now ends the process without the usual teardown.
 */
#include "scenarios/scenario_runner.h"

#include <atomic>
#include <climits>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/decimal.h"
#include "platform/quoted_text.h"

namespace qev::scenarios {
namespace {

enum class Format { kPretty, kTerse, kJson };

struct Options {
  // Views of the caller's argument text, which must outlive the Options.
  std::vector<std::string_view> filters;
  bool exact = false;
  bool list = false;
  bool help = false;
  unsigned threads = 0;  // 0: one per core
  std::chrono::seconds time_limit = kDefaultScenarioTimeLimit;
  Format format = Format::kPretty;
};

constexpr std::string_view kUsage =
    "Usage: qev-scenarios [OPTIONS] [FILTER...]\n"
    "\n"
    "Runs the end-to-end scenarios whose names contain a FILTER (all when none is given).\n"
    "\n"
    "Options:\n"
    "  --exact             match FILTERs against whole names\n"
    "  --test-threads N    run N scenarios at once (default: one per core; 1 runs them in turn)\n"
    "  --format FORMAT     pretty (default), terse, or json (one JSON object per line)\n"
    "  --time-limit SECS   fail a scenario still running after SECS seconds and go on\n"
    "                      (default 60; a last resort, each scenario has its own watchdog)\n"
    "  --list              list the scenarios and exit\n"
    "  --help              show this text\n";

// Zero is refused because Options::threads uses it for "one per core". The upper bound is checked
// before the cast, which would otherwise wrap: with a 32-bit unsigned, 4294967297 would become 1.
std::optional<unsigned> parse_count(std::string_view v) {
  auto n = platform::parse_decimal(v);
  if (!n || *n == 0 || *n > UINT_MAX) return std::nullopt;
  return static_cast<unsigned>(*n);
}

// Gives the error text, or nothing on success; after an error `o` may be partly filled. A repeated
// option overrides the earlier one, while filters add up.
std::optional<std::string> parse_options(std::span<const std::string_view> args, Options& o) {
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view a = args[i];
    // Takes "--flag=value" or "--flag value"; the second form advances `i`, so the loop does not
    // see the value as a word of its own. "--test-threads8" fits neither form and ends in that
    // option's error.
    auto value = [&](std::string_view flag) -> std::optional<std::string_view> {
      if (a.starts_with(flag) && a.size() > flag.size() && a[flag.size()] == '=')
        return a.substr(flag.size() + 1);
      if (a == flag && i + 1 < args.size()) return args[++i];
      return std::nullopt;
    };
    if (a == "--exact") {
      o.exact = true;
    } else if (a == "--list") {
      o.list = true;
    } else if (a == "--help" || a == "-h") {
      o.help = true;
    } else if (a.starts_with("--test-threads")) {
      auto v = value("--test-threads");
      auto n = v ? parse_count(*v) : std::nullopt;
      if (!n) return "--test-threads needs a whole number of at least 1";
      o.threads = *n;
    } else if (a.starts_with("--time-limit")) {
      auto v = value("--time-limit");
      auto n = v ? parse_count(*v) : std::nullopt;
      if (!n) return "--time-limit needs a whole number of seconds, at least 1";
      o.time_limit = std::chrono::seconds(*n);
    } else if (a.starts_with("--format")) {
      auto v = value("--format");
      // An empty optional compares unequal to any text, so a missing value reaches the same error
      // as a wrong one.
      if (v == "pretty") o.format = Format::kPretty;
      else if (v == "terse") o.format = Format::kTerse;
      else if (v == "json") o.format = Format::kJson;
      else return "--format needs one of pretty, terse, json";
    } else if (a.starts_with("-")) {
      return "unknown option " + std::string(a);
    } else {
      o.filters.push_back(a);
    }
  }
  return std::nullopt;
}

bool selected(const Options& o, std::string_view name) {
  if (o.filters.empty()) return true;
  for (auto f : o.filters) {
    // One matching filter is enough. An empty filter is found in every name, but with --exact it
    // equals only an empty name.
    if (o.exact ? name == f : name.find(f) != std::string_view::npos) return true;
  }
  return false;
}

// Runs a scenario function on the calling thread; the failure message, if
// any.
std::optional<std::string> run_here(void (*run)()) {
  // An exception that leaves a thread's function ends the whole process, so both handlers are
  // needed to keep one failing scenario from stopping the others.
  try {
    run();
    return std::nullopt;
  } catch (const std::exception& e) {
    return std::string(e.what());
  } catch (...) {
    return std::string("scenario stopped with an unknown error");
  }
}

// Runs one scenario on a thread of its own and waits up to `limit` for it;
// the failure message, if any. A scenario still running then is failed and
// left to itself (a thread cannot be stopped from outside), so the run goes
// on and its summary is always printed.
std::optional<std::string> run_one(const Scenario& s, std::chrono::seconds limit) {
  struct Outcome {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    std::optional<std::string> failure;
  };
  // Shared, because after a timeout run_one returns while the thread still needs the mutex and the
  // fields. The thread copies the function pointer rather than refer to `s` for the same reason.
  auto outcome = std::make_shared<Outcome>();
  std::thread([outcome, run = s.run] {
    // The scenario runs before the lock is taken. Were the lock held meanwhile, wait_for could not
    // get it back at the limit and would wait for the scenario after all.
    auto failure = run_here(run);
    std::lock_guard lock(outcome->mu);
    outcome->failure = std::move(failure);
    outcome->done = true;
    outcome->cv.notify_all();
  }).detach();
  std::unique_lock lock(outcome->mu);
  // The predicate covers a scenario that ends before the wait begins, as well as spurious
  // wake-ups. It is checked once more at the limit, so one that has just finished still counts as
  // finished.
  if (!outcome->cv.wait_for(lock, limit, [&] { return outcome->done; })) {
    return "scenario still running after " + std::to_string(limit.count()) +
           " s (the runner's time limit): it waits on something without a deadline";
  }
  return std::move(outcome->failure);
}

}  // namespace

int run_scenarios(std::span<const Scenario> scenarios, std::span<const std::string_view> args,
                  std::ostream& out, std::ostream& err) {
  Options o;
  if (auto bad = parse_options(args, o)) {
    err << "error: " << *bad << "\n\n" << kUsage;
    return 2;
  }
  if (o.help) {
    out << kUsage;
    return 0;
  }
  // Pointers into the caller's table, in table order.
  std::vector<const Scenario*> chosen;
  for (const auto& s : scenarios) {
    if (selected(o, s.name)) chosen.push_back(&s);
  }
  if (o.list) {
    for (auto* s : chosen) out << s->name << ": scenario\n";
    out << chosen.size() << " scenarios\n";
    return 0;
  }

  // hardware_concurrency may give 0 when the number is unknown, so at least one worker is forced.
  unsigned threads = o.threads ? o.threads : std::max(1u, std::thread::hardware_concurrency());
  // No more workers than scenarios: 8 cores and 3 scenarios give 3. An empty selection still
  // counts as 1, which keeps the number valid.
  threads = std::min<unsigned>(threads, std::max<size_t>(chosen.size(), 1));

  if (o.format == Format::kJson) {
    out << "{\"type\":\"suite\",\"event\":\"started\",\"count\":" << chosen.size() << "}\n";
  } else {
    out << "\nrunning " << chosen.size() << " scenario" << (chosen.size() == 1 ? "" : "s")
        << "\n";
  }
  out.flush();

  std::mutex mu;  // guards `out` and the results below
  std::vector<std::pair<std::string_view, std::string>> failures;
  size_t passed = 0;
  std::atomic<size_t> next{0};

  auto worker = [&] {
    // Each increment hands out a different index, so no scenario runs twice. With 3 scenarios and
    // 2 workers, 0, 1 and 2 are run, and the workers stop on drawing 3 and 4.
    for (size_t i = next++; i < chosen.size(); i = next++) {
      const Scenario& s = *chosen[i];
      auto failure = run_one(s, o.time_limit);
      // Taken only after run_one has returned, so scenarios overlap while their result lines do
      // not.
      std::lock_guard lock(mu);
      if (failure) failures.emplace_back(s.name, *failure);
      else ++passed;
      switch (o.format) {
        case Format::kPretty:
          out << "scenario " << s.name << " ... " << (failure ? "FAILED" : "ok") << "\n";
          break;
        case Format::kTerse:
          out << (failure ? 'F' : '.');
          break;
        case Format::kJson:
          out << "{\"type\":\"scenario\",\"name\":" << platform::quoted_text(s.name, platform::ControlEscape::kJson) << ",\"event\":\""
              << (failure ? "failed" : "ok") << "\"";
          if (failure) out << ",\"message\":" << platform::quoted_text(*failure, platform::ControlEscape::kJson);
          out << "}\n";
          break;
      }
      out.flush();
    }
  };
  std::vector<std::thread> pool;
  // Starts at 1 because the calling thread is a worker too; with one thread the pool stays empty
  // and the scenarios run in turn.
  for (unsigned t = 1; t < threads; ++t) pool.emplace_back(worker);
  worker();
  // After the joins nothing else touches the results. Scenarios left running hold only their own
  // Outcome.
  for (auto& t : pool) t.join();

  if (o.format == Format::kJson) {
    out << "{\"type\":\"suite\",\"event\":\"" << (failures.empty() ? "ok" : "failed")
        << "\",\"passed\":" << passed << ",\"failed\":" << failures.size() << "}\n";
  } else {
    if (o.format == Format::kTerse) out << "\n";
    if (!failures.empty()) {
      out << "\nfailures:\n";
      // In the order the scenarios finished, which may differ from the table's order with several
      // workers.
      for (auto& [name, message] : failures) {
        out << "\n---- " << name << " ----\n" << message << "\n";
      }
      out << "\nfailed scenarios:\n";
      for (auto& [name, message] : failures) out << "    " << name << "\n";
    }
    out << "\n" << passed << " passed, " << failures.size() << " failed\n";
  }
  out.flush();
  // A selection that matched nothing has no failures and so gives 0.
  return failures.empty() ? 0 : 101;
}

// _Exit runs no exit handlers or static destructors, which could destroy objects a leftover
// scenario still uses. It need not flush buffered output either, so that is done first.
void exit_now(int status) {
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  std::_Exit(status);
}

}  // namespace qev::scenarios
