/*
 * Splits a Cookie header into the values of one name and builds Set-Cookie values, keeping no
 * state of its own.
 */
#include "host/cookies.hpp"

namespace host {

namespace {

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

}  // namespace

std::vector<std::string_view> cookie_values(std::string_view header, std::string_view name) {
  // The views point into the header's text, which must outlive them. For the name "a", "a=1; b=2;
  // a=3" gives "1" and "3".
  std::vector<std::string_view> out;
  while (!header.empty()) {
    const auto semicolon = header.find(';');
    const auto pair = header.substr(0, semicolon);
    header =
        semicolon == std::string_view::npos ? std::string_view{} : header.substr(semicolon + 1);
    // Only the first "=" divides, so a value may hold more of them; a pair without one is skipped.
    const auto eq = pair.find('=');
    if (eq != std::string_view::npos && trim(pair.substr(0, eq)) == name)
      out.push_back(trim(pair.substr(eq + 1)));
  }
  return out;
}

std::string set_cookie(std::string_view name, std::string_view value,
                       std::optional<std::string_view> max_age, bool secure) {
  std::string out(name);
  out += '=';
  out += value;
  out += "; Path=/";
  if (max_age) {
    out += "; Max-Age=";
    out += *max_age;
  }
  out += "; HttpOnly; SameSite=Lax";
  if (secure) out += "; Secure";
  return out;
}

}  // namespace host
