#include "ventrel/url/form.hpp"

#include <gtest/gtest.h>

#include "ventrel/support/utf8.hpp"

namespace {

using ventrel::form::Pairs;

const std::string kReplacement = "\xEF\xBF\xBD";

TEST(FormParse, SplitsDecodesAndKeepsOrder) {
  struct Case {
    std::string body;
    Pairs pairs;
  };
  const Case cases[] = {
      {"", {}},
      {"a=1&b=2&a=3", {{"a", "1"}, {"b", "2"}, {"a", "3"}}},
      {"&&a&=x&b=&", {{"a", ""}, {"", "x"}, {"b", ""}}},
      {"k=v=w", {{"k", "v=w"}}},
      {"a+b=c+%2B+d", {{"a b", "c + d"}}},
      {"%41%7a=%7E%25", {{"Az", "~%"}}},
      {"bad=%zz%4%", {{"bad", "%zz%4%"}}},
      {"items[0][feature_name]=x&params%5Bkey%5D=v%26w",
       {{"items[0][feature_name]", "x"}, {"params[key]", "v&w"}}},
      {"%C3%A9t%C3%A9=caf\xC3\xA9", {{"\xC3\xA9t\xC3\xA9", "caf\xC3\xA9"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(ventrel::form::parse(c.body), c.pairs) << c.body;
}

TEST(FormParse, BytesThatAreNotUtf8BecomeReplacementCharacters) {
  struct Case {
    std::string body, value;
  };
  const Case cases[] = {
      {"v=%FF", kReplacement},
      {"v=\xFF", kReplacement},
      {"v=%C3", kReplacement},
      {"v=%C3x", kReplacement + "x"},
      {"v=%E2%82", kReplacement},                         // truncated, one maximal subpart
      {"v=%E2%82%AC%E2", "\xE2\x82\xAC" + kReplacement},  // a whole one, then a lone lead
      {"v=%C0%AF", kReplacement + kReplacement},          // overlong
      {"v=%ED%A0%80", kReplacement + kReplacement + kReplacement},                    // surrogate
      {"v=%F4%90%80%80", kReplacement + kReplacement + kReplacement + kReplacement},  // > U+10FFFF
      {"v=%F0%9F%92%A9", "\xF0\x9F\x92\xA9"},
  };
  for (const auto& c : cases) {
    const auto pairs = ventrel::form::parse(c.body);
    EXPECT_EQ(pairs.size(), 1u) << c.body;
    if (pairs.size() != 1u) continue;
    EXPECT_EQ(pairs[0].second, c.value) << c.body;
  }
}

TEST(FormSerialize, EncodesAllButLettersDigitsAndFourMarks) {
  struct Case {
    std::string text, encoded;
  };
  const Case cases[] = {
      {"azAZ09*-._", "azAZ09*-._"},
      {"a b", "a+b"},
      {"+&=%", "%2B%26%3D%25"},
      {"~!'()", "%7E%21%27%28%29"},
      {"/?#[]@:", "%2F%3F%23%5B%5D%40%3A"},
      {std::string("\0\x1f\x7f", 3), "%00%1F%7F"},
      {"\xC3\xA9\xE2\x82\xAC", "%C3%A9%E2%82%AC"},
      {"a\xFF"
       "b",
       "a%EF%BF%BDb"},
  };
  for (const auto& c : cases) {
    std::string out = "x=";
    ventrel::form::append_encoded(out, c.text);
    EXPECT_EQ(out, "x=" + c.encoded) << c.text;
  }
}

TEST(FormSerialize, ParseReadsBackWhatSerializeWrote) {
  const Pairs pairs = {{"items[0][feature_name]", "a b+c"},
                       {"", ""},
                       {"params[k&=]", "%41 \xC3\xA9\n"},
                       {"items[0][feature_name]", "again"}};
  const std::string body = ventrel::form::serialize(pairs);
  EXPECT_EQ(body,
            "items%5B0%5D%5Bfeature_name%5D=a+b%2Bc&=&params%5Bk%26%3D%5D=%2541+%C3%A9%0A&"
            "items%5B0%5D%5Bfeature_name%5D=again");
  EXPECT_EQ(ventrel::form::parse(body), pairs);
  EXPECT_EQ(ventrel::form::serialize({}), "");
}

TEST(Utf8, ValidityAndReplacement) {
  struct Case {
    std::string bytes;
    bool valid;
    std::string replaced;
  };
  const Case cases[] = {
      {"", true, ""},
      {"plain ascii", true, "plain ascii"},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x92\xA9", true, "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x92\xA9"},
      {"\xEF\xBB\xBFx", true, "\xEF\xBB\xBFx"},  // a byte-order mark is kept
      {"a\x80"
       "b",
       false, "a" + kReplacement + "b"},
      {"\xC1\xBF", false, kReplacement + kReplacement},
      {"\xE0\x80\x80", false, kReplacement + kReplacement + kReplacement},
      {"\xE0\xA0", false, kReplacement},
      {"\xF0\x9F\x92", false, kReplacement},
      {"\xF0\x9F\x92x\xF0", false, kReplacement + "x" + kReplacement},
      {"\xF5\x80", false, kReplacement + kReplacement},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ventrel::utf8::is_valid(c.bytes), c.valid) << c.bytes;
    std::string out;
    ventrel::utf8::append_replacing_invalid(out, c.bytes);
    EXPECT_EQ(out, c.replaced) << c.bytes;
  }
}

}  // namespace
