#pragma once

// Answers submitted through an alternative that names a bucket, stored there for later
// handling under their chain hash.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ventrel/aggregates/schema.hpp"
#include "ventrel/nats/client.hpp"
#include "ventrel/support/error.hpp"
#include "ventrel/support/json.hpp"
#include "ventrel/support/retry_queue.hpp"

namespace ventrel::aggregates {
class RecordCache;
}  // namespace ventrel::aggregates

namespace ventrel::answers {

struct Answer {
  std::string id;  // the submission's chain hash, also the record's key
  std::string question_id;
  std::string alternative;
  json::Value responses;
  std::string state;
  std::int64_t submitted_ms = 0;
  std::optional<std::int64_t> decided_ms;  // absent until first moved
  std::optional<std::string> decided_by;
};

// Compact JSON in field order; `decided_ms` and `decided_by` always written, null when absent.
void write(json::Writer& w, const Answer& answer);
[[nodiscard]] std::string encode(const Answer& answer);
// The first six fields are required, the last two may be missing or null; a field given twice
// fails; unknown fields are ignored.
[[nodiscard]] Result<Answer> decode_answer(std::string_view text);

// Writes a newly submitted answer into `bucket` (created when it cannot be opened) in the
// initial state of the bucket's schema, or "open" without one. When the bucket has a schema
// its event history is seeded first, and the record written only once that is stored: a
// failure leaves nothing that listings show or moves take. The record is written only where
// the key has none, so repeating a submission (its id is the hash of all of it) completes it
// or finds it complete and changes nothing. A seeding refused because the record already has
// a history is such a repeat. A seeded record is remembered in `cache` when one is given, so
// that its first move need not read it back. With `retract`, a record whose write could not be
// confirmed either way (the store did not answer) is taken back there once the store answers,
// if it landed and is still as written, so that a submission answered with failure does not
// stay live; without it the caller is expected to repeat the submission.
[[nodiscard]] Status store_answer(const nats::Client& client,
                                  const aggregates::AggregateSchemas& schemas,
                                  std::string_view bucket, std::string_view id,
                                  std::string_view question_id, std::string_view alternative,
                                  const json::Value& responses, std::int64_t submitted_ms,
                                  aggregates::RecordCache* cache = nullptr,
                                  support::RetryQueue* retract = nullptr);

}  // namespace ventrel::answers
