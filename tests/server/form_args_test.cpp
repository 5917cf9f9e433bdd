/*
 * Tests the decoding of form bodies with bracketed names into C++ structs. `parse_tree` turns the
 * pairs into a tree of nodes, and `decode` then fills a struct through the `read` overload for its
 * type, which lists the fields as required or optional. The structs here nest records in lists and
 * maps so that paths in error messages can be checked as well.
 */
#include "ventrel/server/form_args.hpp"

#include <gtest/gtest.h>

namespace {

using namespace ventrel::server::args;

struct Item {
  std::string feature_name;
  std::string to;
  bool operator==(const Item&) const = default;
};

// Overloads of this shape are what connects a struct to the decoder. The path is handed down so
// that a nested failure names its full position, such as `items[0][feature_name]`.
ventrel::Status read(const Node& node, std::string_view path, Item& out) {
  return read_record(node, path, required("feature_name", out.feature_name),
                     required("to", out.to));
}

// Three nested maps below `a`, so `deep[a][b][c][d]=v` is the exact depth that fits: `b`, `c` and
// `d` are map keys and `v` the text.
struct Deep {
  std::map<std::string, std::map<std::string, std::map<std::string, std::string>>> a;
  bool operator==(const Deep&) const = default;
};

ventrel::Status read(const Node& node, std::string_view path, Deep& out) {
  return read_record(node, path, optional("a", out.a));
}

struct Args {
  std::string question_id;
  std::optional<std::string> parent_hash;
  bool has_chain = false;
  std::vector<Item> items;
  std::map<std::string, std::string> params;
  std::optional<Deep> deep;
  bool operator==(const Args&) const = default;
};

// `has_chain` has a default value but is still required. The order of this list matters to the
// tests: an empty body reports `question_id`, the first one missing.
ventrel::Status read(const Node& node, std::string_view path, Args& out) {
  return read_record(node, path, required("question_id", out.question_id),
                     optional("parent_hash", out.parent_hash), required("has_chain", out.has_chain),
                     optional("items", out.items), optional("params", out.params),
                     optional("deep", out.deep));
}

TEST(FormArgs, DecodesNestedListsMapsAndOptionals) {
  struct Case {
    std::string body;
    Args expected;
  };
  // Fields the struct does not know, such as `utm`, are ignored even when repeated. Indexes
  // compare as numbers, so 2 comes before 10, and the two items end up at positions 0 and 1. In
  // `v%26w` the escape is decoded after the body is split at `&`, so it stays part of the value.
  const Case cases[] = {
      {"question_id=%2Fa&has_chain=false", {"/a", std::nullopt, false, {}, {}, std::nullopt}},
      {"has_chain=true&question_id=q&parent_hash=h&utm=1&utm=2",
       {"q", "h", true, {}, {}, std::nullopt}},
      // Lists are ordered by index, not by arrival; gaps close up.
      {"question_id=q&has_chain=true&items[10][to]=c&items[10][feature_name]=z"
       "&items[2][feature_name]=x&items[2][to]=b",
       {"q", std::nullopt, true, {{"x", "b"}, {"z", "c"}}, {}, std::nullopt}},
      // Brackets sent percent-encoded read as brackets.
      {"question_id=q&has_chain=true&items%5B0%5D%5Bfeature_name%5D=f&items%5B0%5D%5Bto%5D=t"
       "&params%5Bk%5D=v%26w",
       {"q", std::nullopt, true, {{"f", "t"}}, {{"k", "v&w"}}, std::nullopt}},
      {"question_id=q&has_chain=true&params[a]=1&params[b]=&params[a b]=3",
       {"q", std::nullopt, true, {}, {{"a", "1"}, {"a b", "3"}, {"b", ""}}, std::nullopt}},
      // Five bracketed levels are read; deeper text is one literal segment.
      {"question_id=q&has_chain=true&deep[a][b][c][d]=v",
       {"q", std::nullopt, true, {}, {}, Deep{{{"b", {{"c", {{"d", "v"}}}}}}}}},
  };
  for (const auto& c : cases) {
    const auto decoded = decode<Args>(c.body);
    EXPECT_TRUE(decoded) << c.body << ": " << decoded.error().message;
    if (!decoded) continue;
    EXPECT_EQ(*decoded, c.expected) << c.body;
  }
}

TEST(FormArgs, FailsWithADescriptionNamingTheField) {
  struct Case {
    std::string body;
    std::string message;
  };
  // Repeats are found after decoding: `params[k]` and `params%5Bk%5D` are the same field. Booleans
  // are matched exactly, so `True` is refused.
  const Case cases[] = {
      {"", "missing field `question_id`"},
      {"question_id=q", "missing field `has_chain`"},
      {"question_id=q&question_id=r&has_chain=true", "duplicate field `question_id`"},
      {"question_id=q&has_chain=yes",
       "invalid value for field `has_chain`: expected true or false, found `yes`"},
      {"question_id=q&has_chain=True",
       "invalid value for field `has_chain`: expected true or false, found `True`"},
      {"question_id[x]=q&has_chain=true",
       "invalid type for field `question_id`: expected a plain value, found bracketed keys"},
      {"question_id=q&has_chain=true&items=x",
       "invalid type for field `items`: expected a list sent with bracketed keys, found a plain "
       "value"},
      {"question_id=q&has_chain=true&items[first][to]=x",
       "invalid index `first` in field `items`: expected a number"},
      {"question_id=q&has_chain=true&items[0][to]=x", "missing field `items[0][feature_name]`"},
      {"question_id=q&has_chain=true&items[0][to]=x&items[0][to]=y&items[0][feature_name]=f",
       "duplicate field `items[0][to]`"},
      {"question_id=q&has_chain=true&params[k]=1&params%5Bk%5D=2", "duplicate field `params[k]`"},
      {"question_id=q&has_chain=true&params[k=1",
       "invalid field name `params[k`: unclosed bracket"},
      // The sixth level stays literal, so it is not a map of the declared depth.
      {"question_id=q&has_chain=true&deep[a][b][c][d][e][f]=v",
       "invalid type for field `deep[a][b][c][d]`: expected a plain value, found bracketed keys"},
  };
  for (const auto& c : cases) {
    const auto decoded = decode<Args>(c.body);
    EXPECT_FALSE(decoded) << c.body;
    if (decoded) continue;
    EXPECT_EQ(decoded.error().message, c.message) << c.body;
  }
}

TEST(FormArgs, KeepsTheRestBeyondFiveLevelsAsOneSegment) {
  const auto tree = parse_tree("a[1][2][3][4][5][6][7]=v");
  ASSERT_TRUE(tree);
  const Node* node = &*tree;
  // Walks down one child at a time. `a` and five bracketed levels each get a node, and the
  // remaining `[6][7]` becomes a single name with its brackets.
  for (const char* name : {"a", "1", "2", "3", "4", "5", "[6][7]"}) {
    ASSERT_EQ(node->children.size(), 1u) << name;
    EXPECT_EQ(node->children.front().first, name);
    node = &node->children.front().second;
  }
  // The value sits on the last node, reached after seven steps.
  EXPECT_EQ(node->values, std::vector<std::string>{"v"});
}

}  // namespace

namespace {

TEST(FormArgs, RefusesMorePairsThanTheLimitBeforeDecoding) {
  struct Case {
    std::size_t pairs;
    std::size_t limit;
    bool accepted;
  };
  // Pairs on either side of the limit: a body with exactly as many pairs as allowed is accepted,
  // one more is not.
  const Case cases[] = {{3, 3, true}, {4, 3, false}, {1000, 1000, true}, {1001, 1000, false}};
  for (const auto& c : cases) {
    std::string body = "question_id=q&&has_chain=true";  // the empty pair does not count
    // Starts at 2 because the body already holds two real pairs; for four pairs it adds `f2` and
    // `f3`. These names are unknown to `Args` and do not disturb the decoding.
    for (std::size_t i = 2; i < c.pairs; ++i) body += "&f" + std::to_string(i) + "=%41";
    const auto decoded = ventrel::server::args::decode<Args>(body, c.limit);
    EXPECT_EQ(decoded.has_value(), c.accepted) << c.pairs;
    if (!c.accepted && !decoded) {
      EXPECT_EQ(decoded.error().message,
                "too many form fields: more than " + std::to_string(c.limit));
    }
  }
}

TEST(FormArgs, ManyDistinctNamesKeepTheirFirstOrder) {
  std::string body;
  // Every name comes twice, 2000 pairs apart, so the second round must find existing nodes instead
  // of adding new ones. The 4000 pairs just meet the limit given below.
  for (int i = 0; i < 4000; ++i) body += "p[k" + std::to_string(i % 2000) + "]=v&";
  const auto tree = ventrel::server::args::parse_tree(body, 4000);
  ASSERT_TRUE(tree);
  const auto* params = tree->child("p");
  ASSERT_NE(params, nullptr);
  ASSERT_EQ(params->children.size(), 2000u);
  EXPECT_EQ(params->children[1999].first, "k1999");
  // `k7` arrives at i = 7 and i = 2007. The tree keeps both values; a repeat is refused only when
  // a plain field is read from it.
  EXPECT_EQ(params->child("k7")->values.size(), 2u);
}

}  // namespace
