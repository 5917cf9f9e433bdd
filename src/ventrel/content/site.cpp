/*
 * Checks the hero block of a site's settings: the kind decides whether a module path must be
 * absent or present, and a path that is given must pass a segment-by-segment test.
 */
#include "ventrel/content/site.hpp"

#include "ventrel/support/ascii.hpp"
#include "ventrel/support/quoted.hpp"

namespace ventrel::content {

bool is_safe_site_path(std::string_view path) {
  if (path.empty() || path.front() == '/') return false;
  std::size_t start = 0;
  for (;;) {
    const auto slash = path.find('/', start);
    const auto segment =
        path.substr(start, slash == std::string_view::npos ? path.npos : slash - start);
    // A trailing slash is refused here as well: for "js/" the second search starts at the end of
    // the text and yields an empty segment.
    if (segment.empty() || segment == "..") return false;
    for (const char c : segment) {
      const bool ok = ascii::is_alnum(c) || c == '.' || c == '_' || c == '-';
      if (!ok) return false;
    }
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

Status SiteConfig::validate() const {
  // A default-constructed config passes, since its kind is "plain" and it has no module.
  if (hero.kind == "plain") {
    if (hero.module) return fail("site.yaml: hero.module only makes sense with hero.kind: module");
    return {};
  }
  if (hero.kind == "module") {
    if (!hero.module)
      return fail(
          "site.yaml: hero.kind: module needs hero.module (a repo-relative path like hero.js)");
    if (!is_safe_site_path(*hero.module))
      return fail("site.yaml: hero.module " + quoted_form(*hero.module) +
                  " must be a plain repo-relative path (no scheme, no .., no leading /)");
    return {};
  }
  return fail("site.yaml: hero.kind " + quoted_form(hero.kind) + " is not one of plain | module");
}

}  // namespace ventrel::content
