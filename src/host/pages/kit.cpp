/*
 * Small helpers for page code: reading JSON values, forming text, decoding cookies and address
 * values, and looking up the site, user and question. Input from the browser is checked for size
 * or shape before use where a limit or format is defined here. The lookups turn an error into an
 * empty or default result, so a page can render without handling errors itself.
 */
#include "host/pages/kit.hpp"

#include <openssl/rand.h>

#include <algorithm>
#include <array>

#include "host/cookies.hpp"
#include "host/pages.hpp"
#include "host/web.hpp"
#include "ventrel/app/queries.hpp"
#include "ventrel/support/ascii.hpp"
#include "ventrel/support/base64.hpp"

namespace host::page_kit {

using ventrel::json::Value;
using ventrel::server::Context;
using ventrel::server::Request;
using ventrel::server::Response;

namespace {

constexpr std::size_t kMaxHeads = 12;  // chain heads kept for gates
// What a page decodes from a cookie or its address at most.
constexpr std::size_t kMaxEncodedBytes = 16384;

}  // namespace

// Strings come back without quotes and null as ""; other values are written as JSON, so 3 gives
// "3".
std::string text_of(const Value& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_null()) return "";
  return ventrel::json::dump(value);
}

// A missing key, a value that is not a string and a non-object all give "", so callers cannot tell
// these from an empty string.
std::string str(const Value& object, std::string_view key) {
  if (!object.is_object()) return "";
  const auto found = object.find(key);
  return found == object.end() || !found->is_string() ? "" : found->get<std::string>();
}

// Returns a reference into `object`, or to one shared null value, so the object must outlive the
// result.
const Value& member(const Value& object, std::string_view key) {
  static const Value kNull;
  if (!object.is_object()) return kNull;
  const auto found = object.find(key);
  return found == object.end() ? kNull : *found;
}

std::string cell_text(const Value& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_object()) {
    // The order is the preference: an object with both "name" and "id" shows its name. One with
    // none of these as a string falls through to its JSON.
    for (const auto* key : {"label", "name", "title", "id"})
      if (const auto found = value.find(key); found != value.end() && found->is_string())
        return found->get<std::string>();
  }
  if (value.is_array()) {
    std::string joined;
    // Goes into nested values, so [{"name":"A"}, 3] gives "A, 3".
    for (const auto& item : value) joined += (joined.empty() ? "" : ", ") + cell_text(item);
    return joined;
  }
  return text_of(value);
}

// "first_name" becomes "First name".
std::string humanise(std::string key) {
  for (char& c : key)
    if (c == '_') c = ' ';
  if (!key.empty()) key[0] = ventrel::ascii::to_upper(key[0]);
  return key;
}

// The pointer refers into `question` and is valid only while that lives unchanged.
const ventrel::content::Alternative* alternative_named(const ventrel::content::Question& question,
                                                       std::string_view name) {
  for (const auto& alternative : question.alternatives)
    if (alternative.name == name) return &alternative;
  return nullptr;
}

std::string form_value(std::string_view text) {
  std::string out;
  ventrel::form::append_encoded(out, text);
  return out;
}

std::string query_value(const ventrel::form::Pairs& query, std::string_view name) {
  for (const auto& [key, value] : query)
    if (key == name) return value;
  return "";
}

std::string clipped(std::string text, std::size_t limit) {
  if (text.size() <= limit) return text;
  // The limit counts bytes, so the cut steps back to the start of a UTF-8 character: "aé" at limit
  // 2 would split the é and becomes "a…". The ellipsis is added beyond the limit.
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  text.resize(end);
  return text + "…";
}

std::string new_reference() {
  std::array<unsigned char, 4> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) bytes = {0, 0, 0, 0};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (const auto b : bytes) {
    // High half first, then low: byte 0x3f gives "3f", and four bytes make eight characters.
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

std::optional<std::string> cookie(const Request& request, std::string_view name) {
  const auto header = request.header("cookie");
  if (!header) return std::nullopt;
  const auto values = cookie_values(*header, name);
  if (values.empty()) return std::nullopt;
  // When the cookie is sent more than once, the first value counts.
  return std::string(values.front());
}

std::optional<std::string> from_base64_url(std::string_view text) {
  // Tested before decoding, so an oversized value costs no decoding work.
  if (text.size() > kMaxEncodedBytes) return std::nullopt;
  return ventrel::base64::from_url(text);
}

// Upper-case digits are refused, so one hash has a single spelling and can be compared as text.
bool is_chain_hash(std::string_view text) {
  if (text.size() != 64) return false;
  for (const char c : text)
    if (!ventrel::ascii::is_lower_hex(c)) return false;
  return true;
}

// Checks the form of the cookie alone; whether such a chain exists is not looked up here.
std::optional<std::string> visitor_chain(const Request& request) {
  auto chain = cookie(request, kChainCookie);
  if (chain && is_chain_hash(*chain)) return chain;
  return std::nullopt;
}

std::vector<std::string> visitor_heads(const Request& request) {
  std::vector<std::string> heads;
  // Skips malformed and repeated hashes and stops adding at kMaxHeads; a repeated hash keeps its
  // first place.
  const auto add = [&](std::string_view hash) {
    if (heads.size() < kMaxHeads && is_chain_hash(hash) &&
        std::find(heads.begin(), heads.end(), hash) == heads.end())
      heads.emplace_back(hash);
  };
  // The current chain goes first so that the limit cannot push it out. With chain A and the list
  // "B.A.C" the result is A, B, C.
  if (const auto chain = visitor_chain(request)) add(*chain);
  if (const auto list = cookie(request, kHeadsCookie)) {
    std::string_view rest = *list;
    while (!rest.empty()) {
      const auto dot = rest.find('.');
      add(rest.substr(0, dot));
      // After the last piece there is no dot, and the empty rest ends the loop.
      rest = dot == std::string_view::npos ? std::string_view{} : rest.substr(dot + 1);
    }
  }
  return heads;
}

// Falls back to a default configuration when the lookup fails or yields null, so callers may
// dereference the result.
std::shared_ptr<const ventrel::content::SiteConfig> site_of(const Context& context) {
  auto site = ventrel::app::get_site(context, {});
  if (site && *site) return std::move(*site);
  return std::make_shared<const ventrel::content::SiteConfig>();
}

std::optional<ventrel::auth::User> signed_in(const Context& context) {
  auto user = ventrel::auth::current_user(context, {});
  // A failed lookup counts as not signed in.
  return user ? std::move(*user) : std::nullopt;
}

// Null stands for an empty path, a failed lookup and a question not found alike; callers have to
// test for it.
std::shared_ptr<const ventrel::content::Question> question_at(const Context& context,
                                                              std::string_view path) {
  if (path.empty()) return nullptr;
  auto found = ventrel::app::get_question(context, {std::string(path), std::nullopt});
  if (!found || !*found) return nullptr;
  return (*found)->question;
}

Response plain_not_found() {
  Response response{404, {{"Content-Type", "text/plain; charset=utf-8"}}, "not found"};
  // This response does not pass through html_response, so it has to add the security headers
  // itself.
  add_security_headers(response);
  return response;
}

}  // namespace host::page_kit
