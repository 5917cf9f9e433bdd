/*
 * Checks how parameters and route values are put into a resource's url. `template_url` fills the
 * placeholders and hands back the parameters it did not use, while `check_url_params` and
 * `check_url_route_value` decide beforehand which values may be filled in at all. Parameters may
 * contain slashes that stay separators, so their check looks at each piece between slashes; route
 * values are also judged by what they become after repeated decoding.
 */
#include "ventrel/resource/url_template.hpp"

#include <gtest/gtest.h>

#include <string>

#include "ventrel/support/quoted.hpp"

namespace {

using namespace ventrel::resource;

TEST(TemplateUrl, FillsPlaceholdersAndReturnsTheRest) {
  struct Case {
    std::string templ;
    Params params;
    std::string url;
    Params unused;
  };
  // A filled value is encoded except for its slashes and is not scanned again: `{y}` put in for
  // `x` becomes `%7By%7D`, and `y` is left unused. A placeholder without a parameter stays as
  // written, a repeated one is filled each time, and an empty value still counts as used.
  const Case cases[] = {
      {"https://api.example.org/users/{user}/items",
       {{"user", "a b/c"}, {"page", "2"}},
       "https://api.example.org/users/a%20b/c/items",
       {{"page", "2"}}},
      {"https://h/{x}/{x}?q={x}", {{"x", "1"}}, "https://h/1/1?q=1", {}},
      {"https://h/{missing}/{x}", {{"x", "v"}}, "https://h/{missing}/v", {}},
      {"https://h/plain", {{"a", "1"}, {"b", "2"}}, "https://h/plain", {{"a", "1"}, {"b", "2"}}},
      {"https://h/{x}", {{"x", ""}}, "https://h/", {}},
      {"https://h/{x}", {{"x", "//a/"}}, "https://h///a/", {}},
      {"https://h/{x}", {{"x", "{y}"}, {"y", "z"}}, "https://h/%7By%7D", {{"y", "z"}}},
      {"https://h/{x}", {{"x", "?#&=+%"}}, "https://h/%3F%23%26%3D%2B%25", {}},
      {"https://{host}/p", {{"host", "evil.example"}}, "https://evil.example/p", {}},
  };
  for (const auto& c : cases) {
    const auto [url, unused] = template_url(c.templ, c.params);
    EXPECT_EQ(url, c.url) << c.templ;
    EXPECT_EQ(unused, c.unused) << c.templ;
  }
}

// A parameter's slashes stay path separators, so its pieces must not be dot segments that
// climb the upstream's path; where it is not put into the template it goes to the query.
TEST(CheckUrlParams, RefusesDotPiecesWhereTheyFillThePath) {
  const std::string templ = "https://h/users/{user}/items?sort={sort}";
  struct Case {
    Params params;
    std::string failure;  // empty: allowed
  };
  // A piece is refused when it is exactly `.` or `..`, so `...` and `.x/y.` pass. `page` is not in
  // the template and may be `..`, but `sort` is checked although it stands in the query.
  const Case cases[] = {
      {{{"user", "ada"}, {"page", ".."}}, ""},
      {{{"user", "a b/c"}}, ""},
      {{{"user", "..."}}, ""},
      {{{"user", ".x/y."}}, ""},
      {{{"user", "%2e%2e"}}, ""},  // encoded again: a name, not a step up
      {{{"user", ""}}, ""},
      {{{"user", ".."}}, R"(resource parameter "user" is not allowed in a resource url: "..")"},
      {{{"user", "../admin"}},
       R"(resource parameter "user" is not allowed in a resource url: "../admin")"},
      {{{"user", "a/../../admin"}},
       R"(resource parameter "user" is not allowed in a resource url: "a/../../admin")"},
      {{{"user", "a/./b"}},
       R"(resource parameter "user" is not allowed in a resource url: "a/./b")"},
      {{{"user", "a/."}}, R"(resource parameter "user" is not allowed in a resource url: "a/.")"},
      {{{"sort", ".."}}, R"(resource parameter "sort" is not allowed in a resource url: "..")"},
  };
  for (const auto& c : cases) {
    const auto result = check_url_params(templ, c.params);
    // Parameters are ordered by name, so the label printed is the value of the first name, not
    // necessarily the one refused.
    EXPECT_EQ(result ? "" : result.error().message, c.failure) << c.params.begin()->second;
  }
}

TEST(UrlencodingEncode, KeepsOnlyUnreservedBytes) {
  EXPECT_EQ(urlencoding_encode("AZaz09-._~"), "AZaz09-._~");
  EXPECT_EQ(urlencoding_encode("100%"), "100%25");
  EXPECT_EQ(urlencoding_encode("ü"), "%C3%BC");
  // Here the slash is encoded too, unlike in a filled template.
  EXPECT_EQ(urlencoding_encode("a b/c+{d}"), "a%20b%2Fc%2B%7Bd%7D");
  // The explicit length is needed, since the literal starts with a zero byte and would otherwise
  // read as empty.
  EXPECT_EQ(urlencoding_encode(std::string("\0\x7f\xff", 3)), "%00%7F%FF");
  EXPECT_EQ(urlencoding_encode(""), "");
}

// Route values come from the address a visitor asks for; where they fill a resource's url
// none may reach past its own place there, however it is spelled.
TEST(CheckUrlRouteValue, RefusesWaysOutOfTheValuesPlace) {
  struct Case {
    std::string value;
    bool allowed;
  };
  // `%25%32%65` decodes to `%2e` and then to a dot, so one round of decoding is not enough.
  // `%252541` reaches "A" after three rounds and is allowed, while the row with seven rounds is
  // refused although it ends in the same letter. An encoded slash is allowed as long as no piece
  // around it is a dot segment, and the lone percent sign in `100%` passes.
  const Case cases[] = {
      {"spring-2024", true},
      {"a b", true},
      {"caf\xc3\xa9", true},
      {"v1.2", true},
      {"...", true},
      {".hidden", true},
      {"..x", true},
      {"100%", true},
      {"%2e%2ex", true},
      {"", true},
      {"..", false},
      {".", false},
      {"%2e%2e", false},
      {"%2E%2E", false},
      {".%2E", false},
      {"%2e.", false},
      {"%2e", false},
      {"%252e%252e", false},
      {"%25252e%25252e", false},
      {"..\\..\\admin\\users#", false},
      {"a\\b", false},
      {"a%5cb", false},
      {"a%5Cb", false},
      {"x?admin=1", false},
      {"x%3fadmin=1", false},
      {"x#frag", false},
      {"x%23frag", false},
      {"..%2fadmin", false},
      {"a%2F..%2Fb", false},
      {"a%2F.", false},
      {"a%2Fb", true},
      {"%25%32%65%25%32%65", false},
      {"%25252525252541", false},  // "A", encoded more often than anyone means
      {"%252541", true},
  };
  for (const auto& c : cases) {
    const auto result = check_url_route_value(c.value);
    EXPECT_EQ(result.has_value(), c.allowed) << c.value;
    if (!result) {
      // The message quotes the value as it was sent, not its decoded form.
      EXPECT_EQ(result.error().message, "route value " + ventrel::quoted_form(c.value) +
                                            " is not allowed in a resource url")
          << c.value;
    }
  }
}

}  // namespace
