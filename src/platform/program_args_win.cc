#include "platform/program_args.h"

// clang-format off
#include "platform/win_util.h"
#include <shellapi.h>  // after windows.h, which it needs
// clang-format on

namespace qev::platform {

std::vector<std::string> program_arguments(int argc, char** argv) {
  std::vector<std::string> out;
  int count = 0;
  LPWSTR* wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  // Both split the same command line by the same rules: a different count
  // means this is not the line argv came from, and argv is all there is.
  if (wide && count == argc) {
    for (int i = 1; i < count; ++i) out.push_back(win::narrow(wide[i]));
  } else if (argc >= 1) {
    out.assign(argv + 1, argv + argc);
  }
  if (wide) ::LocalFree(wide);
  return out;
}

}  // namespace qev::platform
