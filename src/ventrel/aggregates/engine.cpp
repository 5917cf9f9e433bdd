#include "ventrel/aggregates/engine.hpp"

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

namespace {

// `start` (the replay of earlier events) after `events`, which follow them in stream order.
[[nodiscard]] std::optional<Aggregate> advance(const AggregateSchema& schema, std::string_view id,
                                               std::optional<Aggregate> start,
                                               std::span<const events::store::Event> events) {
  const events::store::Event* applied = nullptr;
  const std::string* state = start ? &start->state : nullptr;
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
  if (applied == nullptr) return start;
  return Aggregate{std::string(id), *state, applied->payload, applied->sequence};
}

// What the whole history `events` tells of the record.
[[nodiscard]] KnownRecord known_from(const AggregateSchema& schema, std::string_view id,
                                     std::optional<KnownRecord> start,
                                     std::span<const events::store::Event> events) {
  if (!start) start.emplace();
  if (events.empty()) return *start;
  return {advance(schema, id, std::move(start->aggregate), events), events.back().sequence};
}

// The move from the fresh state `known`, appended expecting the sequence of that state, as a
// full reload would make it; a success is remembered.
[[nodiscard]] std::expected<Aggregate, TransitionError> move_from(
    const nats::Client& client, RecordCache* cache, const AggregateSchema& schema,
    std::string_view id, const KnownRecord& known, std::string_view to, json::Value payload,
    std::int64_t now_ms) {
  if (!known.aggregate) return failure(TransitionError::UnknownItem{});
  const auto& current = *known.aggregate;
  const auto entering = schema.states.find(to);
  if (!schema.has_edge(current.state, to) || entering == schema.states.end())
    return failure(TransitionError::NotAllowed{current.state, std::string(to)});

  const auto ack = events::store::append_event(client, current.sequence, schema.bucket, id,
                                               entering->second, payload, now_ms);
  if (!ack) return std::unexpected(classify_publish_err(ack.error()));
  Aggregate moved{std::string(id), std::string(to), std::move(payload), ack->sequence};
  if (cache != nullptr) cache->remember(schema, id, {moved, ack->sequence});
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
  return {TransitionError::Storage{error.message}};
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
  if (created) cache.remember(schema, id, {*created, created->sequence});
  return created;
}

std::expected<Aggregate, TransitionError> transition(const nats::Client& client,
                                                     const AggregateSchema& schema,
                                                     std::string_view id, std::string_view to,
                                                     json::Value payload, std::int64_t now_ms) {
  const auto history = events::store::load_events(client, schema.bucket, id);
  if (!history) return failure(TransitionError::Storage{history.error().message});
  const auto known = known_from(schema, id, std::nullopt, *history);
  return move_from(client, nullptr, schema, id, known, to, std::move(payload), now_ms);
}

std::expected<Aggregate, TransitionError> transition(const nats::Client& client, RecordCache& cache,
                                                     const AggregateSchema& schema,
                                                     std::string_view id, std::string_view to,
                                                     json::Value payload, std::int64_t now_ms) {
  auto known = cache.find(schema, id);
  if (!known) {
    const auto history = events::store::load_events(client, schema.bucket, id);
    if (!history) return failure(TransitionError::Storage{history.error().message});
    const auto fresh = known_from(schema, id, std::nullopt, *history);
    // A record without events is not remembered: it may be created any moment.
    if (fresh.last_sequence != 0) cache.remember(schema, id, fresh);
    return move_from(client, &cache, schema, id, fresh, to, std::move(payload), now_ms);
  }

  // The remembered state can only be current when its event is the subject's newest; a move
  // from it then costs one append, which the store refuses if someone appended since.
  const auto& remembered = known->aggregate;
  const auto entering = schema.states.find(to);
  if (remembered && remembered->sequence == known->last_sequence &&
      schema.has_edge(remembered->state, to) && entering != schema.states.end()) {
    const auto ack = events::store::append_event(client, known->last_sequence, schema.bucket, id,
                                                 entering->second, payload, now_ms);
    if (ack) {
      Aggregate moved{std::string(id), std::string(to), std::move(payload), ack->sequence};
      cache.remember(schema, id, {moved, ack->sequence});
      return moved;
    }
    auto refused = classify_publish_err(ack.error());
    if (!refused.is<TransitionError::Conflict>()) return std::unexpected(std::move(refused));
  }

  // Someone appended since, or the remembered state alone gives no move: catch up and decide
  // against what the store holds now.
  const auto tail =
      events::store::load_events_after(client, schema.bucket, id, known->last_sequence);
  if (!tail) return failure(TransitionError::Storage{tail.error().message});
  const auto fresh = known_from(schema, id, std::move(known), *tail);
  if (!tail->empty()) cache.remember(schema, id, fresh);
  return move_from(client, &cache, schema, id, fresh, to, std::move(payload), now_ms);
}

}  // namespace ventrel::aggregates
