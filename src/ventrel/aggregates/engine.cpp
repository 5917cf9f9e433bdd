#include "ventrel/aggregates/engine.hpp"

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

std::optional<Aggregate> replay(const AggregateSchema& schema, std::string_view id,
                                std::span<const events::store::Event> events) {
  const events::store::Event* applied = nullptr;
  const std::string* state = nullptr;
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
  if (applied == nullptr) return std::nullopt;
  return Aggregate{std::string(id), *state, applied->payload, applied->sequence};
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

std::expected<Aggregate, TransitionError> transition(const nats::Client& client,
                                                     const AggregateSchema& schema,
                                                     std::string_view id, std::string_view to,
                                                     json::Value payload, std::int64_t now_ms) {
  const auto history = events::store::load_events(client, schema.bucket, id);
  if (!history) return failure(TransitionError::Storage{history.error().message});
  const auto current = replay(schema, id, *history);
  if (!current) return failure(TransitionError::UnknownItem{});
  const auto entering = schema.states.find(to);
  if (!schema.has_edge(current->state, to) || entering == schema.states.end())
    return failure(TransitionError::NotAllowed{current->state, std::string(to)});

  const auto ack = events::store::append_event(client, current->sequence, schema.bucket, id,
                                               entering->second, payload, now_ms);
  if (!ack) return std::unexpected(classify_publish_err(ack.error()));
  return Aggregate{std::string(id), std::string(to), std::move(payload), ack->sequence};
}

}  // namespace ventrel::aggregates
