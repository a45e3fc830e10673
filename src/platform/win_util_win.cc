#include "platform/win_util.h"

namespace qev::platform::win {

std::wstring widen(std::string_view text) {
  if (text.empty()) return {};
  int n = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}

std::string narrow(std::wstring_view text) {
  if (text.empty()) return {};
  int n = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                                nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n,
                        nullptr, nullptr);
  return out;
}

namespace {

bool is_surrogate(wchar_t u) { return u >= 0xD800 && u <= 0xDFFF; }
bool is_high(wchar_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool is_low(wchar_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

// The length of a surrogate's three-byte form at the start of `text`, or 0.
size_t surrogate_bytes(std::string_view text) {
  if (text.size() < 3) return 0;
  auto b = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  return b(0) == 0xED && b(1) >= 0xA0 && b(1) <= 0xBF && (b(2) & 0xC0) == 0x80 ? 3 : 0;
}

}  // namespace

std::string narrow_wtf8(std::wstring_view text) {
  std::string out;
  size_t start = 0;  // of the valid run not yet converted
  for (size_t i = 0; i < text.size(); ++i) {
    if (!is_surrogate(text[i])) continue;
    if (is_high(text[i]) && i + 1 < text.size() && is_low(text[i + 1])) {
      ++i;
      continue;
    }
    out += narrow(text.substr(start, i - start));
    unsigned u = text[i];
    out.push_back(static_cast<char>(0xE0 | (u >> 12)));
    out.push_back(static_cast<char>(0x80 | ((u >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (u & 0x3F)));
    start = i + 1;
  }
  out += narrow(text.substr(start));
  return out;
}

std::wstring widen_wtf8(std::string_view text) {
  std::wstring out;
  size_t start = 0;
  for (size_t i = 0; i < text.size();) {
    size_t n = surrogate_bytes(text.substr(i));
    if (n == 0) {
      ++i;
      continue;
    }
    out += widen(text.substr(start, i - start));
    auto b = [&](size_t k) { return static_cast<unsigned>(static_cast<unsigned char>(text[i + k])); };
    out.push_back(static_cast<wchar_t>(((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F)));
    i += n;
    start = i;
  }
  out += widen(text.substr(start));
  return out;
}

std::error_code error_code(DWORD code) {
  return {static_cast<int>(code), std::system_category()};
}

std::error_code last_error() { return error_code(::GetLastError()); }

std::wstring quote_argument(std::wstring_view arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring_view::npos) {
    return std::wstring(arg);
  }
  std::wstring out = L"\"";
  for (std::size_t i = 0;; ++i) {
    std::size_t backslashes = 0;
    while (i < arg.size() && arg[i] == L'\\') {
      ++backslashes;
      ++i;
    }
    if (i == arg.size()) {
      // Before the closing quote: every backslash doubled.
      out.append(backslashes * 2, L'\\');
      break;
    }
    if (arg[i] == L'"') {
      out.append(backslashes * 2 + 1, L'\\');
    } else {
      out.append(backslashes, L'\\');
    }
    out += arg[i];
  }
  out += L'"';
  return out;
}

namespace {

bool equal_nocase(std::wstring_view a, std::wstring_view b) {
  return ::CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(),
                                static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
}

bool ends_with_nocase(std::wstring_view s, std::wstring_view suffix) {
  return s.size() >= suffix.size() && equal_nocase(s.substr(s.size() - suffix.size()), suffix);
}

// Where the batch file is among `args` when `program` runs one through the
// command interpreter ("cmd.exe /d /c script.bat ..."), else npos.
std::size_t batch_script_index(std::wstring_view program, const std::vector<std::wstring>& args) {
  std::size_t slash = program.find_last_of(L"\\/");
  std::wstring_view name = slash == std::wstring_view::npos ? program : program.substr(slash + 1);
  if (!equal_nocase(name, L"cmd.exe") && !equal_nocase(name, L"cmd")) return std::wstring_view::npos;
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    if (!equal_nocase(args[i], L"/c")) continue;
    const std::wstring& script = args[i + 1];
    if (ends_with_nocase(script, L".bat") || ends_with_nocase(script, L".cmd")) return i + 1;
    return std::wstring_view::npos;
  }
  return std::wstring_view::npos;
}

}  // namespace

std::wstring command_line(std::string_view program, const std::vector<std::string>& args) {
  std::wstring wprogram = widen(program);
  std::wstring out;
  if (wprogram.empty() || wprogram.find_first_of(L" \t") != std::wstring::npos) {
    out = L"\"" + wprogram + L"\"";
  } else {
    out = wprogram;
  }
  std::vector<std::wstring> wargs;
  for (const std::string& a : args) wargs.push_back(widen(a));
  // The command interpreter drops the first and the last quote of what
  // follows /c whenever that holds more than two: a quoted script path
  // followed by a quoted argument would lose its quotes. One more pair
  // around the script and its arguments is what it drops.
  const std::size_t script = batch_script_index(wprogram, wargs);
  for (std::size_t i = 0; i < wargs.size(); ++i) {
    out += L' ';
    if (i == script) out += L'"';
    out += quote_argument(wargs[i]);
  }
  if (script != std::wstring_view::npos) out += L'"';
  return out;
}

namespace {

// The name of an environment entry: up to its first '=' after the first
// character (hidden entries such as "=C:=C:\\work" begin with one).
std::wstring_view entry_name(std::wstring_view entry) {
  std::size_t eq = entry.find(L'=', 1);
  return entry.substr(0, eq == std::wstring_view::npos ? entry.size() : eq);
}

bool same_name(std::wstring_view a, std::wstring_view b) {
  return ::CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(),
                                static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
}

}  // namespace

std::wstring environment_block(const std::vector<std::pair<std::string, std::string>>& overrides) {
  std::vector<std::wstring> entries;
  if (wchar_t* env = ::GetEnvironmentStringsW(); env != nullptr) {
    for (const wchar_t* p = env; *p != L'\0';) {
      std::wstring_view entry(p);
      entries.emplace_back(entry);
      p += entry.size() + 1;
    }
    ::FreeEnvironmentStringsW(env);
  }
  for (const auto& [key, value] : overrides) {
    std::wstring name = widen(key);
    std::wstring entry = name + L"=" + widen(value);
    bool replaced = false;
    for (std::wstring& e : entries) {
      if (same_name(entry_name(e), name)) {
        e = entry;
        replaced = true;
        break;
      }
    }
    if (!replaced) entries.push_back(std::move(entry));
  }
  std::wstring block;
  for (const std::wstring& e : entries) {
    block += e;
    block += L'\0';
  }
  // An empty block still needs its two closing zeros.
  if (entries.empty()) block += L'\0';
  block += L'\0';
  return block;
}

}  // namespace qev::platform::win
