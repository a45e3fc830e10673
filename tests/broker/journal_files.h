// Helpers of the effect journal's tests: whole files read and written, and
// an effect that counts its runs.
#pragma once

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "broker/effect_journal.h"

namespace qev::broker::testing {

inline std::string read_all(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void write_all(const std::filesystem::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary);
  out << text;
}

inline Effect counting(std::atomic<int>& runs) {
  return [&runs]() -> std::expected<void, std::string> {
    ++runs;
    return {};
  };
}

}  // namespace qev::broker::testing
