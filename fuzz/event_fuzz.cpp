// Fuzz target for stored events: the input is an event's JSON form as a stream would
// hold it. An event that reads is written back, and that text reads as the same event
// and writes as the same text.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "ventrel/events/store/event.hpp"

namespace {

void require(bool condition, const char* what) {
  if (condition) return;
  std::fprintf(stderr, "property broken: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace ventrel::events::store;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto event = parse_event(text);
  if (!event) {
    require(!event.error().message.empty(), "a refusal says why");
    return 0;
  }
  const std::string written = to_json(*event);
  const auto again = parse_event(written);
  require(again.has_value(), "a written event reads");
  require(again->id == event->id && again->aggregate_type == event->aggregate_type &&
              again->aggregate_id == event->aggregate_id &&
              again->event_type == event->event_type &&
              again->occurred_at_ms == event->occurred_at_ms,
          "a written event reads as the same event");
  require(to_json(*again) == written, "writing is a fixed point");
  return 0;
}
