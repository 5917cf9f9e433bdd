#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "ventrel/aggregates/schema.hpp"
#include "ventrel/events/store/event.hpp"
#include "ventrel/nats/client.hpp"
#include "ventrel/nats/publish.hpp"
#include "ventrel/support/error.hpp"
#include "ventrel/support/json.hpp"

namespace ventrel::aggregates {

class RecordCache;

// The replayed view of one record of a schema-governed bucket.
struct Aggregate {
  std::string id;
  std::string state;
  json::Value payload;         // of the event that put the record into `state`
  std::uint64_t sequence = 0;  // of that event; the expected last sequence of the next append
};

// Why `create` or `transition` failed.
struct TransitionError {
  struct UnknownItem {};
  struct NotAllowed {
    std::string from;
    std::string to;
  };
  struct Conflict {};
  struct Storage {
    std::string message;
    ErrorKind kind = ErrorKind::Internal;  // the storage failure's own
  };

  std::variant<UnknownItem, NotAllowed, Conflict, Storage> reason;

  template <class Reason>
  [[nodiscard]] bool is() const {
    return std::holds_alternative<Reason>(reason);
  }

  // "unknown item", "cannot go from {from} to {to}", "item was just changed by someone else,
  // try again" or "storage error: {message}".
  [[nodiscard]] std::string display() const;
  // Conflict for a conflict, NotFound for an unknown item, InvalidArgument for a move not
  // allowed, and a storage failure's own kind.
  [[nodiscard]] ErrorKind kind() const;
};

// The record's state after its events, given in stream order; nothing when no event enters a
// state of the schema.
[[nodiscard]] std::optional<Aggregate> replay(const AggregateSchema& schema, std::string_view id,
                                              std::span<const events::store::Event> events);

// Starts the record `id` in the schema's initial state, only while it has no event at all.
[[nodiscard]] std::expected<Aggregate, TransitionError> create(const nats::Client& client,
                                                               const AggregateSchema& schema,
                                                               std::string_view id,
                                                               json::Value payload,
                                                               std::int64_t now_ms);

// Moves the record `id` to `to` along a declared edge, only if nobody appended to it since its
// history was read. With `expected`, the state the caller checked its own preconditions
// against, the move is made only from that state: a history that stands elsewhere is a
// `Conflict`, decided in the same step as the conditional append.
[[nodiscard]] std::expected<Aggregate, TransitionError> transition(
    const nats::Client& client, const AggregateSchema& schema, std::string_view id,
    std::string_view to, json::Value payload, std::int64_t now_ms,
    std::optional<std::string_view> expected = std::nullopt);

// `create` and `transition` with the same answers, from the state `cache` remembers of a
// record this process has seen before. A move from that state is appended expecting the
// remembered sequence; if the store refuses it (someone else appended), or the remembered
// state alone cannot move, only the events after that sequence are read, replayed on top
// and the move decided again against the fresh state: the cache never answers on its own.
[[nodiscard]] std::expected<Aggregate, TransitionError> create(
    const nats::Client& client, RecordCache& cache, const AggregateSchema& schema,
    std::string_view id, json::Value payload, std::int64_t now_ms);
[[nodiscard]] std::expected<Aggregate, TransitionError> transition(
    const nats::Client& client, RecordCache& cache, const AggregateSchema& schema,
    std::string_view id, std::string_view to, json::Value payload, std::int64_t now_ms,
    std::optional<std::string_view> expected = std::nullopt);

// A refused expectation is a `Conflict`; any other failure is `Storage` with its text.
[[nodiscard]] TransitionError classify_publish_err(const nats::PublishError& error);

}  // namespace ventrel::aggregates
