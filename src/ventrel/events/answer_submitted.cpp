/*
 * Serialises a submitted answer to JSON and publishes it, provided the text fits the payload limit
 * obtained for the client.
 */
#include "ventrel/events/answer_submitted.hpp"

#include <utility>

#include "ventrel/nats/publish.hpp"

namespace ventrel::events {

void write(json::Writer& w, const AnswerSubmitted& event) {
  w.begin_object();
  w.key("chain_hash").string(event.chain_hash);
  w.key("parent_hashes").begin_array();
  for (const auto& parent : event.parent_hashes) w.string(parent);
  w.end_array();
  w.key("question_id").string(event.question_id);
  w.key("alternative").string(event.alternative);
  w.key("responses").value(event.responses);
  w.key("timestamp_ms").integer(event.timestamp_ms);
  w.end_object();
}

Status emit_answer_submitted(const nats::Client& client, const AnswerSubmitted& event) {
  json::Writer w;
  write(w, event);
  // The body refers to the writer's own text, so the writer must outlive the publish call.
  const auto& body = w.text();
  const auto limit = nats::max_payload(client);
  // Compares by value even if the two integer types differ in signedness. A body exactly at the
  // limit is still published; a larger one returns the error without reaching publish.
  if (std::cmp_greater(body.size(), limit))
    return fail("Payload size limit of " + std::to_string(limit) + " exceeded by message size of " +
                std::to_string(body.size()));
  return nats::publish(client, kAnswerSubmittedSubject, body);
}

}  // namespace ventrel::events
