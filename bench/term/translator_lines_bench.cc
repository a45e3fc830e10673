// Reading a translation binary's output: the line splitter alone, and the
// reader thread end to end (a binary writing through a pipe, lines decoded
// and sent on the command channel).
//
// 32 MiB without a line feed must cost one pass (it used to be rescanned on
// every read: 3.4 s), and many short lines must not be slowed by it.

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <variant>

#include <benchmark/benchmark.h>

#include "term/line_splitter.h"
#include "term/translator.h"

namespace qev::term {
namespace {

constexpr std::int64_t kStreamBytes = 32 << 20;

// Feeds `stream` to a splitter in reads of kTranslatorReadSize.
std::int64_t split_all(const std::string& stream) {
  LineSplitter lines(kMaxTranslatorLine);
  std::int64_t events = 0;
  for (std::size_t at = 0; at < stream.size(); at += kTranslatorReadSize) {
    lines.feed(std::string_view(stream).substr(at, kTranslatorReadSize));
    while (auto event = lines.next()) {
      benchmark::DoNotOptimize(event->text.data());
      ++events;
    }
  }
  if (lines.finish()) ++events;
  return events;
}

void BM_SplitterNoLineFeed(benchmark::State& state) {
  const std::string stream(kStreamBytes, 'x');
  for (auto _ : state) {
    if (split_all(stream) != 1) return state.SkipWithError("expected one report");
  }
  state.SetBytesProcessed(state.iterations() * kStreamBytes);
}

void BM_SplitterShortLines(benchmark::State& state) {
  const std::string line = "{\"text\":\"x\"}\n";
  std::string stream;
  while (stream.size() + line.size() <= static_cast<std::size_t>(kStreamBytes)) stream += line;
  const std::int64_t count = static_cast<std::int64_t>(stream.size() / line.size());
  for (auto _ : state) {
    if (split_all(stream) != count) return state.SkipWithError("lines lost");
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(stream.size()));
  state.SetItemsProcessed(state.iterations() * count);
}

// A binary that writes `body` (shell) and then a commit, for the reader.
class Script {
 public:
  explicit Script(const std::string& body) {
    dir_ = std::filesystem::temp_directory_path() /
           ("qev-term-bench-" + std::to_string(reinterpret_cast<std::uintptr_t>(this)));
    std::filesystem::create_directories(dir_);
    path_ = (dir_ / "bin").string();
    std::ofstream(path_) << "#!/bin/sh\n" << body << "\nprintf '\\n{\"commit\":true}\\n'\n";
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all);
  }
  ~Script() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::filesystem::path dir_;
  std::string path_;
};

// Runs the binary once; the number of commands before its commit.
std::int64_t read_until_commit(const Script& script, benchmark::State& state) {
  auto [tx, rx] = platform::unbounded_channel<KeyCmd>();
  auto translator = spawn_translator(script.path(), std::move(tx));
  if (!translator) {
    state.SkipWithError(translator.error().message().c_str());
    return -1;
  }
  std::int64_t commands = 0;
  for (;;) {
    auto cmd = rx.recv_for(std::chrono::seconds(60));
    if (!cmd) {
      state.SkipWithError("no commit");
      return -1;
    }
    if (std::holds_alternative<Commit>(*cmd)) return commands;
    ++commands;
  }
}

void BM_ReaderNoLineFeed(benchmark::State& state) {
  // One report line on standard error per run.
  Script script("head -c " + std::to_string(kStreamBytes) + " /dev/zero | tr '\\0' x");
  for (auto _ : state) {
    if (read_until_commit(script, state) != 0) return;
  }
  state.SetBytesProcessed(state.iterations() * kStreamBytes);
}

void BM_ReaderShortLines(benchmark::State& state) {
  constexpr std::int64_t kLines = 1 << 20;
  Script script("yes '{\"text\":\"x\"}' | head -n " + std::to_string(kLines));
  for (auto _ : state) {
    if (read_until_commit(script, state) != kLines) return state.SkipWithError("lines lost");
  }
  state.SetItemsProcessed(state.iterations() * kLines);
}

BENCHMARK(BM_SplitterNoLineFeed)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SplitterShortLines)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReaderNoLineFeed)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ReaderShortLines)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace qev::term
