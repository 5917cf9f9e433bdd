/*
 * Answers requests for the embedded web files and for the hero module. Each handler cuts its
 * prefix from the request path and looks for what is left, then hands a match to one shared
 * function that sets type, tag and caching and decides between a full answer and a 304. Both
 * handlers expect a path that starts with their prefix, since they cut by length without
 * comparing.
 */
#include "host/web.hpp"

#include <array>
#include <map>

#include "ventrel/support/digest.hpp"

namespace host {

namespace {

using ventrel::server::Request;
using ventrel::server::Response;

// A strong validator from the bytes, so browsers revalidate cheaply after a deploy.
std::string etag_of(std::string_view bytes) {
  // The double quotes belong to the ETag syntax, so the tag can be compared with the request
  // header as it stands. Sixteen hex digits keep 64 bits of the digest.
  return "\"" + ventrel::digest::sha256_hex(bytes).substr(0, 16) + "\"";
}

struct Asset {
  std::string_view bytes;
  std::string etag;
};

// Built once, on first use, so each embedded file is hashed a single time. `std::less<>` lets a
// `string_view` be looked up without building a string.
const std::map<std::string, Asset, std::less<>>& assets() {
  static const auto table = [] {
    std::map<std::string, Asset, std::less<>> out;
    for (const auto& file : embedded_web_files())
      out.emplace(std::string(file.name), Asset{file.bytes, etag_of(file.bytes)});
    return out;
  }();
  return table;
}

Response file_response(const Request& request, std::string_view name, std::string_view bytes,
                       const std::string& etag) {
  Response response{200, {{"Content-Type", std::string(media_type(name))}}, {}};
  response.headers.emplace_back("ETag", etag);
  response.headers.emplace_back("Cache-Control", "no-cache");
  add_security_headers(response);
  // Only a header equal to the whole tag gives 304; a list of tags or a `W/` form gets the full
  // answer.
  if (request.header("if-none-match") == std::optional<std::string_view>(etag)) {
    response.status = 304;
    return response;
  }
  // HEAD keeps the status and headers of GET but has an empty body.
  if (request.method == "GET") response.body = std::string(bytes);
  return response;
}

Response plain(int status, std::string body) {
  Response response{status, {{"Content-Type", "text/plain; charset=utf-8"}}, std::move(body)};
  add_security_headers(response);
  return response;
}

}  // namespace

// Appends without looking for earlier values, so call it once per response.
void add_security_headers(Response& response) {
  response.headers.emplace_back("Content-Security-Policy", std::string(kContentSecurityPolicy));
  response.headers.emplace_back("X-Content-Type-Options", "nosniff");
  // The frame's redirect after a plain form post needs the page's address in Referer.
  response.headers.emplace_back("Referrer-Policy", "same-origin");
  response.headers.emplace_back("X-Frame-Options", "DENY");
}

// The match is case-sensitive: "logo.PNG" falls through to the generic type.
std::string_view media_type(std::string_view name) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 9> types{{
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},
      {".json", "application/json"},
      {".txt", "text/plain; charset=utf-8"},
  }};
  for (const auto& [extension, type] : types)
    if (name.ends_with(extension)) return type;
  return "application/octet-stream";
}

Response serve_asset(const Request& request) {
  const auto name = std::string_view(request.path).substr(kAssetsPrefix.size());
  const auto found = assets().find(name);
  if (found == assets().end()) return plain(404, "not found");
  return file_response(request, name, found->second.bytes, found->second.etag);
}

Response serve_hero(const Request& request, const std::shared_ptr<const HeroModule>& hero) {
  // Only the module the site names is served: no other file of the content leaves the host.
  const auto name = std::string_view(request.path).substr(kHeroPrefix.size());
  if (!hero || name != hero->path) return plain(404, "not found");
  // The fixed name makes the type JavaScript whatever the path's extension. The tag is computed
  // per request, from the text being sent.
  return file_response(request, "hero.js", hero->text, etag_of(hero->text));
}

}  // namespace host
