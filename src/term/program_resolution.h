// Program resolution: turns a spawn request's program text into the program
// to start and the arguments that go before the request's own.
//
// The Windows rules (PATH and PATHEXT, batch files through the command
// interpreter, PowerShell scripts through PowerShell) are pure logic here:
// path separators, folder lists and the file probe are passed in, so they are
// the same code on every platform. resolve_command() applies the rules of the
// platform it runs on.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qev::term {

struct ProgramKind {
  enum class Kind { kExe, kBatch, kPowerShell, kNotFound };
  Kind kind = Kind::kNotFound;
  std::string path;  // empty for kNotFound
  bool operator==(const ProgramKind&) const = default;
};

struct ResolvedCommand {
  std::string program;
  std::vector<std::string> args;  // go before the request's own arguments
  bool operator==(const ResolvedCommand&) const = default;
};

// How paths are written: the characters that separate folders, and the one
// used to join a folder and a name.
struct PathStyle {
  std::string_view separators;
  char join;
};
inline constexpr PathStyle kWindowsPaths{"\\/", '\\'};
inline constexpr PathStyle kPosixPaths{"/", '/'};

// Whether a path names an existing file (a folder does not count).
using FileProbe = std::function<bool(const std::string& path)>;

inline constexpr std::string_view kDefaultPathext = ".COM;.EXE;.BAT;.CMD";

// kBatch for "cmd"/"bat", kPowerShell for "ps1", else kExe (case-blind).
ProgramKind program_kind(std::string path, std::string_view extension);

// Searches for `program` by the Windows rules: a program with an extension is
// taken as given; otherwise each folder (its own folder part, or else the
// PATH folders) is tried with each extension in order, then the bare name.
ProgramKind search_program(std::string_view program, const std::vector<std::string>& folders,
                           const std::vector<std::string>& extensions, const FileProbe& is_file,
                           PathStyle style = kWindowsPaths);

// The command a search result starts; kNotFound passes `program` as given.
ResolvedCommand command_for(const ProgramKind& kind, std::string_view program);

// A Windows path list: ';'-separated, double-quoted parts may hold ';' (the
// quotes are dropped), empty entries kept.
std::vector<std::string> split_windows_path_list(std::string_view list);

// PATHEXT: split at ';', trimmed, empty parts dropped, '.' put in front
// where missing; the default list when unset.
std::vector<std::string> parse_pathext(std::optional<std::string_view> pathext);

// The Windows resolution with the environment values passed in: `path` and
// `pathext` are the values of PATH and PATHEXT (nothing when unset; pass
// nothing for a PATHEXT that is not valid Unicode).
ResolvedCommand resolve_windows_command(std::string_view program, std::optional<std::string_view> path,
                                        std::optional<std::string_view> pathext,
                                        const FileProbe& is_file);

// A POSIX PATH: ':'-separated, an empty entry meaning the current folder.
std::vector<std::string> split_posix_path_list(std::string_view list);

// POSIX lookup: a program holding '/' is taken as given (kExe when it is an
// executable file, else kNotFound); a bare name is the first executable file
// named so in `folders`.
ProgramKind search_posix_program(std::string_view program, const std::vector<std::string>& folders,
                                 const FileProbe& is_executable);

// Resolves on this platform, reading PATH (and PATHEXT on Windows) now:
// the Windows rules on Windows, search_posix_program elsewhere.
ResolvedCommand resolve_command(std::string_view program);

}  // namespace qev::term
