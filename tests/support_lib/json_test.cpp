#include "ventrel/support/json.hpp"

#include <gtest/gtest.h>

namespace {

using ventrel::json::dump;
using ventrel::json::parse;

TEST(Json, NumbersKeepTheirKindAndShortestForm) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"100", "100"},
      {"-7", "-7"},
      {"1.50", "1.5"},
      {"1e2", "100.0"},
      {"0.1", "0.1"},
      {"2.5", "2.5"},
      {"-0.0", "-0.0"},
      {"1e300", "1e+300"},
      {"18446744073709551615", "18446744073709551615"},
      {"123456789.125", "123456789.125"},
  };
  for (const auto& c : cases) {
    auto v = parse(c.in);
    ASSERT_TRUE(v) << c.in;
    EXPECT_EQ(dump(*v), c.out) << c.in;
  }
}

TEST(Json, ObjectMembersInByteOrderOfNames) {
  auto v = parse(R"({"b":1,"a":{"z":null,"Z":true},"B":[1,"x"]})");
  ASSERT_TRUE(v);
  EXPECT_EQ(dump(*v), R"({"B":[1,"x"],"a":{"Z":true,"z":null},"b":1})");
}

TEST(Json, StringsEscapeControlsAndKeepUnicode) {
  auto v = parse(R"(["q\"b\\s/\n\u0001é"])");
  ASSERT_TRUE(v);
  EXPECT_EQ(dump(*v), "[\"q\\\"b\\\\s/\\n\\u0001é\"]");
}

TEST(Json, WriterKeepsDeclarationOrder) {
  ventrel::json::Writer w;
  w.begin_object()
      .key("z")
      .string("a")
      .key("a")
      .null()
      .key("list")
      .begin_array()
      .integer(1)
      .boolean(false)
      .begin_object()
      .end_object()
      .end_array()
      .key("n")
      .number(3.0)
      .key("v")
      .value(*parse(R"({"y":1,"x":2})"))
      .end_object();
  EXPECT_EQ(w.text(), R"({"z":"a","a":null,"list":[1,false,{}],"n":3.0,"v":{"x":2,"y":1}})");
}

TEST(Json, ParseFailureCarriesReaderDescription) {
  auto v = parse("{\"a\":");
  ASSERT_FALSE(v);
  EXPECT_NE(v.error().message.find("parse error"), std::string::npos) << v.error().message;
}

}  // namespace

namespace {

TEST(Json, RefusesNestingBeyondTheLimit) {
  const auto nested = [](std::size_t depth, char open, const char* inner, char close) {
    std::string text;
    for (std::size_t i = 0; i < depth; ++i) text += open == '{' ? R"({"a":)" : "[";
    text += inner;
    text.append(depth, close);
    return text;
  };
  struct Case {
    std::string text;
    bool accepted;
  };
  const std::size_t limit = 64;
  const Case cases[] = {
      {nested(limit, '[', "1", ']'), true},
      {nested(limit, '{', "1", '}'), true},
      {nested(limit + 1, '[', "1", ']'), false},
      {nested(limit + 1, '{', "1", '}'), false},
      // Far deeper than any stack would take if it were built or copied.
      {nested(200000, '[', "", ']'), false},
      // Refused even when the text is cut short: the depth is known before the end.
      {nested(200000, '{', "", ' '), false},
  };
  for (const auto& c : cases) {
    using Reader = ventrel::Result<ventrel::json::Value> (*)(std::string_view);
    for (const Reader reader :
         {Reader{&ventrel::json::parse}, Reader{&ventrel::json::parse_unique}}) {
      const auto value = reader(c.text);
      EXPECT_EQ(value.has_value(), c.accepted) << c.text.substr(0, 80);
      if (!c.accepted && !value) {
        EXPECT_EQ(value.error().message, "JSON nested deeper than 64 levels");
      }
    }
  }
}

}  // namespace
