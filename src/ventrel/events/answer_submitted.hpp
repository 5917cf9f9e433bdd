#pragma once

// The notification sent whenever an answer is recorded or moved: one plain NATS message that
// nothing acknowledges and nothing in the library reads back.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ventrel/nats/client.hpp"
#include "ventrel/support/error.hpp"
#include "ventrel/support/json.hpp"

namespace ventrel::events {

inline constexpr std::string_view kAnswerSubmittedSubject = "ventrel.answers.submitted";

struct AnswerSubmitted {
  std::string chain_hash;
  std::vector<std::string> parent_hashes;
  std::string question_id;
  std::string alternative;
  json::Value responses;
  std::int64_t timestamp_ms = 0;
};

// Compact JSON, keys in field order.
void write(json::Writer& w, const AnswerSubmitted& event);

// Publishes the event on "ventrel.answers.submitted"; succeeds once the connection has taken
// the message. A body above the server's maximum payload is refused before sending with
// "Payload size limit of {limit} exceeded by message size of {size}".
[[nodiscard]] Status emit_answer_submitted(const nats::Client& client,
                                           const AnswerSubmitted& event);

}  // namespace ventrel::events
