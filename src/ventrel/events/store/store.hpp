#pragma once

#include <cstdint>
#include <expected>
#include <optional>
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

// Appends one event to its record's subject. With `expected_last_sequence`, the stream
// refuses the event unless the record's newest event has exactly that sequence (0: the
// record has no event yet), and on a cluster too only one of several appends expecting the
// same sequence is stored (within the stream's duplicate window); a refusal comes back as a
// wrong-last-sequence failure.
[[nodiscard]] std::expected<nats::PubAck, nats::PublishError> append_event(
    const nats::Client& client, std::optional<std::uint64_t> expected_last_sequence,
    std::string_view aggregate_type, std::string_view aggregate_id, std::string_view event_type,
    const json::Value& payload, std::int64_t occurred_at_ms);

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
