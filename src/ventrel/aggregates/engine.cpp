#include "ventrel/aggregates/engine.hpp"

#include <algorithm>
#include <utility>

#include "ventrel/aggregates/record_cache.hpp"
#include "ventrel/events/store/store.hpp"

namespace ventrel::aggregates {

namespace {

template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};

[[nodiscard]] std::unexpected<TransitionError> failure(auto reason) {
  return std::unexpected(TransitionError{std::move(reason)});
}

}  // namespace

std::string TransitionError::display() const {
  return std::visit(
      Overloaded{
          [](const UnknownItem&) -> std::string { return "unknown item"; },
          [](const NotAllowed& r) { return "cannot go from " + r.from + " to " + r.to; },
          [](const Conflict&) -> std::string {
            return "item was just changed by someone else, try again";
          },
          [](const Storage& r) { return "storage error: " + r.message; },
      },
      reason);
}

ErrorKind TransitionError::kind() const {
  return std::visit(Overloaded{
                        [](const UnknownItem&) { return ErrorKind::NotFound; },
                        [](const NotAllowed&) { return ErrorKind::InvalidArgument; },
                        [](const Conflict&) { return ErrorKind::Conflict; },
                        [](const Storage& r) { return r.kind; },
                    },
                    reason);
}

namespace {

// The last of `events` (in stream order, after a replay that reached `state`) that replay
// applies, with the state it enters; `state` when none is. Events are anything with an
// `event_type` and a `sequence`.
template <class Event>
[[nodiscard]] std::pair<const Event*, const std::string*> last_applied(
    const AggregateSchema& schema, const std::string* state, std::span<const Event> events) {
  const Event* applied = nullptr;
  for (const auto& event : events) {
    const auto entered = schema.state_by_event.find(event.event_type);
    if (entered == schema.state_by_event.end()) continue;
    // The first recognised event creates the record, whatever state it enters; after that a
    // repeat of the current state refreshes it and anything else needs a declared edge.
    if (state != nullptr && entered->second != *state && !schema.has_edge(*state, entered->second))
      continue;
    applied = &event;
    state = &entered->second;
  }
  return {applied, state};
}

// `start` (the replay of earlier events) after `events`, which follow them in stream order.
[[nodiscard]] std::optional<Aggregate> advance(const AggregateSchema& schema, std::string_view id,
                                               std::optional<Aggregate> start,
                                               std::span<const events::store::Event> events) {
  const auto [applied, state] =
      last_applied(schema, start ? &start->state : nullptr, std::span(events));
  if (applied == nullptr) return start;
  return Aggregate{std::string(id), *state, applied->payload, applied->sequence};
}

// What the whole history `events` tells of the record.
[[nodiscard]] KnownRecord known_from(const AggregateSchema& schema, std::string_view id,
                                     std::optional<KnownRecord> start,
                                     std::span<const events::store::Event> events) {
  if (!start) start.emplace(std::nullopt, 0, std::string());
  if (events.empty()) return std::move(*start);
  auto listing = std::move(start->listing);
  for (const auto& event : events)
    listing = events::store::extend_listing(std::move(listing), event.sequence, event.event_type);
  return {advance(schema, id, std::move(start->aggregate), events), events.back().sequence,
          std::move(listing)};
}

// What the store tells of the record, read as cheaply as it allows: from the first and the
// newest event alone where the newest lists the others (and, when replay ends on an event in
// between, that one too).
[[nodiscard]] Result<KnownRecord> load_known(const nats::Client& client,
                                             const AggregateSchema& schema, std::string_view id) {
  auto history = events::store::load_history(client, schema.bucket, id);
  if (!history) return std::unexpected(std::move(history.error()));
  const auto& outline = history->outline;
  if (outline.empty()) return KnownRecord{std::nullopt, 0, std::string()};
  KnownRecord known{std::nullopt, outline.back().sequence, events::store::listing_of(outline)};
  const auto [applied, state] = last_applied(schema, nullptr, std::span(outline));
  if (applied == nullptr) return known;
  const auto read =
      std::ranges::find(history->events, applied->sequence, &events::store::Event::sequence);
  if (read != history->events.end()) {
    known.aggregate = Aggregate{std::string(id), *state, read->payload, applied->sequence};
    return known;
  }
  auto event = events::store::load_event_at(client, schema.bucket, id, applied->sequence);
  if (!event) return std::unexpected(std::move(event.error()));
  if (!*event || (*event)->event_type != applied->event_type) {
    // The listing does not match what is stored there: read every event instead.
    const auto all = events::store::load_events(client, schema.bucket, id);
    if (!all) return std::unexpected(all.error());
    return known_from(schema, id, std::nullopt, *all);
  }
  known.aggregate =
      Aggregate{std::string(id), *state, std::move((*event)->payload), applied->sequence};
  return known;
}

// The move from the fresh state `known`, appended expecting the sequence of that state, as a
// full reload would make it; a success is remembered.
[[nodiscard]] std::expected<Aggregate, TransitionError> move_from(
    const nats::Client& client, RecordCache* cache, const AggregateSchema& schema,
    std::string_view id, const KnownRecord& known, std::string_view to, json::Value payload,
    std::int64_t now_ms, std::optional<std::string_view> expected) {
  if (!known.aggregate) return failure(TransitionError::UnknownItem{});
  const auto& current = *known.aggregate;
  // The caller's checks held for `expected`; from anywhere else this is not the move it
  // decided on, even where the schema would allow it.
  if (expected && current.state != *expected) return failure(TransitionError::Conflict{});
  const auto entering = schema.states.find(to);
  if (!schema.has_edge(current.state, to) || entering == schema.states.end())
    return failure(TransitionError::NotAllowed{current.state, std::string(to)});

  // The listing describes the events up to the newest; an append expecting an older one is
  // refused anyway.
  std::optional<std::string_view> earlier;
  if (current.sequence == known.last_sequence && known.listing) earlier = *known.listing;
  const auto ack = events::store::append_event(client, current.sequence, schema.bucket, id,
                                               entering->second, payload, now_ms, earlier);
  if (!ack) return std::unexpected(classify_publish_err(ack.error()));
  Aggregate moved{std::string(id), std::string(to), std::move(payload), ack->sequence};
  if (cache != nullptr) {
    auto listing = earlier ? events::store::extend_listing(std::string(*earlier), ack->sequence,
                                                           entering->second)
                           : std::nullopt;
    cache->remember(schema, id, {moved, ack->sequence, std::move(listing)});
  }
  return moved;
}

}  // namespace

std::optional<Aggregate> replay(const AggregateSchema& schema, std::string_view id,
                                std::span<const events::store::Event> events) {
  return advance(schema, id, std::nullopt, events);
}

TransitionError classify_publish_err(const nats::PublishError& error) {
  switch (error.kind) {
    case nats::PublishError::Kind::WrongLastSequence:
    case nats::PublishError::Kind::WrongLastMessageId:
      return {TransitionError::Conflict{}};
    case nats::PublishError::Kind::Other:
      break;
  }
  return {TransitionError::Storage{error.message, error.error_kind}};
}

std::expected<Aggregate, TransitionError> create(const nats::Client& client,
                                                 const AggregateSchema& schema, std::string_view id,
                                                 json::Value payload, std::int64_t now_ms) {
  const auto initial = schema.states.find(schema.initial);
  if (initial == schema.states.end()) {
    return failure(TransitionError::Storage{"bucket " + schema.bucket + " declares no state " +
                                            schema.initial});
  }
  const auto ack =
      events::store::append_event(client, 0, schema.bucket, id, initial->second, payload, now_ms);
  if (!ack) return std::unexpected(classify_publish_err(ack.error()));
  return Aggregate{std::string(id), schema.initial, std::move(payload), ack->sequence};
}

std::expected<Aggregate, TransitionError> create(const nats::Client& client, RecordCache& cache,
                                                 const AggregateSchema& schema, std::string_view id,
                                                 json::Value payload, std::int64_t now_ms) {
  auto created = create(client, schema, id, std::move(payload), now_ms);
  if (created) {
    auto listing = events::store::extend_listing(std::string(), created->sequence,
                                                 schema.states.at(schema.initial));
    cache.remember(schema, id, {*created, created->sequence, std::move(listing)});
  }
  return created;
}

std::expected<Aggregate, TransitionError> transition(const nats::Client& client,
                                                     const AggregateSchema& schema,
                                                     std::string_view id, std::string_view to,
                                                     json::Value payload, std::int64_t now_ms,
                                                     std::optional<std::string_view> expected) {
  const auto known = load_known(client, schema, id);
  if (!known) return failure(TransitionError::Storage{known.error().message, known.error().kind});
  return move_from(client, nullptr, schema, id, *known, to, std::move(payload), now_ms, expected);
}

std::expected<Aggregate, TransitionError> transition(const nats::Client& client, RecordCache& cache,
                                                     const AggregateSchema& schema,
                                                     std::string_view id, std::string_view to,
                                                     json::Value payload, std::int64_t now_ms,
                                                     std::optional<std::string_view> expected) {
  auto known = cache.find(schema, id);
  if (!known) {
    const auto fresh = load_known(client, schema, id);
    if (!fresh) return failure(TransitionError::Storage{fresh.error().message, fresh.error().kind});
    // A record without events is not remembered: it may be created any moment.
    if (fresh->last_sequence != 0) cache.remember(schema, id, *fresh);
    return move_from(client, &cache, schema, id, *fresh, to, std::move(payload), now_ms, expected);
  }

  // The remembered state can only be current when its event is the subject's newest; a move
  // from it then costs one append, which the store refuses if someone appended since.
  const auto& remembered = known->aggregate;
  const auto entering = schema.states.find(to);
  if (remembered && remembered->sequence == known->last_sequence &&
      (!expected || remembered->state == *expected) && schema.has_edge(remembered->state, to) &&
      entering != schema.states.end()) {
    const auto ack = events::store::append_event(client, known->last_sequence, schema.bucket, id,
                                                 entering->second, payload, now_ms, known->listing);
    if (ack) {
      Aggregate moved{std::string(id), std::string(to), std::move(payload), ack->sequence};
      auto listing =
          events::store::extend_listing(std::move(known->listing), ack->sequence, entering->second);
      cache.remember(schema, id, {moved, ack->sequence, std::move(listing)});
      return moved;
    }
    auto refused = classify_publish_err(ack.error());
    if (!refused.is<TransitionError::Conflict>()) return std::unexpected(std::move(refused));
  }

  // Someone appended since, or the remembered state alone gives no move: catch up and decide
  // against what the store holds now.
  const auto tail =
      events::store::load_events_after(client, schema.bucket, id, known->last_sequence);
  if (!tail) return failure(TransitionError::Storage{tail.error().message, tail.error().kind});
  const auto fresh = known_from(schema, id, std::move(known), *tail);
  if (!tail->empty()) cache.remember(schema, id, fresh);
  return move_from(client, &cache, schema, id, fresh, to, std::move(payload), now_ms, expected);
}

}  // namespace ventrel::aggregates
