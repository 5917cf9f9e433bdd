#include "ventrel/support/quoted.hpp"

#include <gtest/gtest.h>

namespace {

TEST(Quoted, EscapesQuotesBackslashesAndControls) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"plain", "\"plain\""},
      {"", "\"\""},
      {"a\"b", "\"a\\\"b\""},
      {"a\\b", "\"a\\\\b\""},
      {"l1\nl2\t\r", "\"l1\\nl2\\t\\r\""},
      {std::string("nul\0x", 5), "\"nul\\0x\""},
      {"\x1b[0m", "\"\\u{1b}[0m\""},
      {"\x7f", "\"\\u{7f}\""},
      {"\xc2\x85", "\"\\u{85}\""},
      {"Ünï €", "\"Ünï €\""},
  };
  for (const auto& c : cases) EXPECT_EQ(ventrel::quoted_form(c.in), c.out) << c.in;
}

}  // namespace
