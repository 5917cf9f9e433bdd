/*
 * Fills the placeholders of a resource URL from parameters and refuses values that would change
 * the path around them. template_url checks nothing itself, so check_url_params has to run first
 * on the same template and parameters; check_url_route_value judges a single value on its own.
 * Both checks look for dot segments through has_dot_piece.
 */
#include "ventrel/resource/url_template.hpp"

#include "ventrel/support/quoted.hpp"
#include "ventrel/url/percent_encoding.hpp"

namespace ventrel::resource {

std::pair<std::string, Params> template_url(std::string_view templ, const Params& params) {
  std::string url(templ);
  Params unused;
  // Parameters are filled in key order, each into the result of the one before. Encoding escapes
  // braces, so a filled value brings in no new placeholder.
  for (const auto& [key, value] : params) {
    const std::string placeholder = "{" + key + "}";
    if (url.find(placeholder) == std::string::npos) {
      unused.emplace(key, value);
      continue;
    }
    // Slashes stay path separators; everything else reserved is escaped.
    std::string encoded;
    std::size_t start = 0;
    for (;;) {
      const auto slash = value.find('/', start);
      // At the last piece slash is npos, and the huge count is cut to the rest of the value: "a
      // b/c" gives "a%20b/c".
      encoded += urlencoding_encode(std::string_view(value).substr(start, slash - start));
      if (slash == std::string::npos) break;
      encoded += '/';
      start = slash + 1;
    }
    std::string filled;
    std::size_t from = 0;
    for (auto at = url.find(placeholder); at != std::string::npos;
         at = url.find(placeholder, from)) {
      filled.append(url, from, at - from);
      filled += encoded;
      from = at + placeholder.size();
    }
    filled.append(url, from);
    url = std::move(filled);
  }
  return {std::move(url), std::move(unused)};
}

namespace {

bool has_dot_piece(std::string_view text) {
  for (std::size_t start = 0;;) {
    const auto slash = text.find('/', start);
    const auto piece = text.substr(start, slash - start);
    // Only whole pieces count: "a/../b" is caught, "a..b" is not.
    if (piece == "." || piece == "..") return true;
    if (slash == std::string_view::npos) return false;
    start = slash + 1;
  }
}

}  // namespace

Status check_url_params(std::string_view templ, const Params& params) {
  for (const auto& [name, value] : params) {
    if (templ.find("{" + name + "}") == std::string_view::npos || !has_dot_piece(value)) continue;
    return fail("resource parameter " + quoted_form(name) +
                " is not allowed in a resource url: " + quoted_form(value));
  }
  return {};
}

std::string urlencoding_encode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  percent::encode_unreserved(out, text);
  return out;
}

Status check_url_route_value(std::string_view value) {
  const auto refuse = [&] {
    return fail("route value " + quoted_form(value) + " is not allowed in a resource url");
  };
  // Decoding keeps every byte that was not an escape, so the last form holds whatever an
  // earlier one held. Each round costs the whole value: a value still changing after a few
  // is refused rather than decoded on.
  constexpr int kDecodings = 4;
  std::string decoded(value);
  for (int round = 0;; ++round) {
    std::string next;
    percent::decode(next, decoded);
    if (next == decoded) break;
    // "%252e%252e" becomes "%2e%2e", then "..", and the third pass changes nothing, so the loop
    // ends and the check below refuses it. A value that the fifth pass still changes is refused
    // here.
    if (round == kDecodings) return refuse();
    decoded = std::move(next);
  }
  if (decoded.find_first_of("\\?#") != std::string::npos || has_dot_piece(decoded)) return refuse();
  return {};
}

}  // namespace ventrel::resource
