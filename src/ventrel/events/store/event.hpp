#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "ventrel/support/error.hpp"
#include "ventrel/support/json.hpp"

namespace ventrel::events::store {

// One stored event: a message of the stream on its record's subject.
struct Event {
  std::string id;  // version 4 UUID, lower-case hyphenated
  std::string aggregate_type;
  std::string aggregate_id;
  std::string event_type;
  json::Value payload;
  std::int64_t occurred_at_ms = 0;
  std::uint64_t sequence = 0;  // the stream sequence; written as 0, filled in when loading
};

// "events.{aggregate_type}.{aggregate_id}", both values inserted unchanged.
[[nodiscard]] std::string subject(std::string_view aggregate_type, std::string_view aggregate_id);

// The compact JSON form, keys in declaration order.
void write(json::Writer& w, const Event& event);
[[nodiscard]] std::string to_json(const Event& event);

// Reads the JSON form: every key but `sequence` is required, a missing `sequence` reads as 0,
// other keys are ignored.
[[nodiscard]] Result<Event> parse_event(std::string_view text);

}  // namespace ventrel::events::store
