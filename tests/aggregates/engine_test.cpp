/*
 * Tests how a record's state follows from its stored events, and how creating and moving a record
 * become appended events. The replay, error text and classification tests work on values built in
 * memory; the others go through the shared NATS server. Those that write take fresh ids from
 * unique_name, since a leftover event would change the state replay finds. Many read the history
 * back after a move or refusal, so the answer is checked against what was stored. The last tests
 * race threads for one record, where each round must have one winner.
 */
#include "ventrel/aggregates/engine.hpp"

#include <gtest/gtest.h>
#include <nats/nats.h>

#include <algorithm>
#include <barrier>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/nats_server.hpp"
#include "ventrel/aggregates/record_cache.hpp"
#include "ventrel/content/builtin_aggregates.hpp"
#include "ventrel/events/store/store.hpp"

namespace {

using ventrel::aggregates::Aggregate;
using ventrel::aggregates::AggregateSchema;
using ventrel::aggregates::create;
using ventrel::aggregates::replay;
using ventrel::aggregates::transition;
using ventrel::aggregates::TransitionError;
using ventrel::events::store::Event;
using ventrel::events::store::load_events;
using ventrel::testing::NatsServer;
using ventrel::testing::unique_name;

// The static map owns the schema, so the reference handed out stays valid for the rest of the run;
// at() throws if the bucket is not in the map.
const AggregateSchema& events_schema() {
  static const auto schemas = ventrel::content::with_builtin_aggregates({});
  return schemas.at(std::string(ventrel::content::kEventsBucket));
}

const ventrel::nats::Client& client() { return NatsServer::shared().client(); }

std::size_t history_size(const AggregateSchema& schema, const std::string& id) {
  const auto events = load_events(client(), schema.bucket, id);
  EXPECT_TRUE(events) << events.error().message;
  return events ? events->size() : 0;
}

// Replay enters the state of the first event whose type the schema knows, initial or not: a lone
// "ended" at 7 gives awaiting_summary. After that an event without a declared edge is passed over,
// so "summarized" 3 followed by "announced" 5 stays at 3, while a repeat of the current state
// moves the sequence on.
TEST(Replay, FollowsDeclaredEdgesFromTheFirstRecognisedEvent) {
  struct Step {
    const char* event_type;
    std::uint64_t sequence;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    // Empty when replay must find no state. Otherwise the sequence is that of the event applied
    // last, which need not be the last step: "announced" 1 then "renamed" 2 gives 1.
    std::optional<std::pair<const char*, std::uint64_t>> expected;  // state, sequence
  };
  const Case cases[] = {
      {"no events", {}, std::nullopt},
      {"full life", {{"announced", 1}, {"ended", 4}, {"summarized", 9}}, {{"summarized", 9}}},
      {"declared shortcut", {{"announced", 1}, {"summarized", 2}}, {{"summarized", 2}}},
      {"no edge back", {{"summarized", 3}, {"announced", 5}}, {{"summarized", 3}}},
      {"starts mid-way", {{"ended", 7}}, {{"awaiting_summary", 7}}},
      {"unknown type skipped", {{"announced", 1}, {"renamed", 2}}, {{"announced", 1}}},
      {"only unknown types", {{"renamed", 1}}, std::nullopt},
      {"repeat refreshes", {{"announced", 1}, {"announced", 2}}, {{"announced", 2}}},
      {"skip then edge",
       {{"announced", 1}, {"ended", 2}, {"announced", 3}, {"summarized", 4}},
       {{"summarized", 4}}},
  };
  for (const auto& c : cases) {
    std::vector<Event> events;
    for (const auto& step : c.steps) {
      events.push_back(Event{"id", "ventrel_events", "r", step.event_type,
                             static_cast<std::int64_t>(step.sequence), 0, step.sequence});
    }
    const auto aggregate = replay(events_schema(), "r", events);
    EXPECT_EQ(aggregate.has_value(), c.expected.has_value()) << c.name;
    // A mismatch is already reported, and going on would read an empty optional; the next line
    // leaves out the cases where both are rightly empty.
    if (aggregate.has_value() != c.expected.has_value()) continue;
    if (!aggregate) continue;
    EXPECT_EQ(aggregate->id, "r") << c.name;
    EXPECT_EQ(aggregate->state, c.expected->first) << c.name;
    EXPECT_EQ(aggregate->sequence, c.expected->second) << c.name;
    // The payload is that of the applied event (each payload here is its sequence).
    EXPECT_EQ(aggregate->payload, c.expected->second) << c.name;
  }
}

TEST(Replay, ASchemaWithoutStatesYieldsNothing) {
  const AggregateSchema empty{"b", "s", std::nullopt, {}, {}, {}};
  const std::vector<Event> events{Event{"id", "b", "r", "announced", nullptr, 0, 1}};
  EXPECT_FALSE(replay(empty, "r", events));
}

TEST(TransitionError, DisplayTexts) {
  struct Case {
    TransitionError error;
    const char* text;
  };
  const Case cases[] = {
      {{TransitionError::UnknownItem{}}, "unknown item"},
      {{TransitionError::NotAllowed{"announced", "announced"}},
       "cannot go from announced to announced"},
      {{TransitionError::Conflict{}}, "item was just changed by someone else, try again"},
      {{TransitionError::Storage{"Timeout"}}, "storage error: Timeout"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.display(), c.text);
}

// Both refused-expectation kinds turn into the conflict that asks the caller to try again; for
// another kind the publish message is kept in the text, as "Timeout" is here.
TEST(ClassifyPublishErr, RefusedExpectationsAreConflictsAndTheRestStorage) {
  using Kind = ventrel::nats::PublishError::Kind;
  EXPECT_TRUE(ventrel::aggregates::classify_publish_err({Kind::WrongLastSequence, "x"})
                  .is<TransitionError::Conflict>());
  EXPECT_TRUE(ventrel::aggregates::classify_publish_err({Kind::WrongLastMessageId, "x"})
                  .is<TransitionError::Conflict>());
  const auto other = ventrel::aggregates::classify_publish_err({Kind::Other, "Timeout"});
  EXPECT_EQ(other.display(), "storage error: Timeout");
}

// Creating stores one event of the initial state's type, and the returned aggregate carries that
// event's sequence. A second create of the same id is a conflict, even with other content, and
// must leave the history at one event.
TEST(Create, StartsInTheInitialStateOnlyWhileTheRecordHasNoEvent) {
  const auto& schema = events_schema();
  const auto id = unique_name("create-once");
  const auto created = create(client(), schema, id, *ventrel::json::parse(R"({"a":1})"), 5);
  ASSERT_TRUE(created) << created.error().display();
  EXPECT_EQ(created->id, id);
  EXPECT_EQ(created->state, "announced");
  EXPECT_EQ(created->payload, *ventrel::json::parse(R"({"a":1})"));

  const auto events = load_events(client(), schema.bucket, id);
  ASSERT_TRUE(events && events->size() == 1);
  EXPECT_EQ(events->front().sequence, created->sequence);
  EXPECT_EQ(events->front().event_type, "announced");
  EXPECT_EQ(events->front().occurred_at_ms, 5);

  const auto again = create(client(), schema, id, nullptr, 6);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().is<TransitionError::Conflict>()) << again.error().display();
  EXPECT_EQ(history_size(schema, id), 1u);
}

// A move names the target state, while the history holds event types: moving to awaiting_summary
// stores "ended". The final read shows that none of the three refused moves added an event.
TEST(Transition, MovesAlongDeclaredEdgesOnly) {
  const auto& schema = events_schema();
  const std::string id = unique_name("transition-edges");
  const auto created = create(client(), schema, id, 0, 1);
  ASSERT_TRUE(created) << created.error().display();

  // Replay takes a repeated event as a refresh, but a move into the current state still needs an
  // edge to itself, and announced has none.
  const auto self = transition(client(), schema, id, "announced", nullptr, 2);
  ASSERT_FALSE(self);
  EXPECT_EQ(self.error().display(), "cannot go from announced to announced");
  const auto undeclared = transition(client(), schema, id, "archived", nullptr, 2);
  ASSERT_FALSE(undeclared);
  EXPECT_EQ(undeclared.error().display(), "cannot go from announced to archived");

  const auto ended = transition(client(), schema, id, "awaiting_summary", 1, 3);
  ASSERT_TRUE(ended) << ended.error().display();
  EXPECT_EQ(ended->state, "awaiting_summary");
  EXPECT_EQ(ended->payload, 1);
  EXPECT_GT(ended->sequence, created->sequence);

  const auto summarized = transition(client(), schema, id, "summarized", 2, 4);
  ASSERT_TRUE(summarized) << summarized.error().display();
  const auto back = transition(client(), schema, id, "announced", nullptr, 5);
  ASSERT_FALSE(back);
  EXPECT_EQ(back.error().display(), "cannot go from summarized to announced");

  const auto events = load_events(client(), schema.bucket, id);
  ASSERT_TRUE(events);
  std::vector<std::string> types;
  for (const auto& event : *events) types.push_back(event.event_type);
  EXPECT_EQ(types, (std::vector<std::string>{"announced", "ended", "summarized"}));
  EXPECT_EQ(events->back().sequence, summarized->sequence);
}

TEST(Transition, ARecordWithoutEventsIsUnknown) {
  const auto moved = transition(client(), events_schema(), unique_name("transition-unknown"),
                                "summarized", nullptr, 1);
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().display(), "unknown item");
}

// Replay passes over "renamed" and leaves the record in announced, which has an edge to
// awaiting_summary, so the edge is not what stops the move. It is a conflict because the newest
// stored event is not the one the state came from.
TEST(Transition, ARecordWhoseNewestEventWasSkippedCannotMove) {
  const auto& schema = events_schema();
  const std::string id = unique_name("transition-skipped");
  ASSERT_TRUE(create(client(), schema, id, nullptr, 1));
  ASSERT_TRUE(ventrel::events::store::append_event(client(), std::nullopt, schema.bucket, id,
                                                   "renamed", nullptr, 2));
  // The second attempt shows that trying again does not help while "renamed" is the newest event;
  // neither attempt may append, so the count below stays at 2.
  for (int attempt = 0; attempt < 2; ++attempt) {
    const auto moved = transition(client(), schema, id, "awaiting_summary", nullptr, 3);
    ASSERT_FALSE(moved);
    EXPECT_TRUE(moved.error().is<TransitionError::Conflict>()) << moved.error().display();
  }
  EXPECT_EQ(history_size(schema, id), 2u);
}

// Records written by the engine list their earlier events in each new one, and a reader
// replays them from the first and newest event (and the one replay ends on). Read under the
// rules they were written with and under narrower ones, where replay skips events the writer
// made, and past the number of events a listing carries, each must replay exactly as a full
// read does.
TEST(Transition, ListedHistoriesReplayAsFullReadsDo) {
  const auto schemas = ventrel::aggregates::parse_aggregates_yaml(R"(aggregates:
  - bucket: listed_t
    initial: a
    states: {a: {event: to_a}, b: {event: to_b}, c: {event: to_c}}
    transitions: {a: [b, c], b: [a, c], c: [a, b]}
)");
  ASSERT_TRUE(schemas) << schemas.error().message;
  const auto& wide = schemas->at("listed_t");
  // The copy keeps the states and event types and changes just the edges. For the moves {"b", "c"}
  // the stored types are to_a, to_b, to_c: the wide rules end on the third event, the narrow ones
  // on the second, because b has lost its edge to c.
  auto narrow = wide;
  narrow.transitions = {{"a", {"b"}}, {"b", {"a"}}, {"c", {"c"}}};

  struct Case {
    const char* name;
    std::vector<std::string> moves;  // made by the engine under the wide rules, after creating
  };
  std::vector<std::string> seventy;
  // From a the moves go b, a, b and so on, which both rule sets allow. With the creating event
  // that makes 71, past the 65 up to which a listing suffices.
  for (int i = 0; i < 70; ++i) seventy.emplace_back(i % 2 == 0 ? "b" : "a");
  const Case cases[] = {
      {"created only", {}},
      {"the newest applies under both", {"b", "a", "b"}},
      {"narrower rules end on an event in between", {"b", "c"}},
      {"narrower rules end on the first", {"c", "a", "c"}},
      {"more events than a listing carries", seventy},
  };
  for (const auto& c : cases) {
    const auto id = unique_name("listed");
    const auto created = create(client(), wide, id, ventrel::json::Value::object({{"n", 0}}), 0);
    EXPECT_TRUE(created) << c.name;
    if (!created) continue;
    bool moved_all = true;
    for (std::size_t i = 0; i < c.moves.size() && moved_all; ++i) {
      const auto moved = transition(client(), wide, id, c.moves[i],
                                    ventrel::json::Value::object({{"n", i + 1}}), 0);
      EXPECT_TRUE(moved) << c.name << ": " << moved.error().display();
      moved_all = moved.has_value();
    }
    if (!moved_all) continue;
    const auto all = load_events(client(), wide.bucket, id);
    EXPECT_TRUE(all) << c.name << ": " << all.error().message;
    if (!all) continue;
    // as_const gives both pointers the same type; without it the type of the braced list could not
    // be deduced.
    for (const AggregateSchema* rules : {&wide, &std::as_const(narrow)}) {
      // A move the rules refuse leaves the history as it is and remembers what was read.
      ventrel::aggregates::RecordCache cache;
      EXPECT_FALSE(transition(client(), cache, *rules, id, "no-such-state", nullptr, 0)) << c.name;
      const auto known = cache.find(*rules, id);
      EXPECT_TRUE(known) << c.name;
      if (!known) continue;
      const auto expected = replay(*rules, id, *all);
      EXPECT_EQ(known->aggregate.has_value(), expected.has_value()) << c.name;
      if (known->aggregate && expected) {
        EXPECT_EQ(known->aggregate->state, expected->state) << c.name;
        EXPECT_EQ(known->aggregate->payload, expected->payload) << c.name;
        EXPECT_EQ(known->aggregate->sequence, expected->sequence) << c.name;
      }
      // This is the newest event's sequence even where replay ended on an earlier one, so the two
      // numbers in a known record may differ.
      EXPECT_EQ(known->last_sequence, all->back().sequence) << c.name;
      std::vector<ventrel::events::store::EventOutline> outline;
      for (const auto& event : *all) outline.push_back({event.sequence, event.event_type});
      EXPECT_EQ(known->listing, ventrel::events::store::listing_of(outline)) << c.name;
    }
    const auto history = ventrel::events::store::load_history(client(), wide.bucket, id);
    EXPECT_TRUE(history) << c.name << ": " << history.error().message;
    if (!history) continue;
    // Only the ends are read, unless the newest event could not list all the others.
    const auto listed = all->size() <= 65;
    // One event gives 1, three give 2 (the first and the newest), and 71 are read in full. The
    // limit of 65 is the newest event plus the 64 it can list.
    EXPECT_EQ(history->events.size(), listed ? std::min<std::size_t>(all->size(), 2) : all->size())
        << c.name;
  }
}

// The id holds a space and a "*", and the text checked below begins with "aggregate id ", so it is
// the id that is refused. That must come out as a storage error, not as an unknown item.
TEST(Transition, StoreFailuresAreStorageErrors) {
  const auto moved = transition(client(), events_schema(), "no such*id", "summarized", nullptr, 1);
  ASSERT_FALSE(moved);
  EXPECT_TRUE(moved.error().is<TransitionError::Storage>());
  EXPECT_EQ(moved.error().display().rfind("storage error: aggregate id ", 0), 0u)
      << moved.error().display();
}

constexpr int kThreads = 8;
constexpr int kRounds = 25;

// Runs `attempt(round, thread)` on every thread at once, round after round.
template <class Attempt>
void race(Attempt attempt) {
  std::barrier sync(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < kRounds; ++round) {
        // The wait before the attempt makes the threads start it together; the one after it
        // returns when the slowest has finished, so attempts of different rounds do not overlap.
        sync.arrive_and_wait();
        attempt(round, t);
        sync.arrive_and_wait();
      }
      // The NATS C library keeps data per thread, and a thread the library did not start has to
      // release it before ending.
      nats_ReleaseThreadMemory();
    });
  }
  for (auto& thread : threads) thread.join();
}

using Outcome = std::expected<Aggregate, TransitionError>;

// The target alternates so that one round's win sets up the next: round 0 moves a to b, round 1
// moves b to a. After a round without a winner the next would ask for the state the record is
// already in, which no edge allows.
TEST(Concurrency, RacingTransitionsFromOneStateLetExactlyOneWin) {
  const auto schemas = ventrel::aggregates::parse_aggregates_yaml(R"(aggregates:
  - bucket: race_t
    initial: a
    states: {a: {event: to_a}, b: {event: to_b}}
    transitions: {a: [b], b: [a]}
)");
  ASSERT_TRUE(schemas) << schemas.error().message;
  const AggregateSchema& schema = schemas->at("race_t");
  const std::string id = unique_name("transition-race");
  ASSERT_TRUE(create(client(), schema, id, nullptr, 0));

  // Each thread writes its own slot, so no lock is needed, and the slots are read after race has
  // joined the threads. An empty slot means an attempt that stored no answer.
  std::vector<std::vector<std::optional<Outcome>>> outcomes(
      kRounds, std::vector<std::optional<Outcome>>(kThreads));
  race([&](int round, int t) {
    const char* target = round % 2 == 0 ? "b" : "a";
    outcomes[round][t] = transition(client(), schema, id, target, t, round);
  });

  int conflicts = 0;
  for (int round = 0; round < kRounds; ++round) {
    const std::string target = round % 2 == 0 ? "b" : "a";
    int wins = 0;
    for (const auto& outcome : outcomes[round]) {
      ASSERT_TRUE(outcome);
      if (*outcome) {
        ++wins;
        EXPECT_EQ((*outcome)->state, target);
        continue;
      }
      const auto& error = outcome->error();
      if (error.is<TransitionError::Conflict>()) {
        ++conflicts;
        continue;
      }
      // A thread that read the history only after the winner appended sees the target
      // state already, and there is no edge from it to itself.
      EXPECT_EQ(error.display(), "cannot go from " + target + " to " + target) << "round " << round;
    }
    EXPECT_EQ(wins, 1) << "round " << round;
  }
  // With no conflict at all, every loser would have read the winner's finished move, and the
  // refusal of a late append would not have been exercised.
  EXPECT_GT(conflicts, 0);
  // One creating event and one per round make 26; a loser that had appended would show here even
  // if it reported a refusal.
  EXPECT_EQ(history_size(schema, id), static_cast<std::size_t>(1 + kRounds));
}

// Each round races for a new id, made before the threads start. A loser gets a conflict however
// late it arrives, so there is no second kind of refusal to allow for as there is with moves.
TEST(Concurrency, RacingCreatesOfOneIdLetExactlyOneWin) {
  const auto& schema = events_schema();
  std::vector<std::string> ids;
  for (int round = 0; round < kRounds; ++round) ids.push_back(unique_name("create-race"));
  std::vector<std::vector<std::optional<Outcome>>> outcomes(
      kRounds, std::vector<std::optional<Outcome>>(kThreads));
  race([&](int round, int t) { outcomes[round][t] = create(client(), schema, ids[round], t, 0); });
  for (int round = 0; round < kRounds; ++round) {
    int wins = 0;
    for (const auto& outcome : outcomes[round]) {
      ASSERT_TRUE(outcome);
      if (*outcome) {
        ++wins;
      } else {
        EXPECT_TRUE(outcome->error().is<TransitionError::Conflict>()) << outcome->error().display();
      }
    }
    EXPECT_EQ(wins, 1) << "round " << round;
    EXPECT_EQ(history_size(schema, ids[round]), 1u);
  }
}

}  // namespace
