/*
 * Finds the program that a text names by probing candidate paths through a callback, then builds
 * the command that starts it. On Windows, resolve_command reads PATH and PATHEXT and goes through
 * resolve_windows_command to search_program; elsewhere it splits PATH and calls
 * search_posix_program. Both searches give a ProgramKind, which command_for turns into a command,
 * with an interpreter in front of scripts. Finding nothing is not reported as an error: the text
 * is passed on unchanged.
 */
#include "term/program_resolution.h"

#include <filesystem>

#include "platform/env.h"
#include "platform/file_ops.h"
#include "platform/hex.h"
#include "platform/program_search.h"
#include "platform/utf8.h"

namespace qev::term {
namespace {

// The extension of a file name: the text after its last '.', unless that
// '.' is the first character. An ending '.' gives an empty extension.
std::optional<std::string_view> extension_of(std::string_view name) {
  // "run.tar.gz" gives "gz", "run." gives "" and ".profile" gives nothing. The name must come
  // without its folder, or the dot in "v1.2/run" would count.
  std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return name.substr(dot + 1);
}

bool is_drive(std::string_view folder) {
  return folder.size() == 2 && folder[1] == ':' &&
         ((folder[0] >= 'A' && folder[0] <= 'Z') || (folder[0] >= 'a' && folder[0] <= 'z'));
}

// A folder joined with a name: an empty folder is the current one, a folder
// that already ends in a separator (or a bare drive) gets none added.
std::string join(std::string_view folder, std::string_view name, PathStyle style) {
  if (folder.empty()) return std::string(name);
  std::string out(folder);
  bool ends_with_sep = style.separators.find(folder.back()) != std::string_view::npos;
  // A bare drive gets no separator: "C:" and "run.exe" give "C:run.exe", relative to the current
  // folder of that drive, where "C:\run.exe" would mean its root. Testing the join character keeps
  // a POSIX folder named "a:" out of this rule.
  if (!ends_with_sep && !(style.join == '\\' && is_drive(folder))) out += style.join;
  out += name;
  return out;
}

}  // namespace

ProgramKind program_kind(std::string path, std::string_view extension) {
  std::string ext = platform::lower_ascii(std::string(extension));
  if (ext == "cmd" || ext == "bat") return {ProgramKind::Kind::kBatch, std::move(path)};
  if (ext == "ps1") return {ProgramKind::Kind::kPowerShell, std::move(path)};
  return {ProgramKind::Kind::kExe, std::move(path)};
}

ProgramKind search_program(std::string_view program, const std::vector<std::string>& folders,
                           const std::vector<std::string>& extensions, const FileProbe& is_file,
                           PathStyle style) {
  std::size_t sep = program.find_last_of(style.separators);
  std::string_view name = sep == std::string_view::npos ? program : program.substr(sep + 1);
  std::optional<std::string_view> dir;
  if (sep != std::string_view::npos) {
    // A leading separator names the root, which must stay a separator (an
    // empty folder would mean the current one).
    dir = sep == 0 ? program.substr(0, 1) : program.substr(0, sep);
  }

  // Nothing is probed here, so a missing "run.exe" still comes back as kExe. "run." ends here too,
  // because an empty extension is still an extension.
  if (auto ext = extension_of(name)) return program_kind(std::string(program), *ext);

  std::vector<std::string> own_folder;
  if (dir) own_folder.emplace_back(*dir);
  const std::vector<std::string>& search = dir ? own_folder : folders;
  for (const std::string& folder : search) {
    // An earlier folder beats an earlier extension: folders A and B with .COM and .EXE are tried
    // as A\run.COM, A\run.EXE, B\run.COM, B\run.EXE.
    for (const std::string& ext : extensions) {
      std::string file_name = std::string(name) + ext;
      std::string candidate = join(folder, file_name, style);
      if (is_file(candidate)) {
        // Taken from the whole file name because an entry carries its dot and may hold several:
        // "run" with ".x.bat" ends in "bat", so it is kBatch.
        return program_kind(std::move(candidate), extension_of(file_name).value_or(""));
      }
    }
  }

  // The name without an extension is tried only after every extension has failed in every folder,
  // and a match is kExe whatever the file holds.
  if (dir) {
    std::string as_given(program);
    if (is_file(as_given)) return {ProgramKind::Kind::kExe, std::move(as_given)};
    return {};
  }
  for (const std::string& folder : folders) {
    std::string candidate = join(folder, name, style);
    if (is_file(candidate)) return {ProgramKind::Kind::kExe, std::move(candidate)};
  }
  return {};
}

ResolvedCommand command_for(const ProgramKind& kind, std::string_view program) {
  // "a.bat" becomes cmd.exe /d /c a.bat, where /d skips the AutoRun commands. For kNotFound the
  // path is empty, so the given text takes its place.
  switch (kind.kind) {
    case ProgramKind::Kind::kBatch: return {"cmd.exe", {"/d", "/c", kind.path}};
    case ProgramKind::Kind::kPowerShell: return {"powershell.exe", {"-NoProfile", "-File", kind.path}};
    case ProgramKind::Kind::kExe: return {kind.path, {}};
    case ProgramKind::Kind::kNotFound: break;
  }
  return {std::string(program), {}};
}

std::vector<std::string> split_windows_path_list(std::string_view list) {
  std::vector<std::string> out;
  std::string current;
  bool in_quote = false;
  for (char c : list) {
    // A quote only switches the state and may stand inside an entry: a;"b;c";d gives a, b;c and d.
    // One that is never closed takes the rest of the list into a single entry.
    if (c == '"') {
      in_quote = !in_quote;
    } else if (c == ';' && !in_quote) {
      out.push_back(std::move(current));
      current.clear();
    } else {
      current += c;
    }
  }
  out.push_back(std::move(current));
  return out;
}

std::vector<std::string> parse_pathext(std::optional<std::string_view> pathext) {
  // Only an unset value selects the default. An empty one gives no extensions, which leaves
  // search_program with the bare name alone.
  std::string_view list = pathext.value_or(kDefaultPathext);
  std::vector<std::string> out;
  for (;;) {
    std::size_t semi = list.find(';');
    std::string_view part = platform::trim_unicode_space(list.substr(0, semi));
    if (!part.empty()) out.push_back(part.starts_with('.') ? std::string(part) : "." + std::string(part));
    if (semi == std::string_view::npos) break;
    list.remove_prefix(semi + 1);
  }
  return out;
}

ResolvedCommand resolve_windows_command(std::string_view program, std::optional<std::string_view> path,
                                        std::optional<std::string_view> pathext,
                                        const FileProbe& is_file) {
  std::vector<std::string> folders;
  // An unset PATH gives no folders, but an empty one gives a single empty entry, which join()
  // treats as the current folder.
  if (path) folders = split_windows_path_list(*path);
  ProgramKind kind = search_program(program, folders, parse_pathext(pathext), is_file, kWindowsPaths);
  return command_for(kind, program);
}

std::vector<std::string> split_posix_path_list(std::string_view list) {
  std::vector<std::string> out;
  for (;;) {
    std::size_t colon = list.find(':');
    out.emplace_back(list.substr(0, colon));
    if (colon == std::string_view::npos) break;
    list.remove_prefix(colon + 1);
  }
  return out;
}

ProgramKind search_posix_program(std::string_view program, const std::vector<std::string>& folders,
                                 const FileProbe& is_executable) {
  // Joined with a folder, an empty name would probe the folder itself, such as "/bin/".
  if (program.empty()) return {};
  if (program.find('/') != std::string_view::npos) {
    std::string as_given(program);
    if (is_executable(as_given)) return {ProgramKind::Kind::kExe, std::move(as_given)};
    return {};
  }
  for (const std::string& folder : folders) {
    std::string candidate = join(folder, program, kPosixPaths);
    if (is_executable(candidate)) return {ProgramKind::Kind::kExe, std::move(candidate)};
  }
  return {};
}

ResolvedCommand resolve_command(std::string_view program) {
  // Our strings are UTF-8; a path made from a plain string would read them
  // in the Windows ANSI code page.
  auto probe = [](const std::string& p) {
    return platform::is_runnable_file(std::filesystem::path(std::u8string(p.begin(), p.end())));
  };
  if (platform::program_search() == platform::ProgramSearch::kWindows) {
    auto path = platform::env_var("PATH");
    auto pathext = platform::env_var("PATHEXT");
    return resolve_windows_command(program, path, pathext, probe);
  }
  std::vector<std::string> folders;
  if (auto path = platform::env_var("PATH")) folders = split_posix_path_list(*path);
  return command_for(search_posix_program(program, folders, probe), program);
}

}  // namespace qev::term
