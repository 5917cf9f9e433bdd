#pragma once

// Idempotency keys of submissions: a caller that sends one with a submission and sends the
// same again after a failure or a lost answer gets the first attempt completed, or its
// result, instead of a second answer. What the first attempt fixed (the submission it was
// for and its time, from which its chain hash follows) is kept in a key-value bucket with a
// bounded lifetime, so that every host answers a repeat alike.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ventrel/nats/client.hpp"
#include "ventrel/support/error.hpp"

namespace ventrel::app {

inline constexpr std::string_view kIdempotencyBucket = "ventrel_idempotency";
// How long a key is remembered after its last write; a repeat after that is a new submission.
inline constexpr std::chrono::hours kIdempotencyLifetime{24};
inline constexpr std::size_t kMaxIdempotencyKeyBytes = 200;

// The attempt a key stands for, stored as {"submitted_ms":…,"done":…,"chain_hash":…}.
struct Attempt {
  std::string entry;  // its key in the bucket
  std::int64_t submitted_ms = 0;
  bool done = false;  // answered with success once
};

// The attempt under `key` for this very submission (a key sent again with other arguments, as
// a form corrected after a failure sends it, begins another): the one an earlier call began,
// or a new one at `now_ms` whose chain hash is `chain_hash`. Fails when the key is too long or
// the store cannot be reached (nothing is written then).
[[nodiscard]] Result<Attempt> claim_attempt(const nats::Client& client, std::string_view key,
                                            std::string_view question_id,
                                            std::string_view alternative,
                                            const std::optional<std::string>& parent_hash,
                                            std::string_view responses_json, std::int64_t now_ms,
                                            std::string_view chain_hash);

// Records that the attempt, whose chain hash is `chain_hash`, was answered with success; a
// failure is only logged (a repeat then writes again what is already stored, which changes
// nothing).
void complete_attempt(const nats::Client& client, Attempt attempt, std::string_view chain_hash);

}  // namespace ventrel::app
