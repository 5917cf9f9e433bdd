/*
 * Checks the hero rules of a site configuration by exact message, and a path rule by direct calls.
 * validate takes a default configuration, replaces its hero block and flattens the verdict to ok
 * or the message.
 */
#include "ventrel/content/site.hpp"

#include <gtest/gtest.h>

namespace {

using ventrel::content::HeroConfig;
using ventrel::content::is_safe_site_path;
using ventrel::content::SiteConfig;

std::string validate(std::string kind, std::optional<std::string> module) {
  SiteConfig site;
  site.hero = HeroConfig{std::move(kind), std::move(module)};
  auto s = site.validate();
  return s ? "ok" : s.error().message;
}

TEST(SiteConfig, DefaultBrandingPasses) { EXPECT_TRUE(SiteConfig{}.validate()); }

TEST(SiteConfig, HeroRules) {
  struct Case {
    const char* kind;
    std::optional<std::string> module;
    const char* outcome;
  };
  // The kind is matched exactly, so Module and module with a trailing space are both unknown. A
  // good module path is still refused with kind plain, and a refused path is quoted with escapes,
  // as the row with a double quote shows.
  const Case cases[] = {
      {"plain", std::nullopt, "ok"},
      {"plain", "hero.js", "site.yaml: hero.module only makes sense with hero.kind: module"},
      {"module", std::nullopt,
       "site.yaml: hero.kind: module needs hero.module (a repo-relative path like hero.js)"},
      {"module", "hero.js", "ok"},
      {"module", "assets/hero-main.js", "ok"},
      {"module", "./hero.js", "ok"},
      {"module", "/hero.js",
       "site.yaml: hero.module \"/hero.js\" must be a plain repo-relative path (no scheme, no .., "
       "no "
       "leading /)"},
      {"module", "a\"b",
       "site.yaml: hero.module \"a\\\"b\" must be a plain repo-relative path (no scheme, no .., no "
       "leading /)"},
      {"Module", std::nullopt, "site.yaml: hero.kind \"Module\" is not one of plain | module"},
      {"module ", "hero.js", "site.yaml: hero.kind \"module \" is not one of plain | module"},
      {"", std::nullopt, "site.yaml: hero.kind \"\" is not one of plain | module"},
  };
  for (const auto& c : cases) EXPECT_EQ(validate(c.kind, c.module), c.outcome) << c.kind;
}

TEST(SiteConfig, SafeSitePaths) {
  for (const char* ok : {"hero.js", "assets/hero-main.js", "./hero.js", "a/.../b_c", "A9"})
    EXPECT_TRUE(is_safe_site_path(ok)) << ok;
  // An empty part is refused whether it is leading, doubled or trailing, and so is a part that is
  // exactly two dots; three dots pass above. A space, a backslash, a percent sign or a non-ASCII
  // byte also fails the path.
  for (const char* bad : {"", "/hero.js", "../hero.js", "a/../b", "assets//hero.js", "assets/",
                          "https://x.example/h.js", "hero js", "h\xc3\xa9ro.js", "a\\b", "%2e"})
    EXPECT_FALSE(is_safe_site_path(bad)) << bad;
}

}  // namespace
