/*
 * Scans a jq filter once, left to right, to find a word that would load a module or data. Strings,
 * comments, fields, variables and formats are stepped over, while code interpolated into a string
 * is scanned like any other. The worker's program cache asks this before it compiles a filter and
 * turns a word found into a compile error.
 */
#include "jq_worker/directives.hpp"

#include <cstddef>
#include <vector>

namespace ventrel::jq_worker {

namespace {

bool starts_word(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool in_word(char c) { return starts_word(c) || (c >= '0' && c <= '9'); }

std::size_t skip_word(std::string_view text, std::size_t at) {
  while (at < text.size() && in_word(text[at])) ++at;
  return at;
}

// Past blanks and comments (which run to the end of the line).
std::size_t skip_space(std::string_view text, std::size_t at) {
  while (at < text.size()) {
    const char c = text[at];
    // Stops at the line break, which the next turn skips as a blank.
    if (c == '#') {
      while (at < text.size() && text[at] != '\n') ++at;
    } else if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
      ++at;
    } else {
      break;
    }
  }
  return at;
}

}  // namespace

// The result is a view into `text` and lives no longer than it does.
std::optional<std::string_view> module_loading_word(std::string_view text) {
  // Open parentheses within each string interpolation "\( … )" being read, innermost last.
  std::vector<std::size_t> interpolations;
  bool in_string = false;
  std::size_t at = 0;
  while (at < text.size()) {
    const char c = text[at];
    if (in_string) {
      if (c == '\\' && at + 1 < text.size() && text[at + 1] == '(') {
        interpolations.push_back(0);
        in_string = false;
        at += 2;
      } else if (c == '\\') {
        // Skips the escaped character too, so `\"` does not end the string. A backslash at the
        // very end moves `at` past the size, which the loop condition allows for.
        at += 2;
      } else {
        in_string = c != '"';
        ++at;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
      ++at;
    } else if (c == '#' || c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      at = skip_space(text, at);
    } else if (c == '(') {
      if (!interpolations.empty()) ++interpolations.back();
      ++at;
    } else if (c == ')') {
      // Zero open parentheses means this one closes the interpolation, and the string resumes. In
      // `"\(f(1))"` the count goes 0, 1, 0, then the last `)` pops it.
      if (!interpolations.empty() && interpolations.back() == 0) {
        interpolations.pop_back();
        in_string = true;
      } else if (!interpolations.empty()) {
        --interpolations.back();
      }
      ++at;
    } else if (c == '.' && at + 1 < text.size() && text[at + 1] == '.') {
      // Taken as a pair, or the second dot would make a following `import` look like a field.
      at += 2;  // recursion, after which a word is a word again
    } else if ((c == '.' || c == '$' || c == '@') && at + 1 < text.size() &&
               starts_word(text[at + 1])) {
      at = skip_word(text, at + 1);  // a field, a variable or a format
    } else if (starts_word(c)) {
      // A name may be qualified by modules: "a::b" is one word.
      std::size_t end = skip_word(text, at);
      while (end + 2 < text.size() && text[end] == ':' && text[end + 1] == ':' &&
             starts_word(text[end + 2]))
        end = skip_word(text, end + 2);
      const std::string_view word = text.substr(at, end - at);
      if (word == "import" || word == "include" || word == "modulemeta") {
        // Blanks and comments may stand before the colon, so `{import : 1}` passes as a key.
        const std::size_t next = skip_space(text, end);
        if (next >= text.size() || text[next] != ':') return word;
      }
      at = end;
    } else {
      // Digits advance singly, so a word right after a number is still checked.
      ++at;
    }
  }
  return std::nullopt;
}

}  // namespace ventrel::jq_worker
