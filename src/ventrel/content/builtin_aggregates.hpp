#pragma once

#include "ventrel/aggregates/schema.hpp"

namespace ventrel::content {

// The bucket whose records follow pages that announce events.
inline constexpr std::string_view kEventsBucket = "ventrel_events";

// Adds the built-in schemas (the events bucket) where the set has none for their bucket;
// a schema declared in aggregates.yaml wins whole.
[[nodiscard]] aggregates::AggregateSchemas with_builtin_aggregates(
    aggregates::AggregateSchemas schemas);

}  // namespace ventrel::content
