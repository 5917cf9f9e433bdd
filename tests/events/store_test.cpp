#include "ventrel/events/store/store.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/nats_server.hpp"
#include "ventrel/nats/consumer.hpp"
#include "ventrel/nats/publish.hpp"

namespace {

using ventrel::events::store::append_event;
using ventrel::events::store::Event;
using ventrel::events::store::load_events;
using ventrel::nats::PublishError;
using ventrel::testing::NatsServer;
using ventrel::testing::unique_name;

const ventrel::nats::Client& client() { return NatsServer::shared().client(); }

ventrel::json::Value json(const char* text) { return *ventrel::json::parse(text); }

TEST(AppendEvent, ReadsBackWithTheAcknowledgedSequenceAlthoughTheBodySaysZero) {
  const auto id = unique_name("readback");
  const auto ack = append_event(client(), std::nullopt, "store_t", id, "announced",
                                json(R"({"title":"Spring","n":[1,2]})"), 1700000000123);
  ASSERT_TRUE(ack) << ack.error().message;

  // The stored body carries sequence 0 and a fresh v4 UUID.
  auto consumer = ventrel::nats::create_consumer(client(), "EVENTS", "events.store_t." + id);
  ASSERT_TRUE(consumer);
  auto raw = ventrel::nats::fetch_batch(*consumer, 10);
  ASSERT_TRUE(raw && raw->size() == 1);
  const auto stored = ventrel::json::parse(raw->front().data());
  ASSERT_TRUE(stored);
  EXPECT_EQ((*stored)["sequence"], 0);
  const std::string event_id = (*stored)["id"];
  ASSERT_EQ(event_id.size(), 36u);
  EXPECT_EQ(event_id[14], '4');
  EXPECT_NE(std::string("89ab").find(event_id[19]), std::string::npos) << event_id;

  const auto events = load_events(client(), "store_t", id);
  ASSERT_TRUE(events) << events.error().message;
  ASSERT_EQ(events->size(), 1u);
  const Event& event = events->front();
  EXPECT_EQ(event.sequence, ack->sequence);
  EXPECT_EQ(event.id, event_id);
  EXPECT_EQ(event.aggregate_type, "store_t");
  EXPECT_EQ(event.aggregate_id, id);
  EXPECT_EQ(event.event_type, "announced");
  EXPECT_EQ(event.payload, json(R"({"n":[1,2],"title":"Spring"})"));
  EXPECT_EQ(event.occurred_at_ms, 1700000000123);
}

TEST(AppendEvent, EveryEventGetsItsOwnId) {
  const auto id = unique_name("ids");
  for (int i = 0; i < 2; ++i)
    ASSERT_TRUE(append_event(client(), std::nullopt, "store_t", id, "e", nullptr, i));
  const auto events = load_events(client(), "store_t", id);
  ASSERT_TRUE(events && events->size() == 2);
  EXPECT_NE((*events)[0].id, (*events)[1].id);
}

TEST(AppendEvent, TwoAppendsExpectingTheSameSequenceStoreOnlyTheFirst) {
  const auto id = unique_name("race");
  const auto seed = append_event(client(), 0, "store_t", id, "announced", nullptr, 1);
  ASSERT_TRUE(seed) << seed.error().message;
  const auto first = append_event(client(), seed->sequence, "store_t", id, "ended", 1, 2);
  ASSERT_TRUE(first) << first.error().message;
  const auto second = append_event(client(), seed->sequence, "store_t", id, "ended", 2, 3);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind, PublishError::Kind::WrongLastSequence);

  const auto events = load_events(client(), "store_t", id);
  ASSERT_TRUE(events);
  ASSERT_EQ(events->size(), 2u);
  EXPECT_EQ(events->back().sequence, first->sequence);
  EXPECT_EQ(events->back().payload, 1);
}

TEST(AppendEvent, ExpectingNoMessageOnASubjectThatHasOneIsRefused) {
  const auto id = unique_name("taken");
  ASSERT_TRUE(append_event(client(), std::nullopt, "store_t", id, "announced", nullptr, 1));
  const auto refused = append_event(client(), 0, "store_t", id, "announced", nullptr, 2);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, PublishError::Kind::WrongLastSequence);
  const auto events = load_events(client(), "store_t", id);
  ASSERT_TRUE(events);
  EXPECT_EQ(events->size(), 1u);
}

TEST(LoadEvents, ARecordWithoutEventsHasAnEmptyHistory) {
  const auto events = load_events(client(), "store_t", unique_name("never-written"));
  ASSERT_TRUE(events) << events.error().message;
  EXPECT_TRUE(events->empty());
}

TEST(LoadEvents, ABodyThatIsNotAnEventFailsTheWholeLoad) {
  struct Case {
    const char* id;
    const char* body;
    const char* message;
  };
  const Case cases[] = {
      {"garbage", "not json at all", "[json.exception.parse_error"},
      {"partial",
       R"({"id":"i","aggregate_type":"store_t","aggregate_id":"partial","payload":1,"occurred_at_ms":1})",
       "missing field `event_type`"},
  };
  for (const auto& c : cases) {
    const auto id = unique_name(c.id);
    ASSERT_TRUE(append_event(client(), std::nullopt, "store_t", id, "announced", nullptr, 1));
    const std::string subject = ventrel::events::store::subject("store_t", id);
    ASSERT_TRUE(
        ventrel::nats::publish_to_stream(client(), subject, c.body, "bad-" + id, std::nullopt));
    const auto events = load_events(client(), "store_t", id);
    ASSERT_FALSE(events) << c.id;
    EXPECT_EQ(events.error().message.rfind(c.message, 0), 0u) << events.error().message;
  }
}

TEST(LoadEvents, AHistoryOfSeveralBatchesLoadsCompletelyAndInOrder) {
  constexpr int kCount = 10000 + 7;
  const auto id = unique_name("long");
  std::vector<std::string> bodies;
  bodies.reserve(kCount);
  for (int i = 0; i < kCount; ++i) {
    bodies.push_back(ventrel::events::store::to_json(
        Event{"id-" + std::to_string(i), "store_t", id, "step", i, i, 0}));
  }
  ventrel::testing::publish_all(NatsServer::shared().url(), "events.store_t." + id, bodies);

  const auto events = load_events(client(), "store_t", id);
  ASSERT_TRUE(events) << events.error().message;
  ASSERT_EQ(events->size(), static_cast<std::size_t>(kCount));
  for (int i = 0; i < kCount; ++i) {
    ASSERT_EQ((*events)[static_cast<std::size_t>(i)].payload, i) << "at " << i;
    if (i > 0) {
      ASSERT_GT((*events)[static_cast<std::size_t>(i)].sequence,
                (*events)[static_cast<std::size_t>(i - 1)].sequence);
    }
  }
}

TEST(EventStore, TypesAndIdsThatCannotNameTheirOwnSubjectAreRefused) {
  // A wildcard id would otherwise read (and mix in) every record of the type; a blank
  // breaks the protocol line.
  ASSERT_TRUE(
      append_event(client(), std::nullopt, "store_w", unique_name("one"), "announced", nullptr, 1));
  struct Case {
    const char* type;
    const char* id;
  };
  const Case cases[] = {{"store_w", "*"},    {"store_w", ">"},        {"store_w", "a b"},
                        {"store_w", ""},     {"store_w", ".x"},       {"store_w", "x."},
                        {"store_w", "x..y"}, {"store.w", "one"},      {"*", "one"},
                        {"", "one"},         {"store_w", "tab\there"}};
  for (const auto& c : cases) {
    const auto loaded = load_events(client(), c.type, c.id);
    ASSERT_FALSE(loaded) << c.type << " " << c.id;
    EXPECT_NE(loaded.error().message.find("cannot name a subject"), std::string::npos)
        << loaded.error().message;
    const auto appended = append_event(client(), std::nullopt, c.type, c.id, "e", nullptr, 1);
    ASSERT_FALSE(appended);
    EXPECT_EQ(appended.error().kind, PublishError::Kind::Other);
  }
  // Ids made of several tokens are fine.
  const auto dotted_id = unique_name("a.b");
  ASSERT_TRUE(append_event(client(), std::nullopt, "store_w", dotted_id, "announced", nullptr, 1));
  const auto dotted = load_events(client(), "store_w", dotted_id);
  ASSERT_TRUE(dotted);
  EXPECT_EQ(dotted->size(), 1u);
}

}  // namespace
