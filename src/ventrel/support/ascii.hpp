#pragma once

#include <algorithm>
#include <string>
#include <string_view>

// ASCII classifiers and case folding that ignore the locale: protocol names, slugs, hex
// digits and header names are ASCII whatever the process's locale says. Each takes an int so
// that a byte (char or unsigned char) and a code point classify the same way; anything outside
// ASCII is never a letter or digit.
namespace ventrel::ascii {

[[nodiscard]] constexpr bool is_digit(int c) { return c >= '0' && c <= '9'; }
[[nodiscard]] constexpr bool is_upper(int c) { return c >= 'A' && c <= 'Z'; }
[[nodiscard]] constexpr bool is_lower(int c) { return c >= 'a' && c <= 'z'; }
[[nodiscard]] constexpr bool is_alpha(int c) { return is_upper(c) || is_lower(c); }
[[nodiscard]] constexpr bool is_alnum(int c) { return is_alpha(c) || is_digit(c); }
[[nodiscard]] constexpr bool is_lower_hex(int c) { return is_digit(c) || (c >= 'a' && c <= 'f'); }
[[nodiscard]] constexpr bool is_hex(int c) { return is_lower_hex(c) || (c >= 'A' && c <= 'F'); }

// The value of a hex digit, or -1 for anything else.
[[nodiscard]] constexpr int hex_value(int c) {
  if (is_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

[[nodiscard]] constexpr char to_lower(int c) {
  return static_cast<char>(is_upper(c) ? c + ('a' - 'A') : c);
}
[[nodiscard]] constexpr char to_upper(int c) {
  return static_cast<char>(is_lower(c) ? c - ('a' - 'A') : c);
}

[[nodiscard]] inline std::string to_lower(std::string text) {
  for (char& c : text) c = to_lower(c);
  return text;
}

// Equal ignoring ASCII case.
[[nodiscard]] constexpr bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return to_lower(static_cast<unsigned char>(x)) ==
                  to_lower(static_cast<unsigned char>(y));
         });
}

}  // namespace ventrel::ascii
