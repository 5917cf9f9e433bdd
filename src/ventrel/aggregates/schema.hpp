#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ventrel/support/error.hpp"

namespace ventrel::aggregates {

// The validated state machine of one bucket.
struct AggregateSchema {
  std::string bucket;
  std::string initial;  // always one of `states`
  std::optional<std::string> attended_by;
  std::map<std::string, std::string, std::less<>> states;          // state -> event entering it
  std::map<std::string, std::string, std::less<>> state_by_event;  // event -> state
  std::map<std::string, std::vector<std::string>, std::less<>> transitions;  // declared edges

  [[nodiscard]] bool has_state(std::string_view state) const { return states.contains(state); }

  // True when `transitions` lists `to` among the targets of `from`.
  [[nodiscard]] bool has_edge(std::string_view from, std::string_view to) const {
    const auto it = transitions.find(from);
    if (it == transitions.end()) return false;
    for (const auto& target : it->second)
      if (target == to) return true;
    return false;
  }

  [[nodiscard]] bool operator==(const AggregateSchema&) const = default;
};

// Bucket name -> schema.
using AggregateSchemas = std::map<std::string, AggregateSchema, std::less<>>;

// Reads and checks the text of aggregates.yaml: one schema per bucket, initial state
// declared, events unique per schema, every edge between declared states.
[[nodiscard]] Result<AggregateSchemas> parse_aggregates_yaml(std::string_view text);

}  // namespace ventrel::aggregates
