/*
 * Checks reading cookies out of a request's Cookie header and building Set-Cookie values, each as
 * a table of inputs and exact results.
 */
#include "host/cookies.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace {

// A pair is split at its first '=', so "ventrel_chain=a=b" gives "a=b", and the name must match
// whole. A pair without '=' is skipped, while an empty value still counts.
TEST(Cookies, ValuesOfOneNameFromTheCookieHeader) {
  using Values = std::vector<std::string_view>;
  const struct {
    const char* name;
    std::string header;
    Values values;
  } cases[] = {
      {"alone", "ventrel_chain=abc", {"abc"}},
      {"among others", "a=1; ventrel_chain=abc; b=2", {"abc"}},
      {"spaces and tabs around", "a=1;\t ventrel_chain = abc \t;b=2", {"abc"}},
      {"given twice, in order", "ventrel_chain=one; ventrel_chain=two", {"one", "two"}},
      {"empty value", "ventrel_chain=", {""}},
      {"a value holding '='", "ventrel_chain=a=b", {"a=b"}},
      {"a longer name", "ventrel_chain_x=abc; xventrel_chain=def", {}},
      {"no '='", "ventrel_chain; a=1", {}},
      {"nothing", "", {}},
      {"only separators", ";;; ;", {}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(host::cookie_values(c.header, "ventrel_chain"), c.values) << c.name;
}

// Max-Age appears only when an age is given and Secure only when the last argument is true;
// removal is an empty value with an age of 0.
TEST(Cookies, SetCookieValues) {
  const struct {
    const char* name;
    std::string got;
    std::string expected;
  } cases[] = {
      {"for the session", host::set_cookie("s", "v", std::nullopt, false),
       "s=v; Path=/; HttpOnly; SameSite=Lax"},
      {"kept a while, over TLS", host::set_cookie("s", "v", "600", true),
       "s=v; Path=/; Max-Age=600; HttpOnly; SameSite=Lax; Secure"},
      {"removed", host::set_cookie("s", "", "0", false),
       "s=; Path=/; Max-Age=0; HttpOnly; SameSite=Lax"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.expected) << c.name;
}

}  // namespace
