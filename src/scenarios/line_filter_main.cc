// qev-line-filter: the scenarios' stand-in for the system's line filter
// (see scenarios/line_filter.h and scenarios/stand_ins.h).
//   qev-line-filter [PATTERN]            copies the non-empty lines of its
//                                        input (PATTERN is "." and ignored)
//   qev-line-filter --console COMMAND... runs COMMAND with the console as its
//                                        standard handles (Windows)
#include <string_view>

#include "platform/standard_streams.h"
#include "scenarios/line_filter.h"

int main(int argc, char** argv) {
  if (argc > 1 && std::string_view(argv[1]) == "--console") {
    if (argc < 3) return 2;
    return qev::platform::run_on_console(qev::platform::command_line_after(2));
  }
  return qev::scenarios::run_line_filter();
}
