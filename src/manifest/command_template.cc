/*
 * Turns a command template into a list of words. expand_command splits first and substitutes
 * second, so a value with spaces or quotes stays inside the word that named it. A placeholder must
 * therefore fit in one word: unquoted `{a b}` splits into `{a` and `b}`, and the first fails as
 * unclosed.
 */
#include "manifest/command_template.h"

#include <utility>

#include "manifest/text.h"

namespace qev::manifest {

std::expected<std::string, RuntimeError> expand_template(std::string_view text,
                                                         const TemplateVars& vars) {
  std::string out;
  out.reserve(text.size());
  std::string_view rest = text;
  while (true) {
    const std::size_t open = rest.find('{');
    if (open == std::string_view::npos) {
      out += rest;
      return out;
    }
    out += rest.substr(0, open);
    const std::string_view after = rest.substr(open + 1);
    const std::size_t close = after.find('}');
    if (close == std::string_view::npos) {
      return std::unexpected(unclosed_placeholder_error(after, text));
    }
    // The key is whatever lies between the braces: `{}` looks up the empty key, and `{a{b}` looks
    // up `a{b`.
    const std::string_view key = after.substr(0, close);
    auto value = vars.find(key);
    if (value == vars.end()) return std::unexpected(unknown_key_error(key, text));
    out += value->second;
    // Scanning resumes in the template, not in the output, so braces inside a value stay text.
    rest = after.substr(close + 1);
  }
}

std::vector<std::string> split_command_words(std::string_view command) {
  std::vector<std::string> words;
  std::string word;
  bool in_quotes = false;
  // Tells an empty quoted word from no word: `a "" b` gives three words, while extra spaces give
  // none.
  bool started = false;
  for (std::size_t at = 0; at < command.size();) {
    std::size_t length = 1;
    const char32_t c = text::decode_char(command, at, length);
    if (c == U'"') {
      in_quotes = !in_quotes;
      started = true;
    } else if (!in_quotes && text::is_white_space(c)) {
      if (started) {
        words.push_back(std::move(word));
        word.clear();
        started = false;
      }
    } else {
      word.append(command.substr(at, length));
      started = true;
    }
    at += length;
  }
  if (started) words.push_back(std::move(word));
  return words;
}

std::expected<std::vector<std::string>, RuntimeError> expand_command(std::string_view command,
                                                                     const TemplateVars& vars) {
  std::vector<std::string> words = split_command_words(command);
  for (std::string& word : words) {
    auto expanded = expand_template(word, vars);
    if (!expanded) {
      RuntimeError error = std::move(expanded.error());
      // expand_template saw one word only, so its error names that word; the whole command
      // replaces it.
      if (auto* missing = std::get_if<RuntimeError::MissingSubstitution>(&error.value)) {
        missing->command = std::string(command);
      }
      return std::unexpected(std::move(error));
    }
    word = std::move(*expanded);
  }
  return words;
}

}  // namespace qev::manifest
