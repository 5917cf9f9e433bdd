// Every rejection of the content rules, each with the page and the keys to the value at
// fault, in the order a check that stops at the first meets them.

#include <gtest/gtest.h>

#include "ventrel/aggregates/schema.hpp"
#include "ventrel/content/builtin_aggregates.hpp"
#include "ventrel/content/rules.hpp"

namespace {

using namespace ventrel::content;

std::string join(const std::vector<std::string>& keys) {
  std::string out;
  for (const auto& k : keys) out += (out.empty() ? "" : ".") + k;
  return out;
}

// "rule question keys" per failure, one a line.
std::string summary(const std::vector<RuleFailure>& failures) {
  std::string out;
  for (const auto& f : failures) out += f.rule + " " + f.question + " " + join(f.keys) + "\n";
  return out;
}

TEST(RuleFailures, EveryFaultOfEveryPageInCatalogueOrderAndTheFirstAlone) {
  auto schemas = ventrel::aggregates::parse_aggregates_yaml(
      "aggregates:\n  - bucket: orders\n    initial: open\n"
      "    states: {open: {event: o}, done: {event: d}}\n    transitions: {open: [done]}\n");
  ASSERT_TRUE(schemas) << schemas.error().message;
  const auto all_schemas = with_builtin_aggregates(std::move(*schemas));
  const DocumentList docs = {
      {"b.yaml",
       "name: b\nrequires_chain: /gone\nevent: {starts: x, duration: 1h}\nalternatives:\n"
       "  - name: one\n    action: /nowhere\n    self_transition: {bucket: orders, to: lost, "
       "label: l}\n"
       "    features:\n      - name: f\n        requirements:\n"
       "          - {name: r, type: select, relay: 'wss://x'}\n"
       "          - {name: g, type: gesture, bind: {field: r, resource: {source: [kv, x]}}}\n"
       "          - {name: s, bind: {field: s, resource: {source: [kv, x]}}}\n"
       "        resource:\n          source: [kv, orders]\n          transitions:\n"
       "            - {from: gone, to: lost, label: a}\n            - {from: done, to: open, "
       "label: b}\n"
       "  - name: two\n    record_as: unread\n"},
      {"a.yaml", "name: a\nalternatives: [{name: x, action: '/events/{slug}'}]\n"},
      {"c.yaml", "name: c\n"},
  };
  auto catalogue = build_questions(docs);
  ASSERT_TRUE(catalogue) << catalogue.error().message;

  const auto every = rule_failures(*catalogue, all_schemas, true);
  EXPECT_EQ(summary(every),
            "action /a alternatives.0.action\n"
            "event /b event.starts\n"
            "requires-chain /b requires_chain\n"
            "action /b alternatives.0.action\n"
            "self-transition /b alternatives.0.self_transition.to\n"
            "requirement /b alternatives.0.features.0.requirements.0.type\n"
            "requirement /b alternatives.0.features.0.requirements.0.relay\n"
            "requirement /b alternatives.0.features.0.requirements.1.bind\n"
            "requirement /b alternatives.0.features.0.requirements.2.bind\n"
            "transition /b alternatives.0.features.0.resource.transitions.0.from\n"
            "transition /b alternatives.0.features.0.resource.transitions.0.to\n"
            "transition /b alternatives.0.features.0.resource.transitions.1.to\n"
            "record-as /b alternatives.1.record_as\n");
  ASSERT_EQ(every.size(), 13u);
  EXPECT_EQ(every[6].message,
            "question \"/b\" alternative \"one\" feature \"f\": requirement \"r\" declares relay "
            "but is type \"select\" - relay only makes sense on type: gesture or voice");
  EXPECT_EQ(every[11].message,
            "question \"/b\" alternative \"one\" feature \"f\": transition \"done\" -> \"open\" is "
            "not a declared edge for bucket \"orders\"");

  // Stopping at the first: the same first failure, and the one validate_questions reports.
  const auto first = rule_failures(*catalogue, all_schemas, false);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(summary(first), "action /a alternatives.0.action\n");
  const auto status = validate_questions(*catalogue, all_schemas);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message, every.front().message);

  // The unattended bucket is reported alone once every page passes.
  const DocumentList unattended = {{"a.yaml", "name: a\nalternatives: [{name: x, record_as: q}]"}};
  auto only = build_questions(unattended);
  ASSERT_TRUE(only);
  EXPECT_EQ(summary(rule_failures(*only, all_schemas, false)),
            "record-as /a alternatives.0.record_as\n");
  EXPECT_EQ(rule_failures(*only, all_schemas, true).size(), 1u);
}

}  // namespace
