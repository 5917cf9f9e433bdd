/*
 * Pins the exact text that JSON values are written as and which inputs the parser refuses. Most
 * tests parse a text, dump it and compare strings, since number kind, member order and escapes
 * show only there. The streaming Writer is held to the same number and escape forms, but keeps
 * members in the order they are given. Limits are tested on both sides: nesting depth, the range
 * of plain decimals and the 64-bit integer bounds.
 */
#include "ventrel/support/json.hpp"

#include <gtest/gtest.h>

namespace {

using ventrel::json::dump;
using ventrel::json::parse;

// A fraction or exponent makes a number a double, so "1e2" comes back as "100.0" while "100" stays
// an integer. 18446744073709551615 is 2^64 - 1, which a double would round.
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
      {"1e300", "1e300"},
      {"18446744073709551615", "18446744073709551615"},
      {"123456789.125", "123456789.125"},
  };
  for (const auto& c : cases) {
    auto v = parse(c.in);
    EXPECT_TRUE(v) << c.in;
    // A failed parse holds no value to dereference; skipping the row lets the remaining ones still
    // run.
    if (!v) continue;
    EXPECT_EQ(dump(*v), c.out) << c.in;
  }
}

// Plain decimal for 1e-5 <= |x| < 1e16, exponent form outside; never "1e+05".
TEST(Json, DoublesInPlainDecimalWithinRangeAndExponentFormOutside) {
  struct Case {
    double in;
    const char* out;
  };
  // The rows sit right at the switch points: 9999999999999998.0 is the largest double below 1e16,
  // and 9.999999999999999e-6 lies just under 1e-5. 5e-324 and 1.7976931348623157e308 are the
  // smallest and largest positive finite doubles.
  const Case cases[] = {
      {100000.0, "100000.0"},
      {0.0001, "0.0001"},
      {1234567890123456.0, "1234567890123456.0"},
      {9999999999999998.0, "9999999999999998.0"},
      {1e16, "1e16"},
      {-1e16, "-1e16"},
      {1e-5, "0.00001"},
      {-1e-5, "-0.00001"},
      {9.999999999999999e-6, "9.999999999999999e-6"},
      {1.5e-7, "1.5e-7"},
      {-2.5e300, "-2.5e300"},
      {1.7976931348623157e308, "1.7976931348623157e308"},
      {5e-324, "5e-324"},
      {1e100, "1e100"},
      {0.1, "0.1"},
      {-123.25, "-123.25"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
  };
  for (const auto& c : cases) {
    std::string out;
    ventrel::json::append_double(out, c.in);
    EXPECT_EQ(out, c.out);
    // The writer and a parsed value go the same way, and the text reads back the same.
    EXPECT_EQ(ventrel::json::Writer().number(c.in).text(), c.out);
    const auto reread = parse(out);
    EXPECT_TRUE(reread) << out;
    if (!reread) continue;
    EXPECT_EQ(reread->get<double>(), c.in) << out;
    // The numeric comparison above takes 0.0 and -0.0 as equal; comparing the text again is what
    // shows a lost sign.
    EXPECT_EQ(dump(*reread), c.out);
  }
  // Integers stay integers whatever their size.
  for (const char* integer : {"100000", "-100000", "10000000000000000", "0"}) {
    const auto v = parse(integer);
    EXPECT_TRUE(v) << integer;
    if (v) {
      EXPECT_EQ(dump(*v), integer);
    }
  }
}

TEST(Json, NestingIsBounded) {
  // Even levels open an array and odd ones an object, so both kinds count towards the depth: depth
  // 2 around "1" gives [{"k":1}]. The closing loop runs backwards to match the brackets.
  const auto nested = [](std::size_t depth, const std::string& inner) {
    std::string text;
    for (std::size_t i = 0; i < depth; ++i) text += i % 2 ? R"({"k":)" : "[";
    text += inner;
    for (std::size_t i = depth; i-- > 0;) text += i % 2 ? "}" : "]";
    return text;
  };
  // The innermost value is a string full of brackets, which would exceed the limit if they were
  // counted as nesting.
  const auto deepest = nested(ventrel::json::kMaxDepth, R"("[{[{")");
  ASSERT_TRUE(parse(deepest));
  ASSERT_TRUE(ventrel::json::parse_unique(deepest));
  EXPECT_EQ(dump(*parse(deepest)), deepest);
  // The second text is 2^20 brackets that are not closed, so the depth error has to be reported
  // ahead of the missing end.
  for (const auto& text : {nested(ventrel::json::kMaxDepth + 1, "1"), std::string(1 << 20, '[')}) {
    EXPECT_EQ(parse(text).error().message, "nesting deeper than 128 levels");
    EXPECT_EQ(ventrel::json::parse_unique(text).error().message, "nesting deeper than 128 levels");
  }
  // Brackets in strings, escaped quotes included, are text.
  EXPECT_TRUE(parse("\"\\\"" + std::string(200, '[') + "\""));
}

// Capitals have lower byte values than small letters, so "B" sorts before "a" and "Z" before "z",
// in nested objects too. Array elements keep their order.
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

// Escapes at the start, the end, side by side and between plain runs.
TEST(Json, WriterEscapesWhereverTheyStand) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"", R"("")"},
      {"plain text é", R"("plain text é")"},
      {"\"x", R"("\"x")"},
      {"x\\", R"("x\\")"},
      {"\n\t\r\b\f", R"("\n\t\r\b\f")"},
      {std::string("a\0b", 3), R"("a\u0000b")"},
      {"\x1f\x7f/", "\"\\u001f\x7f/\""},
      {"one \"two\" three\\", R"("one \"two\" three\\")"},
  };
  for (const auto& c : cases) {
    ventrel::json::Writer w;
    w.string(c.in);
    EXPECT_EQ(w.text(), c.out) << c.in;
    // Parsing the output again shows that the escapes also mean the original bytes, NUL included.
    EXPECT_EQ(parse(w.text())->get<std::string>(), c.in);
  }
}

// Members come out as written, "z" before "a", but a parsed value put in through value() has its
// own members sorted: y, x turns into x, y. The double 3.0 keeps its fraction, unlike the integer
// 1.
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

// The kind of number decides, not its value: "1.0" and "1e3" are whole but parse as doubles and
// give nothing. Unsigned values are taken only up to INT64_MAX.
TEST(Json, Int64TakesEveryIntegerInRangeAndNothingElse) {
  const struct {
    const char* text;
    std::optional<std::int64_t> expected;
  } cases[] = {
      {"0", 0},
      {"-1", -1},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775807", INT64_MAX},
      {"9223372036854775808", std::nullopt},  // unsigned, one beyond
      {"18446744073709551615", std::nullopt},
      {"1.0", std::nullopt},
      {"1e3", std::nullopt},
      {"\"1\"", std::nullopt},
      {"true", std::nullopt},
      {"null", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto value = parse(c.text);
    EXPECT_TRUE(value) << c.text;
    if (!value) continue;
    EXPECT_EQ(ventrel::json::as_int64(*value), c.expected) << c.text;
  }
}

}  // namespace
