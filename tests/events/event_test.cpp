/*
 * Pins the wire form of a stored event: the subject it goes to, the JSON that to_json writes and
 * what parse_event takes back. The round trip writes one event, compares the text byte for byte,
 * then parses that text and compares field by field. The remaining cases feed hand-written JSON to
 * parse_event, first bodies it must accept, then bodies it must refuse with a message that starts
 * in a fixed way. The tests share no state, so their order does not matter.
 */
#include "ventrel/events/store/event.hpp"

#include <gtest/gtest.h>

namespace {

using ventrel::events::store::Event;
using ventrel::events::store::parse_event;
using ventrel::events::store::subject;
using ventrel::events::store::to_json;

// The id is put into the subject unchanged, slashes included, so "/events/spring" stays one token
// after the last dot.
TEST(EventSubject, NamesTheRecord) {
  EXPECT_EQ(subject("answers_q", "42"), "events.answers_q.42");
  EXPECT_EQ(subject("ventrel_events", "/events/spring"), "events.ventrel_events./events/spring");
}

TEST(EventJson, CompactInDeclarationOrderWithThePayloadAsGiven) {
  // The payload is given with b before a but is expected back as a, b, because the JSON object
  // keeps its keys sorted. The 2.0 must keep its fraction, and the negative time shows that
  // occurred_at_ms is signed.
  const Event event{"0b7c4f7e-1a2b-4c3d-8e9f-0a1b2c3d4e5f",
                    "answers_q",
                    "42",
                    "announced",
                    *ventrel::json::parse(R"({"b":[1,2.0],"a":"x"})"),
                    -5,
                    0};
  const std::string text = to_json(event);
  EXPECT_EQ(text, R"({"id":"0b7c4f7e-1a2b-4c3d-8e9f-0a1b2c3d4e5f","aggregate_type":"answers_q",)"
                  R"("aggregate_id":"42","event_type":"announced","payload":{"a":"x","b":[1,2.0]},)"
                  R"("occurred_at_ms":-5,"sequence":0})");

  const auto back = parse_event(text);
  // The message is streamed only when the assertion fails, so error() is not reached on a
  // successful parse.
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(back->id, event.id);
  EXPECT_EQ(back->aggregate_type, event.aggregate_type);
  EXPECT_EQ(back->aggregate_id, event.aggregate_id);
  EXPECT_EQ(back->event_type, event.event_type);
  EXPECT_EQ(back->payload, event.payload);
  EXPECT_EQ(back->occurred_at_ms, event.occurred_at_ms);
  EXPECT_EQ(back->sequence, 0u);
}

TEST(EventJson, SequenceIsOptionalAndUnknownKeysAreIgnored) {
  const auto event = parse_event(
      R"({"extra":{"x":1},"id":"i","aggregate_type":"t","aggregate_id":"a","event_type":"e",)"
      R"("payload":null,"occurred_at_ms":9223372036854775807})");
  ASSERT_TRUE(event) << event.error().message;
  // With no sequence in the body the field falls back to 0.
  EXPECT_EQ(event->sequence, 0u);
  EXPECT_TRUE(event->payload.is_null());
  EXPECT_EQ(event->occurred_at_ms, INT64_MAX);

  const auto with_sequence = parse_event(
      R"({"id":"i","aggregate_type":"t","aggregate_id":"a","event_type":"e","payload":[],)"
      R"("occurred_at_ms":1,"sequence":18446744073709551615})");
  ASSERT_TRUE(with_sequence) << with_sequence.error().message;
  EXPECT_EQ(with_sequence->sequence, UINT64_MAX);
}

TEST(EventJson, DecodeFailures) {
  struct Case {
    const char* text;
    const char* message;  // expected start of the failure
  };
  const std::string full_tail = R"("payload":{},"occurred_at_ms":1)";
  // Each of the six required fields is left out once, then values of the wrong type or range
  // follow: 9223372036854775808 is one past INT64_MAX, and a sequence of null is refused although
  // a missing one is accepted.
  const Case cases[] = {
      {R"({"aggregate_type":"t","aggregate_id":"a","event_type":"e","payload":{},"occurred_at_ms":1})",
       "missing field `id`"},
      {R"({"id":"i","aggregate_id":"a","event_type":"e","payload":{},"occurred_at_ms":1})",
       "missing field `aggregate_type`"},
      {R"({"id":"i","aggregate_type":"t","event_type":"e","payload":{},"occurred_at_ms":1})",
       "missing field `aggregate_id`"},
      {R"({"id":"i","aggregate_type":"t","aggregate_id":"a","payload":{},"occurred_at_ms":1})",
       "missing field `event_type`"},
      {R"({"id":"i","aggregate_type":"t","aggregate_id":"a","event_type":"e","occurred_at_ms":1})",
       "missing field `payload`"},
      {R"({"id":"i","aggregate_type":"t","aggregate_id":"a","event_type":"e","payload":{}})",
       "missing field `occurred_at_ms`"},
      {R"({"id":7,"aggregate_type":"t","aggregate_id":"a","event_type":"e","payload":{},"occurred_at_ms":1})",
       "invalid type for field `id`: number, expected a string"},
      {R"({"id":"i","aggregate_type":"t","aggregate_id":"a","event_type":"e","payload":{},"occurred_at_ms":1.5})",
       "invalid type for field `occurred_at_ms`"},
      {R"({"id":"i","aggregate_type":"t","aggregate_id":"a","event_type":"e","payload":{},"occurred_at_ms":9223372036854775808})",
       "invalid type for field `occurred_at_ms`"},
      {R"({"id":"i","aggregate_type":"t","aggregate_id":"a","event_type":"e","payload":{},"occurred_at_ms":1,"sequence":-1})",
       "invalid type for field `sequence`"},
      {R"({"id":"i","aggregate_type":"t","aggregate_id":"a","event_type":"e","payload":{},"occurred_at_ms":1,"sequence":null})",
       "invalid type for field `sequence`: null"},
      {R"([1,2])", "invalid type: array, expected an event object"},
      {"not json", "[json.exception.parse_error"},
      {"", "[json.exception.parse_error"},
  };
  for (const auto& c : cases) {
    const auto event = parse_event(c.text);
    EXPECT_FALSE(event) << c.text;
    if (event) continue;
    // rfind with position 0 can match only at the start, so this is a prefix test that ignores the
    // rest of the parser's message.
    EXPECT_EQ(event.error().message.rfind(c.message, 0), 0u)
        << c.text << "\n  gave: " << event.error().message;
  }
}

}  // namespace
