/*
 * Checks three decisions that protect sign-in: which return paths stay on this site, how a public
 * address is reduced to its origin, and what a request's headers tell about where it came from.
 * The first two are plain tables of text and result. The third runs same_origin and cross_site on
 * the same request, since they are separate answers and can both be false.
 */
#include "host/signin.hpp"

#include <gtest/gtest.h>

namespace {

using ventrel::server::Request;

TEST(SignIn, ReturnToIsOnlyAPathOnThisSite) {
  // Browsers read a backslash as a slash and drop tabs and newlines, so those texts could turn
  // into "//evil.example", which names another host. A double slash further in, as in "/a//b", is
  // harmless. The last text gives its length because a string_view made from the bare literal
  // would stop at the zero byte and become the acceptable "/a".
  const std::pair<std::string_view, bool> cases[] = {
      {"/", true},
      {"/questions/a?x=1#top", true},
      {"/a//b", true},
      {"", false},
      {"questions", false},
      {"https://evil.example/", false},
      {"//evil.example/", false},
      {"/\\evil.example/", false},
      {"/a\\b", false},
      {"/\t/evil.example", false},
      {"/a\nb", false},
      {"javascript:alert(1)", false},
      {std::string_view("/a\0b", 4), false},
  };
  for (const auto& [text, expected] : cases)
    EXPECT_EQ(host::same_site_path(text), expected) << text;
  // An otherwise acceptable path of 3001 characters is refused for its length alone.
  EXPECT_FALSE(host::same_site_path("/" + std::string(3000, 'a')));
}

// The result is lower-cased and has no path. A port is dropped when it is the scheme's default, as
// 443 is for https, and kept otherwise. An empty address or a scheme such as ftp gives an empty
// origin.
TEST(SignIn, OriginsOfPublicAddresses) {
  EXPECT_EQ(host::origin_of("https://Site.Example/app/"), "https://site.example");
  EXPECT_EQ(host::origin_of("http://127.0.0.1:8080"), "http://127.0.0.1:8080");
  EXPECT_EQ(host::origin_of("https://site.example:443/"), "https://site.example");
  EXPECT_EQ(host::origin_of(""), "");
  EXPECT_EQ(host::origin_of("ftp://site.example/"), "");
}

TEST(SignIn, CrossSiteRequests) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    std::string_view public_origin;
    bool same;   // shows it comes from this site's own pages
    bool cross;  // shows it comes from another site
  };
  // The first row shows that an Origin equal to the site's own outweighs a cross-site
  // Sec-Fetch-Site; the fourth, that same-origin outweighs a foreign Origin. A differing scheme is
  // enough to make an origin foreign. Without either header, neither function says yes.
  const Case cases[] = {
      {{{"Sec-Fetch-Site", "cross-site"}, {"Origin", "https://site.example"}},
       "https://site.example",
       true,
       false},
      {{{"Sec-Fetch-Site", "cross-site"}, {"Origin", "https://evil.example"}},
       "https://site.example",
       false,
       true},
      {{{"Sec-Fetch-Site", "cross-site"}}, "https://site.example", false, true},
      {{{"Sec-Fetch-Site", "same-origin"}, {"Origin", "https://evil.example"}},
       "https://site.example",
       true,
       false},
      // A sibling host may be someone else's: only an Origin of this site will do.
      {{{"Sec-Fetch-Site", "same-site"}}, "https://site.example", false, true},
      {{{"Sec-Fetch-Site", "same-site"}, {"Origin", "https://sub.site.example"}},
       "https://site.example",
       false,
       true},
      {{{"Sec-Fetch-Site", "same-site"}, {"Origin", "https://site.example"}},
       "https://site.example",
       true,
       false},
      {{{"Sec-Fetch-Site", "something-new"}}, "https://site.example", false, true},
      {{{"Sec-Fetch-Site", "none"}}, "https://site.example", true, false},
      {{{"Origin", "https://evil.example"}}, "https://site.example", false, true},
      {{{"Origin", "null"}}, "https://site.example", false, true},
      {{{"Origin", "https://site.example"}}, "https://site.example", true, false},
      {{{"Origin", "http://site.example"}}, "https://site.example", false, true},
      {{}, "https://site.example", false, false},
      // Without a public URL the address the request was sent to stands in for it.
      {{{"Origin", "http://127.0.0.1:8080"}, {"Host", "127.0.0.1:8080"}}, "", true, false},
      {{{"Origin", "http://evil.example"}, {"Host", "127.0.0.1:8080"}}, "", false, true},
      {{{"Origin", "http://127.0.0.1:8080"}}, "", false, true},
      {{{"Sec-Fetch-Site", "same-site"},
        {"Origin", "http://127.0.0.1:8080"},
        {"Host", "127.0.0.1:8080"}},
       "",
       true,
       false},
  };
  for (const auto& c : cases) {
    Request request{"POST", "/api/current_user", c.headers, ""};
    std::string name;
    // The rows have no names, so one is put together from the headers and the public origin to
    // tell which row failed.
    for (const auto& [header, value] : c.headers) name += header + ": " + value + "; ";
    name += "public " + std::string(c.public_origin);
    EXPECT_EQ(host::same_origin(request, c.public_origin), c.same) << name;
    EXPECT_EQ(host::cross_site(request, c.public_origin), c.cross) << name;
  }
}

}  // namespace
