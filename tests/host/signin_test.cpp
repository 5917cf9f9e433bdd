/*
 * Runs tables of inputs through three checks on addresses and headers: same_site_path accepts or
 * refuses a return path, origin_of reduces an address to its origin, and cross_site judges a
 * request by its headers and the public origin. The functions are called directly on built values,
 * with no server running.
 */
#include "host/signin.hpp"

#include <gtest/gtest.h>

namespace {

using ventrel::server::Request;

// Browsers read a backslash like a slash and drop tabs and newlines from a URL, so a slash
// followed by either could still lead to another host. The last case passes its length, 4, because
// the literal alone would end at the NUL.
TEST(SignIn, ReturnToIsOnlyAPathOnThisSite) {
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
  // 3001 characters, otherwise a valid path, so it is refused for its length.
  EXPECT_FALSE(host::same_site_path("/" + std::string(3000, 'a')));
}

// The origin loses the path, upper case and the scheme's default port but keeps 8080; an empty
// result means there is no usable origin.
TEST(SignIn, OriginsOfPublicAddresses) {
  EXPECT_EQ(host::origin_of("https://Site.Example/app/"), "https://site.example");
  EXPECT_EQ(host::origin_of("http://127.0.0.1:8080"), "http://127.0.0.1:8080");
  EXPECT_EQ(host::origin_of("https://site.example:443/"), "https://site.example");
  EXPECT_EQ(host::origin_of(""), "");
  EXPECT_EQ(host::origin_of("ftp://site.example/"), "");
}

// Sec-Fetch-Site decides when present, even against a contradicting Origin. Without it Origin must
// equal the public origin, scheme included, and a request with neither header is not cross-site.
TEST(SignIn, CrossSiteRequests) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    std::string_view public_origin;
    bool cross;
  };
  const Case cases[] = {
      {{{"Sec-Fetch-Site", "cross-site"}, {"Origin", "https://site.example"}},
       "https://site.example",
       true},
      {{{"Sec-Fetch-Site", "same-origin"}, {"Origin", "https://evil.example"}},
       "https://site.example",
       false},
      {{{"Sec-Fetch-Site", "same-site"}}, "https://site.example", false},
      {{{"Sec-Fetch-Site", "none"}}, "https://site.example", false},
      {{{"Origin", "https://evil.example"}}, "https://site.example", true},
      {{{"Origin", "null"}}, "https://site.example", true},
      {{{"Origin", "https://site.example"}}, "https://site.example", false},
      {{{"Origin", "http://site.example"}}, "https://site.example", true},
      {{}, "https://site.example", false},
      // Without a public URL the address the request was sent to stands in for it.
      {{{"Origin", "http://127.0.0.1:8080"}, {"Host", "127.0.0.1:8080"}}, "", false},
      {{{"Origin", "http://evil.example"}, {"Host", "127.0.0.1:8080"}}, "", true},
      {{{"Origin", "http://127.0.0.1:8080"}}, "", true},
  };
  for (const auto& c : cases) {
    Request request{"POST", "/api/current_user", c.headers, ""};
    EXPECT_EQ(host::cross_site(request, c.public_origin), c.cross)
        << (c.headers.empty() ? "" : c.headers[0].second);
  }
}

}  // namespace
