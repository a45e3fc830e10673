// What a write of each store file costs: a status update (info.json, left to
// the system's write-back), and a roster save (flushed to the device, file
// and folder). The folder is a fresh one under the system's temporary folder
// (set TMPDIR to measure another file system).

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "store/info.h"
#include "store/roster.h"

namespace qev::store {
namespace {

class Folder {
 public:
  Folder() {
    path_ = std::filesystem::temp_directory_path() /
            ("qev-store-bench-" + std::to_string(std::rand()));
    std::filesystem::create_directories(path_);
  }
  ~Folder() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

void BM_StatusUpdate(benchmark::State& state) {
  Folder folder;
  std::ofstream(folder.path() / "info.json")
      << R"({"id":"a","started":"s","pid":1,"session_id":"x","state":"idle"})";
  uint32_t n = 0;
  for (auto _ : state) {
    if (!set_viewer_count(folder.path(), ++n % 32)) state.SkipWithError("update failed");
  }
}
BENCHMARK(BM_StatusUpdate)->UseRealTime();

void BM_RosterSave(benchmark::State& state) {
  Folder folder;
  RosterStore roster;
  for (int i = 0; i < 16; ++i) {
    upsert_member(roster, "net", "key" + std::to_string(i), "box", "mid", std::nullopt, "0", 1);
  }
  for (auto _ : state) {
    if (!save_roster_to(roster, folder.path() / "roster.json")) state.SkipWithError("save failed");
  }
}
BENCHMARK(BM_RosterSave)->UseRealTime();

}  // namespace
}  // namespace qev::store
