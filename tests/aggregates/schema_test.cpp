/*
 * Parses short YAML texts into aggregate schemas and checks both sides of the parser: the maps and
 * edges a good text gives, and the exact message a bad one fails with. A last test passes parsed
 * sets through with_builtin_aggregates, which adds a schema for ventrel_events unless the set
 * already has one. No server is needed.
 */
#include "ventrel/aggregates/schema.hpp"

#include <gtest/gtest.h>

#include "ventrel/content/builtin_aggregates.hpp"

namespace {

using ventrel::aggregates::parse_aggregates_yaml;
using ventrel::content::with_builtin_aggregates;

// An accepted text yields "no failure", which matches none of the expected messages, so it shows
// up as a mismatch instead of a dereferenced error.
std::string failure(const std::string& text) {
  auto s = parse_aggregates_yaml(text);
  return s ? "no failure" : s.error().message;
}

TEST(AggregateSchemas, ParsesStatesEventsAndEdges) {
  auto set = parse_aggregates_yaml(R"(aggregates:
  - bucket: orders
    description: ignored
    initial: open
    states:
      open: {event: placed}
      done: {event: finished}
    transitions:
      open: [done]
    attended_by: mailer
  - bucket: plain
    initial: s
    states: {s: {event: e}}
)");
  ASSERT_TRUE(set) << set.error().message;
  ASSERT_EQ(set->size(), 2u);
  const auto& orders = set->at("orders");
  EXPECT_EQ(orders.initial, "open");
  EXPECT_EQ(orders.states.at("done"), "finished");
  // The index from event to state is the reverse of states: open is entered by placed, so placed
  // leads back to open.
  EXPECT_EQ(orders.state_by_event.at("placed"), "open");
  EXPECT_TRUE(orders.has_edge("open", "done"));
  EXPECT_FALSE(orders.has_edge("done", "open"));
  EXPECT_EQ(orders.attended_by, "mailer");
  // Both transitions and attended_by may be left out, as the second bucket does.
  EXPECT_TRUE(set->at("plain").transitions.empty());
  EXPECT_EQ(set->at("plain").attended_by, std::nullopt);
}

TEST(AggregateSchemas, Failures) {
  struct Case {
    const char* text;
    const char* message;
  };
  // Texts of the wrong shape fail with "parsing aggregates.yaml", contradictions between
  // well-formed entries with "aggregates.yaml" and the bucket's name. Columns count from 1: in the
  // text with states {a: {}} column 50 is the inner opening brace, and in the one with a repeated
  // state 62 is the second key a. The first text has two faults, a repeated bucket and an
  // undeclared initial state, and pins that the repeat is the one reported.
  const Case cases[] = {
      {"aggregates:\n  - {bucket: a, initial: s, states: {s: {event: e}}}\n  - {bucket: a, "
       "initial: nope, states: {}}\n",
       "aggregates.yaml: bucket \"a\" declared more than once"},
      {"aggregates: [{bucket: b, initial: draft, states: {open: {event: o}}}]",
       "aggregates.yaml: bucket \"b\": initial state \"draft\" is not declared in states"},
      {"aggregates: [{bucket: b, initial: x, states: {}}]",
       "aggregates.yaml: bucket \"b\": initial state \"x\" is not declared in states"},
      {"aggregates: [{bucket: b, initial: a, states: {a: {event: closed}, c: {event: closed}}}]",
       "aggregates.yaml: bucket \"b\": event \"closed\" used by both state \"a\" and \"c\""},
      {"aggregates: [{bucket: b, initial: a, states: {a: {event: e}}, transitions: {z: [a]}}]",
       "aggregates.yaml: bucket \"b\": transitions declared from undeclared state \"z\""},
      {"aggregates: [{bucket: b, initial: a, states: {a: {event: e}}, transitions: {a: [a, q]}}]",
       "aggregates.yaml: bucket \"b\": transition \"a\" -> \"q\" targets an undeclared state"},
      {"aggregates: [{bucket: b, initial: a, states: {a: {}}}]",
       "parsing aggregates.yaml: missing field `event` at line 1 column 50"},
      {"aggregates: [{bucket: b, initial: a, states: {a: {event: e}, a: {event: f}}}]",
       "parsing aggregates.yaml: duplicate entry with key \"a\" at line 1 column 62"},
      {"other: 1\n", "parsing aggregates.yaml: missing field `aggregates` at line 1 column 1"},
      {"", "parsing aggregates.yaml: EOF while parsing a value"},
  };
  for (const auto& c : cases) EXPECT_EQ(failure(c.text), c.message) << c.text;
}

TEST(AggregateSchemas, BuiltinAddedOnlyWhenAbsent) {
  auto empty = parse_aggregates_yaml("aggregates: []\n");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  const auto with = with_builtin_aggregates(std::move(*empty));
  ASSERT_EQ(with.size(), 1u);
  const auto& events = with.at("ventrel_events");
  EXPECT_EQ(events.initial, "announced");
  EXPECT_EQ(events.state_by_event.at("ended"), "awaiting_summary");
  EXPECT_EQ(events.transitions.at("announced"),
            (std::vector<std::string>{"awaiting_summary", "summarized"}));
  EXPECT_TRUE(events.has_edge("awaiting_summary", "summarized"));
  EXPECT_FALSE(events.attended_by);

  auto own = parse_aggregates_yaml(
      "aggregates: [{bucket: ventrel_events, initial: x, states: {x: {event: y}}}]");
  ASSERT_TRUE(own);
  // The set's own declaration is kept whole, with nothing merged in: its single state x is still
  // the only one.
  const auto kept = with_builtin_aggregates(std::move(*own));
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept.at("ventrel_events").initial, "x");
  EXPECT_EQ(kept.at("ventrel_events").states.size(), 1u);
}

}  // namespace
