// Generated inputs far beyond what the fuzzers try (they stay under a few kilobytes):
// each must finish at once or fail with a clear message. A regression shows as a test
// that runs for minutes or exhausts memory, not as a wrong value.

#include <gtest/gtest.h>

#include <string>

#include "ventrel/aggregates/schema.hpp"
#include "ventrel/content/catalogue.hpp"
#include "ventrel/content/rules.hpp"
#include "ventrel/content/yaml_readers.hpp"
#include "ventrel/server/form_args.hpp"
#include "ventrel/support/json.hpp"

namespace {

using namespace ventrel::content;
using ventrel::yaml::read_document;

std::string repeat(std::string_view unit, std::size_t n) {
  std::string out;
  out.reserve(unit.size() * n);
  for (std::size_t i = 0; i < n; ++i) out += unit;
  return out;
}

std::string question_error(const std::string& text) {
  auto q = read_document<Question>(text);
  return q ? "no error" : q.error().message;
}

TEST(WorstCases, YamlDocuments) {
  struct Case {
    const char* what;
    std::string text;
    std::string error;  // "no error" when the document must read
  };
  const auto alias_list = [](std::size_t n) {
    // One long scalar named once, then read n times: n * n bytes if copied freely.
    return "description: &a " + std::string(n, 'x') + "\nname: n\nalternatives:\n" +
           repeat("  - {name: *a}\n", n);
  };
  const Case cases[] = {
      {"alias copies of a 20 kB scalar", alias_list(20000), "repetition limit exceeded"},
      {"alias copies of a 200 kB scalar", alias_list(200000), "repetition limit exceeded"},
      {"a few aliases of a long scalar still read",
       "description: &a " + std::string(100000, 'x') + "\nname: *a\n", "no error"},
      {"flow sequences nested a million deep", "name: " + repeat("[", 1000000),
       "recursion limit exceeded: more than 1000 nested collections at line 1 column 1006"},
      {"flow mappings nested a million deep", "name: " + repeat("{a: ", 1000000),
       "recursion limit exceeded: more than 1000 nested collections at line 1 column 4003"},
      {"block sequences nested 3000 deep",
       "name: x\nalternatives:\n" +
           [] {
             std::string s;
             for (std::size_t i = 0; i < 3000; ++i) s += std::string(i, ' ') + "-\n";
             return s;
           }(),
       "recursion limit exceeded: more than 1000 nested collections at line 1002 column 1000"},
      {"exactly 1000 nested collections read",
       "name: x\ndescription: " + repeat("[", 999) + "x" + repeat("]", 999),
       "invalid type: sequence, expected a string at line 2 column 14"},
      {"200k unknown keys",
       "name: n\n" +
           [] {
             std::string s;
             for (int i = 0; i < 200000; ++i) s += "k" + std::to_string(i) + ": v\n";
             return s;
           }(),
       "no error"},
      {"a key given 200k times", repeat("description: d\n", 200000) + "name: n\n",
       "duplicate field `description` at line 2 column 1"},
      {"50k alternatives with 50k images",
       "name: n\nalternatives:\n" +
           [] {
             std::string s;
             for (int i = 0; i < 50000; ++i)
               s += "  - {name: a" + std::to_string(i) + ", images: [i]}\n";
             return s;
           }(),
       "no error"},
  };
  for (const auto& c : cases) EXPECT_EQ(question_error(c.text), c.error) << c.what;
}

TEST(WorstCases, AggregatesWithManyStates) {
  constexpr int kStates = 50000;
  std::string text = "aggregates:\n  - bucket: b\n    initial: s0\n    states:\n";
  for (int i = 0; i < kStates; ++i)
    text += "      s" + std::to_string(i) + ": {event: e" + std::to_string(i) + "}\n";
  text += "    transitions:\n";
  for (int i = 0; i + 1 < kStates; ++i)
    text += "      s" + std::to_string(i) + ": [s" + std::to_string(i + 1) + ", s0]\n";
  auto schemas = ventrel::aggregates::parse_aggregates_yaml(text);
  ASSERT_TRUE(schemas) << schemas.error().message;
  EXPECT_EQ(schemas->at("b").states.size(), std::size_t{kStates});
}

TEST(WorstCases, CatalogueCorners) {
  // 20k section directories, each with a question: every question meets only the
  // sections on its own path.
  DocumentList docs;
  for (int i = 0; i < 20000; ++i) {
    const std::string dir = "d" + std::to_string(i) + "/";
    docs.emplace_back(dir + "_section.yaml", "qualifies: g" + std::to_string(i) + "\n");
    docs.emplace_back(dir + "q.yaml", "name: q\n");
  }
  docs.emplace_back("_section.yaml", "responsible: {name: r, contact: c}\n");
  auto catalogue = build_questions(docs);
  ASSERT_TRUE(catalogue) << catalogue.error().message;
  const Question* q = catalogue->find("/d123/q");
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(q->qualifies, "g123");
  ASSERT_TRUE(q->responsible);
  EXPECT_EQ(q->responsible->name, "r");

  // One alternative with 20k requirements that each bind to the next one, and a
  // templated action with 100k placeholders.
  std::string doc = "name: n\nalternatives:\n  - name: a\n    action: /f/" + repeat("{x}", 100000) +
                    "\n    features:\n      - name: f\n        requirements:\n";
  for (int i = 0; i < 20000; ++i)
    doc += "          - {name: r" + std::to_string(i) + ", type: text, bind: {field: r" +
           std::to_string((i + 1) % 20000) + ", resource: {source: [kv, b], key: k}}}\n";
  auto big = build_questions({{"q.yaml", doc}, {"e/[slug].yaml", "name: e\n"}});
  ASSERT_TRUE(big) << big.error().message;
  const auto verdict = validate_questions(*big, {});
  ASSERT_FALSE(verdict);
  EXPECT_EQ(verdict.error().message, "question \"/q\" alternative \"a\": templated action \"/f/" +
                                         repeat("{x}", 100000) +
                                         "\" must land on a dynamic page ([name].yaml)");
}

TEST(WorstCases, JsonNestedDeeperThanAnyStackIsWritten) {
  // Parsing refuses such depth; values built in memory may still be that deep, and writing
  // them must not use the stack.
  ventrel::json::Value arrays = ventrel::json::Value::array();
  for (int i = 1; i < 300000; ++i) {
    ventrel::json::Value wrapper = ventrel::json::Value::array();
    wrapper.push_back(std::move(arrays));
    arrays = std::move(wrapper);
  }
  EXPECT_EQ(ventrel::json::dump(arrays), repeat("[", 300000) + repeat("]", 300000));
  ventrel::json::Value objects = 1;
  for (int i = 0; i < 100000; ++i) {
    ventrel::json::Value wrapper = ventrel::json::Value::object();
    wrapper["a"] = std::move(objects);
    objects = std::move(wrapper);
  }
  EXPECT_EQ(ventrel::json::dump(objects), repeat("{\"a\":", 100000) + "1" + repeat("}", 100000));
  EXPECT_FALSE(ventrel::json::parse(repeat("[", 300000) + repeat("]", 300000)));
}

TEST(WorstCases, FormWithManyNames) {
  // 100k distinct names at one level and 100k under one nested map.
  std::string body;
  for (int i = 0; i < 100000; ++i) body += "n" + std::to_string(i) + "=v&";
  for (int i = 0; i < 100000; ++i) body += "m[k" + std::to_string(i) + "]=v&";
  body += repeat("[a]", 100000) + "=x";
  // Far over the host's default limit on purpose: this is about the cost of building.
  auto tree = ventrel::server::args::parse_tree(body, 1'000'000);
  ASSERT_TRUE(tree) << tree.error().message;
  ASSERT_NE(tree->child("m"), nullptr);
  EXPECT_EQ(tree->child("m")->children.size(), 100000u);
  EXPECT_EQ(tree->children.size(), 100002u);
}

}  // namespace
