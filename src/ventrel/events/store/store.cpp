#include "ventrel/events/store/store.hpp"

#include <uuid/uuid.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <thread>
#include <type_traits>
#include <utility>

#include "ventrel/nats/consumer.hpp"
#include "ventrel/nats/direct_read.hpp"
#include "ventrel/support/quoted.hpp"

namespace ventrel::events::store {

namespace {

// The longest history read: past it a record is refused rather than held in memory whole.
constexpr std::size_t kMaxEvents = 100000;
// What one event's header lists at most: past it a record is read through a consumer again.
constexpr std::size_t kMaxListed = 64;
constexpr std::size_t kMaxListingBytes = 4096;

// A type stands in a listing when it cannot be confused with the list's separators.
[[nodiscard]] bool listable(std::string_view event_type) {
  return !event_type.empty() && std::ranges::all_of(event_type, [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u > ' ' && u != 0x7f;
  });
}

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

[[nodiscard]] Result<std::vector<Event>> events_of(std::vector<nats::StoredMessage> messages) {
  std::vector<Event> events;
  events.reserve(messages.size());
  for (const auto& message : messages) {
    auto event = parse_event(message.data());
    if (!event) return std::unexpected(std::move(event.error()));
    event->sequence = message.sequence();
    events.push_back(std::move(*event));
  }
  return events;
}

[[nodiscard]] std::vector<EventOutline> outline_of(const std::vector<Event>& events) {
  std::vector<EventOutline> outline;
  outline.reserve(events.size());
  for (const auto& event : events) outline.push_back({event.sequence, event.event_type});
  return outline;
}

// The record's events after `after_sequence` (0: all of them), in stream order: the
// subject's first and newest message when they are one (or none), otherwise what a consumer
// pushes.
[[nodiscard]] Result<std::vector<Event>> read_events(const nats::Client& client,
                                                     const std::string& record,
                                                     std::uint64_t after_sequence) {
  // The whole history: replaying only a prefix would yield a wrong state.
  auto messages = nats::read_subject(client, kStream, record, after_sequence, kMaxEvents);
  if (!messages) return std::unexpected(messages.error());
  return events_of(std::move(*messages));
}

// A history read, whole: consumers and direct reads may be served by a replica that is still
// catching up after a restart, which answers with an older prefix (or nothing). The stream's
// leader tells where the subject ends; a read short of that is read again, a few times, then
// given up as a storage failure rather than taken for the record's state.
template <class Read, class Newest>
[[nodiscard]] std::invoke_result_t<Read> read_whole(const nats::Client& client,
                                                    const std::string& record,
                                                    std::uint64_t after_sequence, Read read,
                                                    Newest newest) {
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
    const auto seen = newest(*events).value_or(after_sequence);
    if (seen >= *last) return events;
    if (attempt == kTries) {
      return fail("the history read stayed behind the stream: its newest event is " +
                  std::to_string(*last) + ", the read ended at " + std::to_string(seen));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10 * attempt));
  }
}

// The sequence of the newest event read, nothing when none was.
[[nodiscard]] std::optional<std::uint64_t> newest_of(const std::vector<Event>& events) {
  if (events.empty()) return std::nullopt;
  return events.back().sequence;
}

[[nodiscard]] std::optional<std::uint64_t> newest_of(const History& history) {
  if (history.outline.empty()) return std::nullopt;
  return history.outline.back().sequence;
}

// The history from the subject's ends where the newest event lists the others, otherwise
// from every event.
[[nodiscard]] Result<History> read_history(const nats::Client& client, const std::string& record) {
  std::vector<EventOutline> listed;
  const auto ends_suffice = [&](const nats::StoredMessage& first,
                                const nats::StoredMessage& newest) {
    const auto listing = newest.header(kEarlierEventsHeader);
    if (!listing) return false;
    auto parsed = parse_listing(*listing);
    if (!parsed || parsed->front().sequence != first.sequence() ||
        parsed->back().sequence >= newest.sequence())
      return false;
    listed = std::move(*parsed);
    return true;
  };
  auto read = nats::read_subject(client, kStream, record, kMaxEvents, ends_suffice);
  if (!read) return std::unexpected(std::move(read.error()));
  auto events = events_of(std::move(read->messages));
  if (!events) return std::unexpected(std::move(events.error()));
  if (read->whole) return History{outline_of(*events), std::move(*events)};
  // The listing must name the first event as it is: otherwise it speaks of another history.
  if (events->front().event_type != listed.front().event_type) {
    auto all = read_events(client, record, 0);
    if (!all) return std::unexpected(std::move(all.error()));
    return History{outline_of(*all), std::move(*all)};
  }
  listed.push_back({events->back().sequence, events->back().event_type});
  return History{std::move(listed), std::move(*events)};
}

}  // namespace

std::optional<std::string> listing_of(std::span<const EventOutline> outline) {
  std::optional<std::string> listing(std::in_place);
  for (const auto& event : outline) {
    listing = extend_listing(std::move(listing), event.sequence, event.event_type);
    if (!listing) break;
  }
  return listing;
}

std::optional<std::string> extend_listing(std::optional<std::string> listing,
                                          std::uint64_t sequence, std::string_view event_type) {
  if (!listing || !listable(event_type) || sequence == 0) return std::nullopt;
  const auto entries =
      static_cast<std::size_t>(std::ranges::count(*listing, ' ')) + (listing->empty() ? 0 : 1);
  auto entry = std::to_string(sequence);
  entry += ':';
  entry += event_type;
  const auto size = listing->size() + (listing->empty() ? 0 : 1) + entry.size();
  if (entries + 1 > kMaxListed || size > kMaxListingBytes) return std::nullopt;
  if (!listing->empty()) *listing += ' ';
  *listing += entry;
  return listing;
}

std::optional<std::vector<EventOutline>> parse_listing(std::string_view listing) {
  if (listing.empty() || listing.size() > kMaxListingBytes) return std::nullopt;
  std::vector<EventOutline> outline;
  for (std::size_t start = 0; start <= listing.size();) {
    auto end = listing.find(' ', start);
    if (end == std::string_view::npos) end = listing.size();
    const auto entry = listing.substr(start, end - start);
    const auto colon = entry.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::uint64_t sequence = 0;
    const auto [parsed, ec] = std::from_chars(entry.data(), entry.data() + colon, sequence);
    const auto type = entry.substr(colon + 1);
    if (ec != std::errc() || parsed != entry.data() + colon || sequence == 0 || !listable(type) ||
        (!outline.empty() && sequence <= outline.back().sequence) || outline.size() == kMaxListed)
      return std::nullopt;
    outline.push_back({sequence, std::string(type)});
    start = end + 1;
  }
  return outline;
}

std::expected<nats::PubAck, nats::PublishError> append_event(
    const nats::Client& client, std::optional<std::uint64_t> expected_last_sequence,
    std::string_view aggregate_type, std::string_view aggregate_id, std::string_view event_type,
    const json::Value& payload, std::int64_t occurred_at_ms,
    std::optional<std::string_view> earlier) {
  if (auto checked = check_subject_parts(aggregate_type, aggregate_id); !checked) {
    return std::unexpected(nats::PublishError{
        nats::PublishError::Kind::Other, std::move(checked.error().message), checked.error().kind});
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
  const auto body = to_json(event);
  // The listing only saves readers work: an event it would push past the server's limit goes
  // without it.
  std::optional<std::pair<std::string_view, std::string_view>> listing;
  constexpr std::size_t kHeaderFraming = 256;
  if (earlier && !earlier->empty() &&
      body.size() + earlier->size() + record.size() + kHeaderFraming <=
          static_cast<std::size_t>(std::max<std::int64_t>(nats::max_payload(client), 0)))
    listing.emplace(kEarlierEventsHeader, *earlier);
  auto ack = nats::publish_to_stream(client, record, body,
                                     record + "@" + std::to_string(*expected_last_sequence),
                                     expected_last_sequence, listing);
  if (ack && ack->duplicate) {
    return std::unexpected(nats::PublishError{
        nats::PublishError::Kind::WrongLastSequence,
        "another event already followed sequence " + std::to_string(*expected_last_sequence),
        ErrorKind::Conflict});
  }
  return ack;
}

Result<std::vector<Event>> load_events(const nats::Client& client, std::string_view aggregate_type,
                                       std::string_view aggregate_id) {
  if (auto checked = check_subject_parts(aggregate_type, aggregate_id); !checked)
    return std::unexpected(std::move(checked.error()));
  const auto record = subject(aggregate_type, aggregate_id);
  return read_whole(
      client, record, 0,
      [&]() -> Result<std::vector<Event>> { return read_events(client, record, 0); },
      [](const std::vector<Event>& events) { return newest_of(events); });
}

Result<History> load_history(const nats::Client& client, std::string_view aggregate_type,
                             std::string_view aggregate_id) {
  if (auto checked = check_subject_parts(aggregate_type, aggregate_id); !checked)
    return std::unexpected(std::move(checked.error()));
  const auto record = subject(aggregate_type, aggregate_id);
  return read_whole(
      client, record, 0, [&] { return read_history(client, record); },
      [](const History& history) { return newest_of(history); });
}

Result<std::optional<Event>> load_event_at(const nats::Client& client,
                                           std::string_view aggregate_type,
                                           std::string_view aggregate_id, std::uint64_t sequence) {
  if (auto checked = check_subject_parts(aggregate_type, aggregate_id); !checked)
    return std::unexpected(std::move(checked.error()));
  const auto message =
      nats::read_at(client, kStream, subject(aggregate_type, aggregate_id), sequence);
  if (!message) return fail_with("reading messages: ", message.error());
  if (!*message) return std::nullopt;
  auto event = parse_event((*message)->data());
  if (!event) return std::unexpected(std::move(event.error()));
  event->sequence = sequence;
  return std::optional<Event>(std::move(*event));
}

Result<std::vector<Event>> load_events_after(const nats::Client& client,
                                             std::string_view aggregate_type,
                                             std::string_view aggregate_id,
                                             std::uint64_t after_sequence) {
  if (auto checked = check_subject_parts(aggregate_type, aggregate_id); !checked)
    return std::unexpected(std::move(checked.error()));
  const auto record = subject(aggregate_type, aggregate_id);
  return read_whole(
      client, record, after_sequence,
      [&]() -> Result<std::vector<Event>> {
        auto direct = nats::read_after(client, kStream, record, after_sequence);
        if (!direct) return fail_with("reading messages: ", direct.error());
        if (!*direct) return read_events(client, record, after_sequence);
        return events_of(std::move(**direct));
      },
      [](const std::vector<Event>& events) { return newest_of(events); });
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
