#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ventrel/content/resource.hpp"
#include "ventrel/support/boxed.hpp"
#include "ventrel/support/error.hpp"

namespace ventrel::content {

struct Feature {
  std::string name;
  std::string description;
  std::optional<std::string> color;
  std::optional<std::string> icon;
  std::vector<Requirement> requirements;
  std::optional<ResourceSpec> resource;
};

struct EventConfig {
  std::string starts;    // RFC 3339 date-time with offset
  std::string duration;  // e.g. "1h 30m"
  std::optional<std::string> place;

  // (start, end) in milliseconds since the Unix epoch.
  [[nodiscard]] Result<std::pair<std::int64_t, std::int64_t>> window_ms() const;
};

struct Responsible {
  std::string name;
  std::string contact;
};

struct SelfTransition {
  std::string bucket;
  std::string to;
  std::string label;
};

struct Alternative {
  std::string name;
  std::string description;
  std::optional<std::string> action;
  bool disabled = false;
  std::vector<std::string> consequence;
  std::vector<std::string> encouragements;
  std::vector<std::string> images;
  std::vector<Feature> features;
  std::optional<std::string> record_as;
  Boxed<SelfTransition> self_transition;  // on the heap: most alternatives have none
};

// One page of the site.
struct Question {
  std::string id;
  std::string name;
  std::string description;
  std::optional<std::string> qualifies;
  std::optional<std::string> requires_chain;
  std::vector<Alternative> alternatives;
  std::optional<Responsible> responsible;
  std::optional<bool> followup;  // not set is distinct from false
  Boxed<EventConfig> event;      // on the heap: most pages are no event
};

}  // namespace ventrel::content
