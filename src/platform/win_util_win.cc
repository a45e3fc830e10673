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

std::wstring command_line(std::string_view program, const std::vector<std::string>& args) {
  std::wstring wprogram = widen(program);
  std::wstring out;
  if (wprogram.empty() || wprogram.find_first_of(L" \t") != std::wstring::npos) {
    out = L"\"" + wprogram + L"\"";
  } else {
    out = wprogram;
  }
  for (const std::string& a : args) {
    out += L' ';
    out += quote_argument(widen(a));
  }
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
