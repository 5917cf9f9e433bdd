/*
 * Pins the exact text hash_node digests: a JSON object without spaces whose keys run parentHashes,
 * questionId, responses, timestamp, with the parents sorted and the responses in canonical form.
 * Expected digests come from a literal or from sha256_hex over text spelled out here, so a changed
 * layout fails even if hash_node still agrees with itself. Responses go through the JSON parser
 * first, so its reading of numbers and escapes counts too.
 */
#include "ventrel/chain/hash.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/sha256.hpp"

namespace {

using ventrel::chain::hash_node;
using ventrel::json::Value;

using ventrel::testing::sha256_hex;

Value parsed(const std::string& text) {
  auto value = ventrel::json::parse(text);
  EXPECT_TRUE(value) << text;
  // A failed parse is recorded above without ending the test; the default Value avoids
  // dereferencing an empty result.
  return value ? *value : Value();
}

TEST(HashNode, MatchesTheDocumentedExample) {
  const std::vector<std::string> none;
  const auto hash = hash_node("q1", none, parsed(R"({"a":1})"), 1700000000000);
  EXPECT_EQ(hash, "8974780c29ddf099f5fa13b9cd9295a81a921527dcdece1bcdd8f242e9401c56");
  EXPECT_EQ(
      hash,
      sha256_hex(
          R"({"parentHashes":[],"questionId":"q1","responses":{"a":1},"timestamp":1700000000000})"));

  // Parents are a set in any order but not deduplicated: "bb","aa" and "aa","bb" share one digest.
  const std::vector<std::string> ba{"bb", "aa"};
  const std::vector<std::string> ab{"aa", "bb"};
  const auto expected = "50de135f9702d2c9ca91f48034fa72bb33ea0da571bada4c2d0f83734a7a4868";
  EXPECT_EQ(hash_node("q1", ba, parsed(R"({"a":1})"), 1700000000000), expected);
  EXPECT_EQ(hash_node("q1", ab, parsed(R"({"a":1})"), 1700000000000), expected);
}

// The responses as submitted, and the text they are hashed as.
TEST(HashNode, HashesTheCanonicalTextOfTheResponses) {
  struct Case {
    std::string submitted;
    std::string hashed;
  };
  const Case cases[] = {
      {R"({"b":2,"a":{"z":1,"y":[3,{"d":0,"c":0}]}})",
       R"({"a":{"y":[3,{"c":0,"d":0}],"z":1},"b":2})"},
      {R"({"n":1.50})", R"({"n":1.5})"},
      {R"({"n":1e2})", R"({"n":100.0})"},
      {R"({"n":100})", R"({"n":100})"},
      {R"({"n":-0.000001,"m":1e16,"k":100000.0})", R"({"k":100000.0,"m":1e16,"n":-1e-6})"},
      {R"(["q\"b\\s\/\b\f\n\r\t\u0000\u001f\u007f"])",
       "[\"q\\\"b\\\\s/\\b\\f\\n\\r\\t\\u0000\\u001f\x7f\"]"},
      {R"({"é":"日本 \ud83d\ude42","e":"\u00e9"})", R"({"e":"é","é":"日本 🙂"})"},
      {R"("plain")", R"("plain")"},
      {R"(null)", R"(null)"},
      {R"({"Z":true,"a":false,"_":null})", R"({"Z":true,"_":null,"a":false})"},
  };
  // Given as ff, 0a but expected as 0a, ff in the text below.
  const std::vector<std::string> parents{"ff", "0a"};
  for (const auto& c : cases) {
    const std::string text = R"({"parentHashes":["0a","ff"],"questionId":"/events/spring",)"
                             R"("responses":)" +
                             c.hashed + R"(,"timestamp":-5})";
    EXPECT_EQ(hash_node("/events/spring", parents, parsed(c.submitted), -5), sha256_hex(text))
        << c.submitted;
  }
}

TEST(HashNode, EveryInputChangesTheHash) {
  const Value responses = parsed(R"({"a":1})");
  const std::vector<std::string> none;
  const std::vector<std::string> one{"aa"};
  const std::vector<std::string> twice{"aa", "aa"};
  const auto base = hash_node("q1", one, responses, 1000);
  EXPECT_EQ(base.size(), 64u);
  EXPECT_EQ(base.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(hash_node("q1", one, responses, 1000), base);
  EXPECT_NE(hash_node("q2", one, responses, 1000), base);
  EXPECT_NE(hash_node("q1", none, responses, 1000), base);
  EXPECT_NE(hash_node("q1", twice, responses, 1000), base);  // duplicates stay
  EXPECT_NE(hash_node("q1", one, parsed(R"({"a":2})"), 1000), base);
  // 1 and 1.0 are equal numbers but hash differently, since the float keeps its ".0".
  EXPECT_NE(hash_node("q1", one, parsed(R"({"a":1.0})"), 1000), base);
  EXPECT_NE(hash_node("q1", one, responses, 1001), base);
}

}  // namespace
