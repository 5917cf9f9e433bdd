/*
 * Exercises answers end to end: their JSON text form, and what storing one leaves behind. The
 * codec tests need no server. The storing tests write through the shared NATS connection under a
 * name from unique_name, then look at the outcome from several sides: the record in the bucket,
 * the event history of the same id, the record cache and the log. The schema passed in decides the
 * path, because a bucket with a schema gets its initial state and a first event, while one without
 * gets neither.
 */
#include "ventrel/answers/answer.hpp"

#include <gtest/gtest.h>

#include <mutex>

#include "support/nats_server.hpp"
#include "ventrel/aggregates/record_cache.hpp"
#include "ventrel/events/store/store.hpp"
#include "ventrel/nats/key_value.hpp"
#include "ventrel/support/log.hpp"

namespace {

using ventrel::answers::Answer;
using ventrel::answers::decode_answer;
using ventrel::answers::encode;
using ventrel::answers::store_answer;
using ventrel::testing::NatsServer;
using ventrel::testing::unique_name;

const ventrel::nats::Client& client() { return NatsServer::shared().client(); }

// Log events emitted while it lives.
class CapturedLog {
 public:
  // The sink holds a pointer to this object, so the object must stay in place and alive while it
  // is installed. Construct it before the call whose log events matter.
  CapturedLog() {
    ventrel::log::set_sink([this](const ventrel::log::Event& event) {
      const std::lock_guard lock(mutex_);
      events_.push_back(event);
    });
  }
  // Clears the sink instead of putting back an earlier one, so two of these must not overlap.
  ~CapturedLog() { ventrel::log::set_sink(nullptr); }
  // Hands out a copy made under the lock, so a test can inspect it while the sink may still be
  // appending.
  std::vector<ventrel::log::Event> events() {
    const std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  std::mutex mutex_;
  std::vector<ventrel::log::Event> events_;
};

// Gives the bucket two states: pending, entered by the event requested, and done, entered by
// finished, with pending to done as the one move. A test of the path without a schema passes some
// other bucket's name. If parsing fails, the test is marked failed and goes on with an empty set.
ventrel::aggregates::AggregateSchemas schemas_for(const std::string& bucket) {
  auto schemas = ventrel::aggregates::parse_aggregates_yaml(
      "aggregates:\n  - bucket: " + bucket +
      "\n    initial: pending\n    states:\n      pending: {event: requested}\n"
      "      done: {event: finished}\n    transitions:\n      pending: [done]\n");
  EXPECT_TRUE(schemas) << schemas.error().message;
  return schemas ? *schemas : ventrel::aggregates::AggregateSchemas{};
}

// Reads the record straight from the bucket, not from anything store_answer returns. A lookup has
// two layers: the outer one is false when the read failed, the inner one is empty when the key is
// absent. Either marks the test failed and yields a default Answer, so callers can compare fields
// without checking first.
Answer stored(const std::string& bucket, const std::string& id) {
  const auto opened = ventrel::nats::open_bucket(client(), bucket);
  EXPECT_TRUE(opened) << opened.error().message;
  if (!opened) return {};
  const auto value = ventrel::nats::get_value(*opened, id);
  EXPECT_TRUE(value && *value) << bucket << " " << id;
  if (!value || !*value) return {};
  auto answer = decode_answer(**value);
  EXPECT_TRUE(answer) << answer.error().message;
  return answer ? *answer : Answer{};
}

TEST(AnswerRecord, EncodesEveryFieldInOrder) {
  Answer answer{std::string(64, 'f'),
                "/orders/kit",
                "Place the order",
                ventrel::json::Value::parse(R"({"size":"M","n":2.50})"),
                "open",
                1700000000000,
                std::nullopt,
                std::nullopt};
  // Response keys come out sorted and numbers normalised, so size before n with 2.50 becomes n
  // first with 2.5. Undecided fields are written as null, not left out.
  EXPECT_EQ(encode(answer),
            R"({"id":")" + std::string(64, 'f') +
                R"(","question_id":"/orders/kit","alternative":"Place the order",)"
                R"("responses":{"n":2.5,"size":"M"},"state":"open",)"
                R"("submitted_ms":1700000000000,"decided_ms":null,"decided_by":null})");
  answer.decided_ms = 1700000000001;
  answer.decided_by = "ann";
  const auto text = encode(answer);
  EXPECT_TRUE(text.ends_with(R"("decided_ms":1700000000001,"decided_by":"ann"})")) << text;
  const auto back = decode_answer(text);
  ASSERT_TRUE(back) << back.error().message;
  // Comparing the re-encoded text checks each encoded field at once, without needing equality on
  // Answer.
  EXPECT_EQ(encode(*back), text);
}

TEST(AnswerRecord, DecodingRequiresSixFields) {
  // Has no braces and lacks submitted_ms, so each case can append its own tail or close it as it
  // is.
  const std::string base =
      R"("id":"h","question_id":"/q","alternative":"a","responses":null,"state":"open")";
  // An unknown field is skipped, and absent decided fields decode as empty. A null in responses
  // counts as present, whereas leaving responses out is an error below.
  const auto lenient = decode_answer("{" + base + R"(,"submitted_ms":5,"other":{"x":1}})");
  ASSERT_TRUE(lenient) << lenient.error().message;
  EXPECT_FALSE(lenient->decided_ms);
  EXPECT_FALSE(lenient->decided_by);
  EXPECT_TRUE(lenient->responses.is_null());
  const auto nulls =
      decode_answer("{" + base + R"(,"submitted_ms":5,"decided_ms":null,"decided_by":null})");
  ASSERT_TRUE(nulls);
  EXPECT_FALSE(nulls->decided_ms);

  struct Case {
    std::string text;
    std::string error;
  };
  // Each text breaks one rule, so the exact message is predictable. The duplicate case works
  // because base already holds a state, and the quoted 5 shows that strings are not converted to
  // numbers.
  const Case cases[] = {
      {R"({"id":"h","question_id":"/q","alternative":"a","responses":1,"submitted_ms":5})",
       "missing field `state`"},
      {"{" + base + "}", "missing field `submitted_ms`"},
      {R"({"id":"h","question_id":"/q","alternative":"a","state":"s","submitted_ms":5})",
       "missing field `responses`"},
      {"{" + base + R"(,"submitted_ms":5,"state":"x"})", "duplicate field `state`"},
      {"{" + base + R"(,"submitted_ms":"5"})",
       "invalid type for field `submitted_ms`: expected a signed 64-bit integer"},
      {"{" + base + R"(,"submitted_ms":5,"decided_by":7})",
       "invalid type for field `decided_by`: expected a string or null"},
  };
  for (const auto& c : cases) {
    const auto decoded = decode_answer(c.text);
    EXPECT_FALSE(decoded) << c.text;
    if (decoded) continue;
    EXPECT_EQ(decoded.error().message, c.error) << c.text;
  }
}

TEST(StoreAnswer, WithoutASchemaStoresOpenAndAppendsNothing) {
  const auto bucket = unique_name("plain");
  const std::string id(64, '1');
  ASSERT_FALSE(ventrel::nats::open_bucket(client(), bucket));  // created on first use
  const auto responses = ventrel::json::Value::parse(R"({"note":"hi"})");
  // The schemas do contain an entry, but for another bucket, so the state falls back to open.
  ASSERT_TRUE(store_answer(client(), schemas_for("elsewhere"), bucket, id, "/about", "Leave",
                           responses, 42));
  const auto answer = stored(bucket, id);
  EXPECT_EQ(answer.state, "open");
  EXPECT_EQ(answer.responses, responses);
  EXPECT_EQ(answer.submitted_ms, 42);
  const auto history = ventrel::events::store::load_events(client(), bucket, id);
  // An id without events loads as an empty history, not as an error.
  ASSERT_TRUE(history);
  EXPECT_TRUE(history->empty());
}

TEST(StoreAnswer, WithASchemaStoresTheInitialStateAndSeedsOneEvent) {
  const auto bucket = unique_name("governed");
  const std::string id(64, '2');
  const auto responses = ventrel::json::Value::parse(R"({"size":"M"})");
  CapturedLog log;
  ASSERT_TRUE(store_answer(client(), schemas_for(bucket), bucket, id, "/orders/kit", "Place",
                           responses, 77));
  EXPECT_EQ(stored(bucket, id).state, "pending");
  const auto history = ventrel::events::store::load_events(client(), bucket, id);
  ASSERT_TRUE(history) << history.error().message;
  ASSERT_EQ(history->size(), 1u);
  EXPECT_EQ(history->front().event_type, "requested");
  EXPECT_EQ(history->front().payload, responses);
  // The event takes the submission's own time, 77, not the clock's.
  EXPECT_EQ(history->front().occurred_at_ms, 77);
  // store_answer also succeeds when seeding fails, so a silent log is part of the proof that
  // seeding worked.
  EXPECT_TRUE(log.events().empty());
}

// A seeded record is remembered as the replay of its one event would give it; one whose
// seeding was refused is not, since its history is someone else's.
TEST(StoreAnswer, ACacheRemembersOnlyWhatTheSeedingWrote) {
  const auto bucket = unique_name("cached");
  const auto schemas = schemas_for(bucket);
  const auto& schema = schemas.at(bucket);
  ventrel::aggregates::RecordCache cache;
  const std::string seeded(64, '5');
  const auto responses = ventrel::json::Value::parse(R"({"size":"S"})");
  ASSERT_TRUE(store_answer(client(), schemas, bucket, seeded, "/orders/kit", "Place", responses, 5,
                           &cache));
  const auto history = ventrel::events::store::load_events(client(), bucket, seeded);
  ASSERT_TRUE(history) << history.error().message;
  ASSERT_EQ(history->size(), 1u);
  const auto known = cache.find(schema, seeded);
  ASSERT_TRUE(known && known->aggregate);
  EXPECT_EQ(known->aggregate->state, "pending");
  EXPECT_EQ(known->aggregate->payload, responses);
  // The cached sequence has to equal the one read back from the store, or the entry would not
  // match a replay of the history.
  EXPECT_EQ(known->aggregate->sequence, history->front().sequence);
  EXPECT_EQ(known->last_sequence, history->front().sequence);

  const std::string taken(64, '6');
  // An event already in the log for this id makes the seeding inside store_answer fail.
  ASSERT_TRUE(ventrel::events::store::append_event(client(), 0, bucket, taken, "requested",
                                                   ventrel::json::Value(), 1));
  CapturedLog log;
  ASSERT_TRUE(
      store_answer(client(), schemas, bucket, taken, "/q", "a", ventrel::json::Value(), 2, &cache));
  EXPECT_FALSE(cache.find(schema, taken));
}

TEST(StoreAnswer, AFailedSeedingIsLoggedAndTheRecordStays) {
  const auto bucket = unique_name("seeded");
  const std::string id(64, '3');
  ASSERT_TRUE(ventrel::events::store::append_event(client(), 0, bucket, id, "requested",
                                                   ventrel::json::Value(), 1));
  CapturedLog log;
  ASSERT_TRUE(store_answer(client(), schemas_for(bucket), bucket, id, "/q", "a",
                           ventrel::json::Value(), 2));
  // The earlier event carries time 1 and this submission time 2, so reading 2 shows the record was
  // written despite the refused seeding.
  EXPECT_EQ(stored(bucket, id).submitted_ms, 2);
  const auto events = log.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, ventrel::log::Level::Error);
  EXPECT_EQ(events[0].target, "ventrel::answers");
  EXPECT_EQ(events[0].message, "failed to seed event log for submission");
  EXPECT_EQ(events[0].fields,
            (ventrel::log::Fields{{"bucket", bucket},
                                  {"id", id},
                                  {"error", "item was just changed by someone else, try again"}}));
}

TEST(StoreAnswer, ABucketThatCannotBeCreatedFailsAndWritesNothing) {
  // NATS bucket names cannot contain spaces, so creation fails. The wording of the error is left
  // open; it only has to be non-empty.
  const auto result = store_answer(client(), {}, "no spaces allowed", std::string(64, '4'), "/q",
                                   "a", ventrel::json::Value(), 1);
  ASSERT_FALSE(result);
  EXPECT_FALSE(result.error().message.empty());
}

}  // namespace
