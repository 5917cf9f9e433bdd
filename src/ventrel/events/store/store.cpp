#include "ventrel/events/store/store.hpp"

#include <uuid/uuid.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "ventrel/nats/consumer.hpp"
#include "ventrel/nats/direct_read.hpp"
#include "ventrel/support/quoted.hpp"

namespace ventrel::events::store {

namespace {

// The longest history read: past it a record is refused rather than held in memory whole.
constexpr std::size_t kMaxEvents = 100000;

[[nodiscard]] std::string new_event_id() {
  uuid_t bytes;
  uuid_generate_random(bytes);
  char text[37];
  uuid_unparse_lower(bytes, text);
  return text;
}

[[nodiscard]] bool usable_in_subject(unsigned char c) {
  // Wildcards would make a record's subject match other records' subjects, and blanks or
  // control characters break the protocol line the subject is sent on.
  return c != '*' && c != '>' && c > ' ' && c != 0x7f;
}

// The type and id must each stay what they name inside the subject: one token for the type,
// one or more non-empty tokens for the id, neither able to match another record's subject.
[[nodiscard]] Status check_subject_parts(std::string_view aggregate_type,
                                         std::string_view aggregate_id) {
  const bool type_ok = !aggregate_type.empty() && std::ranges::all_of(aggregate_type, [](char c) {
    return c != '.' && usable_in_subject(static_cast<unsigned char>(c));
  });
  if (!type_ok)
    return fail("aggregate type " + quoted_form(aggregate_type) + " cannot name a subject");
  const bool id_ok =
      !aggregate_id.empty() && !aggregate_id.starts_with('.') && !aggregate_id.ends_with('.') &&
      aggregate_id.find("..") == std::string_view::npos &&
      std::ranges::all_of(aggregate_id,
                          [](char c) { return usable_in_subject(static_cast<unsigned char>(c)); });
  if (!id_ok) return fail("aggregate id " + quoted_form(aggregate_id) + " cannot name a subject");
  return {};
}

// The record's events after `after_sequence` (0: all of them), in stream order: the
// subject's first and newest message when they are one (or none), otherwise what a consumer
// pushes.
[[nodiscard]] Result<std::vector<Event>> read_events(const nats::Client& client,
                                                     const std::string& record,
                                                     std::uint64_t after_sequence) {
  // The whole history: replaying only a prefix would yield a wrong state.
  const auto messages = nats::read_subject(client, kStream, record, after_sequence, kMaxEvents);
  if (!messages) return std::unexpected(messages.error());
  std::vector<Event> events;
  events.reserve(messages->size());
  for (const auto& message : *messages) {
    auto event = parse_event(message.data());
    if (!event) return std::unexpected(std::move(event.error()));
    event->sequence = message.sequence();
    events.push_back(std::move(*event));
  }
  return events;
}

// A history read, whole: consumers and direct reads may be served by a replica that is still
// catching up after a restart, which answers with an older prefix (or nothing). The stream's
// leader tells where the subject ends; a read short of that is read again, a few times, then
// given up as a storage failure rather than taken for the record's state.
template <class Read>
[[nodiscard]] Result<std::vector<Event>> read_whole(const nats::Client& client,
                                                    const std::string& record,
                                                    std::uint64_t after_sequence, Read read) {
  // One copy answers every read itself: nothing can lag behind it.
  const auto replicated = nats::replicated(client, kStream);
  if (!replicated) return std::unexpected(replicated.error());
  if (!*replicated) return read();
  constexpr int kTries = 10;
  for (int attempt = 1;; ++attempt) {
    auto events = read();
    if (!events) return events;
    const auto last = nats::last_sequence_on(client, kStream, record);
    if (!last) return fail_with("reading the newest event: ", last.error());
    const auto seen = events->empty() ? after_sequence : events->back().sequence;
    if (seen >= *last) return events;
    if (attempt == kTries) {
      return fail("the history read stayed behind the stream: its newest event is " +
                  std::to_string(*last) + ", the read ended at " + std::to_string(seen));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10 * attempt));
  }
}

}  // namespace

std::expected<nats::PubAck, nats::PublishError> append_event(
    const nats::Client& client, std::optional<std::uint64_t> expected_last_sequence,
    std::string_view aggregate_type, std::string_view aggregate_id, std::string_view event_type,
    const json::Value& payload, std::int64_t occurred_at_ms) {
  if (auto checked = check_subject_parts(aggregate_type, aggregate_id); !checked) {
    return std::unexpected(
        nats::PublishError{nats::PublishError::Kind::Other, std::move(checked.error().message)});
  }
  const Event event{new_event_id(),
                    std::string(aggregate_type),
                    std::string(aggregate_id),
                    std::string(event_type),
                    payload,
                    occurred_at_ms,
                    0};
  const auto record = subject(aggregate_type, aggregate_id);
  if (!expected_last_sequence)
    return nats::publish_to_stream(client, record, to_json(event), event.id, std::nullopt);
  // On a cluster the leader checks the expected sequence against what it has stored, not
  // against appends still being replicated, so two appends expecting the same sequence can
  // both pass (seen with nats-server 2.9). Naming the message after the place it claims
  // makes the second a duplicate of the first, which the leader refuses at once.
  auto ack = nats::publish_to_stream(client, record, to_json(event),
                                     record + "@" + std::to_string(*expected_last_sequence),
                                     expected_last_sequence);
  if (ack && ack->duplicate) {
    return std::unexpected(nats::PublishError{
        nats::PublishError::Kind::WrongLastSequence,
        "another event already followed sequence " + std::to_string(*expected_last_sequence)});
  }
  return ack;
}

Result<std::vector<Event>> load_events(const nats::Client& client, std::string_view aggregate_type,
                                       std::string_view aggregate_id) {
  if (auto checked = check_subject_parts(aggregate_type, aggregate_id); !checked)
    return std::unexpected(std::move(checked.error()));
  const auto record = subject(aggregate_type, aggregate_id);
  return read_whole(client, record, 0,
                    [&]() -> Result<std::vector<Event>> { return read_events(client, record, 0); });
}

Result<std::vector<Event>> load_events_after(const nats::Client& client,
                                             std::string_view aggregate_type,
                                             std::string_view aggregate_id,
                                             std::uint64_t after_sequence) {
  if (auto checked = check_subject_parts(aggregate_type, aggregate_id); !checked)
    return std::unexpected(std::move(checked.error()));
  const auto record = subject(aggregate_type, aggregate_id);
  return read_whole(client, record, after_sequence, [&]() -> Result<std::vector<Event>> {
    auto direct = nats::read_after(client, kStream, record, after_sequence);
    if (!direct) return fail_with("reading messages: ", direct.error());
    if (!*direct) return read_events(client, record, after_sequence);

    std::vector<Event> events;
    events.reserve((*direct)->size());
    for (const auto& message : **direct) {
      auto event = parse_event(message.data());
      if (!event) return std::unexpected(std::move(event.error()));
      event->sequence = message.sequence();
      events.push_back(std::move(*event));
    }
    return events;
  });
}

Result<std::uint64_t> last_sequence(const nats::Client& client, std::string_view aggregate_type,
                                    std::string_view aggregate_id) {
  if (auto checked = check_subject_parts(aggregate_type, aggregate_id); !checked)
    return std::unexpected(std::move(checked.error()));
  auto last = nats::last_sequence_on(client, kStream, subject(aggregate_type, aggregate_id));
  if (!last) return fail_with("reading the newest event: ", last.error());
  return last;
}

}  // namespace ventrel::events::store
