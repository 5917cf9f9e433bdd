/*
 * Supplies aggregate schemas from a YAML text compiled into the program and adds them to the
 * caller's set, bucket by bucket.
 */
#include "ventrel/content/builtin_aggregates.hpp"

#include <cstdio>
#include <cstdlib>

namespace ventrel::content {

namespace {

constexpr std::string_view kBuiltinAggregatesYaml = R"(aggregates:
  - bucket: ventrel_events
    initial: announced
    states:
      announced: {event: announced}
      awaiting_summary: {event: ended}
      summarized: {event: summarized}
    transitions:
      announced: [awaiting_summary, summarized]
      awaiting_summary: [summarized]
)";

// Parsed once, on the first call; the language makes that initialisation thread-safe, and later
// calls share the result. A text that does not parse aborts the process at that first call, not at
// build time.
const aggregates::AggregateSchemas& builtin() {
  static const aggregates::AggregateSchemas schemas = [] {
    auto parsed = aggregates::parse_aggregates_yaml(kBuiltinAggregatesYaml);
    if (!parsed) {
      std::fputs("builtin aggregates yaml is valid\n", stderr);
      std::abort();
    }
    return std::move(*parsed);
  }();
  return schemas;
}

}  // namespace

aggregates::AggregateSchemas with_builtin_aggregates(aggregates::AggregateSchemas schemas) {
  for (const auto& [bucket, schema] : builtin())
    if (!schemas.contains(bucket)) schemas.emplace(bucket, schema);
  return schemas;
}

}  // namespace ventrel::content
