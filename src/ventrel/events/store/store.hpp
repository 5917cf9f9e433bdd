#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ventrel/events/store/event.hpp"
#include "ventrel/nats/client.hpp"
#include "ventrel/nats/publish.hpp"
#include "ventrel/support/error.hpp"
#include "ventrel/support/json.hpp"

namespace ventrel::events::store {

// The stream that holds every event, and the subjects it must capture.
inline constexpr std::string_view kStream = "EVENTS";
inline constexpr std::string_view kStreamSubjects = "events.>";

// The header in which an event lists the type and sequence of every earlier event of its
// record ("sequence:type" entries, ascending, one space apart), so that a reader can replay
// the record from its first and newest event without reading the others. Written only on an
// append that expects the record's newest sequence, which the stream checks: the list is
// then exactly what the subject held before the event.
inline constexpr const char* kEarlierEventsHeader = "Ventrel-Earlier-Events";

// One event of a record as replay needs it.
struct EventOutline {
  std::uint64_t sequence = 0;
  std::string event_type;

  friend bool operator==(const EventOutline&, const EventOutline&) = default;
};

// The listing of `outline` (a record's events, ascending) for the next event's header: empty
// for no event; nothing when it cannot be listed (more events or bytes than a header carries,
// or a type that cannot stand in the list).
[[nodiscard]] std::optional<std::string> listing_of(std::span<const EventOutline> outline);

// `listing` with one more event after it; nothing when `listing` is nothing or no longer fits.
[[nodiscard]] std::optional<std::string> extend_listing(std::optional<std::string> listing,
                                                        std::uint64_t sequence,
                                                        std::string_view event_type);

// The events a listing names, in its order; nothing when it is not a well-formed listing.
[[nodiscard]] std::optional<std::vector<EventOutline>> parse_listing(std::string_view listing);

// Appends one event to its record's subject. With `expected_last_sequence`, the stream
// refuses the event unless the record's newest event has exactly that sequence (0: the
// record has no event yet), and on a cluster too only one of several appends expecting the
// same sequence is stored (within the stream's duplicate window); a refusal comes back as a
// wrong-last-sequence failure. `earlier`, the listing of the record's events up to the
// expected sequence, is stored with the event when both are given and it is not empty.
[[nodiscard]] std::expected<nats::PubAck, nats::PublishError> append_event(
    const nats::Client& client, std::optional<std::uint64_t> expected_last_sequence,
    std::string_view aggregate_type, std::string_view aggregate_id, std::string_view event_type,
    const json::Value& payload, std::int64_t occurred_at_ms,
    std::optional<std::string_view> earlier = std::nullopt);

// A record's history as replay needs it: every event's type and sequence in ascending
// sequence, and the events read whole, ascending: all of them, or only the first and the
// newest when the newest lists the others (and the first is the one it lists first, so no
// event is missing from the front of the stream). Whole as for `load_events`.
struct History {
  std::vector<EventOutline> outline;
  std::vector<Event> events;
};
[[nodiscard]] Result<History> load_history(const nats::Client& client,
                                           std::string_view aggregate_type,
                                           std::string_view aggregate_id);

// The record's event stored under `sequence`, read without a consumer; nothing when that
// sequence holds no event of this record, or the stream does not allow direct reads.
[[nodiscard]] Result<std::optional<Event>> load_event_at(const nats::Client& client,
                                                         std::string_view aggregate_type,
                                                         std::string_view aggregate_id,
                                                         std::uint64_t sequence);

// The record's whole history in ascending sequence, each event's `sequence` taken from the
// stream. Empty when the record has no event. Whole as the stream's leader has it: a read
// served by a replica still catching up is read again (briefly) or fails, never taken as
// the whole history.
[[nodiscard]] Result<std::vector<Event>> load_events(const nats::Client& client,
                                                     std::string_view aggregate_type,
                                                     std::string_view aggregate_id);

// The record's events stored after `after_sequence`, in ascending sequence: what a record
// known up to that sequence has gained since. Read message by message without a consumer
// where the stream allows direct reads, so it suits the few events a record gains at once.
// Whole as for `load_events`.
[[nodiscard]] Result<std::vector<Event>> load_events_after(const nats::Client& client,
                                                           std::string_view aggregate_type,
                                                           std::string_view aggregate_id,
                                                           std::uint64_t after_sequence);

// The stream sequence of the record's newest event, 0 when it has none, as the stream's leader
// holds it: what a whole history read ends at. (Reads of the history may be answered by a
// replica that is still catching up after a restart.)
[[nodiscard]] Result<std::uint64_t> last_sequence(const nats::Client& client,
                                                  std::string_view aggregate_type,
                                                  std::string_view aggregate_id);

}  // namespace ventrel::events::store
