#pragma once

// The browser front end's static side: the files of web/ built into the binary and served
// under /assets/, the site's hero module served from the content source under /hero/, and
// the security headers every page and asset carries.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ventrel/server/http.hpp"

namespace host {

inline constexpr std::string_view kAssetsPrefix = "/assets/";
inline constexpr std::string_view kHeroPrefix = "/hero/";

// Scripts only from this host, no inline code, no framing; images may also come from https
// addresses the content names.
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data: https:; "
    "connect-src 'self'; form-action 'self'; base-uri 'none'; frame-ancestors 'none'";

struct EmbeddedFile {
  std::string_view name;  // relative to web/, "/" between components
  std::string_view bytes;
};

// Generated at build time from web/.
[[nodiscard]] const std::vector<EmbeddedFile>& embedded_web_files();

// The hero module of the current content: its repository-relative path and its text.
struct HeroModule {
  std::string path;
  std::string text;
};

// Adds the Content-Security-Policy and its companions to a response.
void add_security_headers(ventrel::server::Response& response);

// The media type for a file name, by its extension.
[[nodiscard]] std::string_view media_type(std::string_view name);

// GET or HEAD of /assets/{name}: the embedded file, or 404.
[[nodiscard]] ventrel::server::Response serve_asset(const ventrel::server::Request& request);

// GET or HEAD of /hero/{path}: the hero module, only at the one path the site configuration
// names; 404 elsewhere and when the site has none.
[[nodiscard]] ventrel::server::Response serve_hero(const ventrel::server::Request& request,
                                                   const std::shared_ptr<const HeroModule>& hero);

}  // namespace host
