#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ventrel/content/resource.hpp"
#include "ventrel/support/boxed.hpp"
#include "ventrel/support/error.hpp"
#include "ventrel/support/text.hpp"

namespace ventrel::content {

struct Feature {
  Text name;
  Text description;
  OptionalText color;
  OptionalText icon;
  std::vector<Requirement> requirements;
  std::optional<ResourceSpec> resource;
};

struct EventConfig {
  Text starts;    // RFC 3339 date-time with offset
  Text duration;  // e.g. "1h 30m"
  OptionalText place;

  // (start, end) in milliseconds since the Unix epoch.
  [[nodiscard]] Result<std::pair<std::int64_t, std::int64_t>> window_ms() const;
};

struct Responsible {
  Text name;
  Text contact;
};

struct SelfTransition {
  Text bucket;
  Text to;
  Text label;
};

// The parts of an alternative that most alternatives leave out.
struct AlternativeMedia {
  std::vector<Text> encouragements;
  std::vector<Text> images;
};

struct Alternative {
  Text name;
  Text description;
  OptionalText action;
  std::vector<Text> consequence;
  std::vector<Feature> features;
  OptionalText record_as;
  Boxed<SelfTransition> self_transition;  // on the heap: most alternatives have none
  Boxed<AlternativeMedia> media;          // nothing when both lists are empty
  bool disabled = false;

  [[nodiscard]] const std::vector<Text>& encouragements() const {
    return media ? media->encouragements : no_texts();
  }
  [[nodiscard]] const std::vector<Text>& images() const {
    return media ? media->images : no_texts();
  }

 private:
  [[nodiscard]] static const std::vector<Text>& no_texts() {
    static const std::vector<Text> none;
    return none;
  }
};

// One page of the site.
struct Question {
  Text id;
  Text name;
  Text description;
  OptionalText qualifies;
  OptionalText requires_chain;
  std::vector<Alternative> alternatives;
  std::optional<Responsible> responsible;
  std::optional<bool> followup;  // not set is distinct from false
  Boxed<EventConfig> event;      // on the heap: most pages are no event
};

}  // namespace ventrel::content
