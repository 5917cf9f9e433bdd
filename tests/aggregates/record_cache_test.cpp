/*
 * Tests that moving a record through a cache gives the same answers and stores the same events as
 * reloading its history each time. Histories are written to the shared NATS server, partly by
 * moves and partly by direct appends that the cache does not see, which is how a cached view
 * becomes stale. Other tests check that a view is tied to the rules it was replayed under, that
 * newer views win and the size limits hold, and that two connections with separate caches can race
 * for one record.
 */
#include "ventrel/aggregates/record_cache.hpp"

#include <gtest/gtest.h>
#include <nats/nats.h>

#include <array>
#include <barrier>
#include <string>
#include <thread>
#include <vector>

#include "support/nats_server.hpp"
#include "ventrel/events/store/store.hpp"

namespace {

using ventrel::aggregates::AggregateSchema;
using ventrel::aggregates::KnownRecord;
using ventrel::aggregates::RecordCache;
using ventrel::aggregates::TransitionError;
using ventrel::testing::NatsServer;
using ventrel::testing::unique_name;

const ventrel::nats::Client& client() { return NatsServer::shared().client(); }

// The self edge on c lets a record move from c to c, while a and b have none. The static map keeps
// the returned reference valid.
const AggregateSchema& schema() {
  static const auto schemas = *ventrel::aggregates::parse_aggregates_yaml(R"(aggregates:
  - bucket: cache_t
    initial: a
    states: {a: {event: to_a}, b: {event: to_b}, c: {event: to_c}}
    transitions: {a: [b], b: [a, c], c: [c]}
)");
  return schemas.at("cache_t");
}

// Appends without looking at the record's state, as another process might, so a type that enters
// no state can be stored too. A failed ASSERT leaves just this helper; the calling test goes on.
void append(const std::string& id, const std::string& event_type) {
  const auto ack = ventrel::events::store::append_event(client(), std::nullopt, schema().bucket, id,
                                                        event_type, nullptr, 0);
  ASSERT_TRUE(ack) << ack.error().message;
}

using Outcome = std::expected<ventrel::aggregates::Aggregate, TransitionError>;

// Folds success and refusal into one text, so a single comparison covers the state, the payload
// and the kind of error.
std::string describe(const Outcome& outcome) {
  if (!outcome) return outcome.error().display();
  return "moved to " + outcome->state + " with " + outcome->payload.dump();
}

std::vector<std::string> event_types(const std::string& id) {
  const auto events = ventrel::events::store::load_events(client(), schema().bucket, id);
  EXPECT_TRUE(events) << events.error().message;
  std::vector<std::string> types;
  if (events)
    for (const auto& event : *events) types.push_back(event.event_type);
  return types;
}

// Each case starts from a stored history; its steps are moves (">b") by this process or
// events appended by someone else ("+to_b"), each move with its expected answer. The same
// steps run on two records with the same history: one through full reloads, one through a
// cache that saw the record before the first step, so that every outsider's event leaves it
// stale.
TEST(RecordCache, AnswersExactlyAsAFullReloadDoes) {
  const std::string conflict = "item was just changed by someone else, try again";
  struct Step {
    std::string action;
    std::string expected;  // for moves
  };
  struct Case {
    const char* name;
    std::vector<std::string> history;
    std::vector<Step> steps;
  };
  // A move's payload is its step index, counting appends as well: in "someone else moved it back"
  // the append is step 1, so the second move reads "moved to b with 2". In "the newest event
  // enters no state" the state is still a, so ">b" has an edge and ends in a conflict, while ">c"
  // has none and is refused for that first.
  const Case cases[] = {
      {"moves along the edges",
       {"to_a"},
       {{">b", "moved to b with 0"},
        {">a", "moved to a with 1"},
        {">c", "cannot go from a to c"},
        {">b", "moved to b with 3"},
        {">c", "moved to c with 4"},
        {">c", "moved to c with 5"},
        {">a", "cannot go from c to a"}}},
      {"someone else moved it back",
       {"to_a"},
       {{">b", "moved to b with 0"}, {"+to_a", ""}, {">b", "moved to b with 2"}}},
      {"a repeat by someone else refreshes the state",
       {"to_a", "to_b"},
       {{"+to_b", ""}, {">c", "moved to c with 1"}}},
      {"someone else opened an edge the cached state lacks",
       {"to_a"},
       {{"+to_b", ""}, {">c", "moved to c with 1"}}},
      {"someone else closed the edge the cached state has",
       {"to_a"},
       {{"+to_b", ""}, {"+to_c", ""}, {">b", "cannot go from c to b"}}},
      {"the newest event enters no state",
       {"to_a", "renamed"},
       {{">b", conflict}, {">b", conflict}, {">c", "cannot go from a to c"}}},
      {"someone else appended an event that enters no state",
       {"to_a"},
       {{"+renamed", ""}, {">b", conflict}, {">b", conflict}}},
      {"the newest event takes an undeclared edge",
       {"to_a", "to_c"},
       {{">b", conflict}, {"+to_b", ""}, {">c", "moved to c with 2"}}},
      {"no event enters a state until someone else's does",
       {"renamed"},
       {{">b", "unknown item"}, {"+to_b", ""}, {">c", "moved to c with 2"}}},
      {"no events until someone else's",
       {},
       {{">b", "unknown item"}, {"+to_a", ""}, {">b", "moved to b with 2"}}},
  };

  // One cache serves all the cases; their ids differ, so no case finds another's record.
  RecordCache cache;
  for (const auto& c : cases) {
    const auto cold = unique_name("cold");
    const auto warm = unique_name("warm");
    for (const auto& type : c.history) {
      append(cold, type);
      append(warm, type);
    }
    // Seen before: a refused move reads the history without changing it.
    const auto seen = transition(client(), cache, schema(), warm, "no-such-state", nullptr, 0);
    EXPECT_FALSE(seen) << c.name;
    if (seen) continue;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const auto& step = c.steps[i];
      // What follows the sign is an event type after "+" and a state after ">".
      const std::string target = step.action.substr(1);
      if (step.action[0] == '+') {
        append(cold, target);
        append(warm, target);
        continue;
      }
      const auto payload = static_cast<int>(i);
      // The two paths need a record each, because a move that succeeds changes the history the
      // other would then read.
      const auto reloaded = transition(client(), schema(), cold, target, payload, 0);
      const auto cached = transition(client(), cache, schema(), warm, target, payload, 0);
      EXPECT_EQ(describe(reloaded), step.expected) << c.name << ", step " << i;
      EXPECT_EQ(describe(cached), step.expected) << c.name << ", step " << i;
    }
    // Equal answers could still hide a different write, so the stored types are compared as well.
    EXPECT_EQ(event_types(warm), event_types(cold)) << c.name;
  }
}

TEST(RecordCache, ForgetsARecordReplayedUnderOtherRules) {
  const auto id = unique_name("rules");
  append(id, "to_a");
  append(id, "to_c");  // no edge from a under the first rules: skipped
  RecordCache cache;
  ASSERT_FALSE(transition(client(), cache, schema(), id, "no-such-state", nullptr, 0));
  ASSERT_TRUE(cache.find(schema(), id));

  // With the added edge the stored to_c is no longer skipped, so the record is in c and not in a.
  // The view replayed under the old rules would be wrong, and find must not return it for the new
  // ones.
  auto wider = schema();
  wider.transitions["a"].push_back("c");
  EXPECT_FALSE(cache.find(wider, id));
  // This move uses c's edge to itself, since replay under the wider rules already ends in c. From
  // the old view, state a with a skipped newest event, it would have been a conflict.
  const auto moved = transition(client(), cache, wider, id, "c", 1, 0);
  ASSERT_TRUE(moved) << moved.error().display();
  EXPECT_EQ(event_types(id), (std::vector<std::string>{"to_a", "to_c", "to_c"}));
}

TEST(RecordCache, KeepsTheNewestViewAndStaysWithinItsBounds) {
  // The limits are 64 records and 1 MiB; the loop below presses on the first, the large payload on
  // the second.
  RecordCache cache({.records = 16 * 4, .bytes = std::size_t{1} << 20});
  const auto at = [](std::uint64_t sequence) {
    return KnownRecord{ventrel::aggregates::Aggregate{"r", "a", nullptr, sequence}, sequence,
                       std::nullopt};
  };
  cache.remember(schema(), "r", at(7));
  // Views can arrive out of order when threads share a cache, so the sequence decides and not the
  // time of the call: 5 after 7 is ignored, 9 replaces 7.
  cache.remember(schema(), "r", at(5));  // an older view arriving late
  ASSERT_TRUE(cache.find(schema(), "r"));
  EXPECT_EQ(cache.find(schema(), "r")->last_sequence, 7u);
  cache.remember(schema(), "r", at(9));
  EXPECT_EQ(cache.find(schema(), "r")->last_sequence, 9u);

  for (int i = 0; i < 1000; ++i) cache.remember(schema(), "r" + std::to_string(i), at(1));
  EXPECT_LE(cache.size(), 64u);
  EXPECT_GT(cache.size(), 0u);
  EXPECT_TRUE(cache.find(schema(), "r999"));  // the most recent stay

  // A payload too large for the byte budget is not kept.
  const std::string large(std::size_t{1} << 20, 'x');
  cache.remember(
      schema(), "large",
      KnownRecord{ventrel::aggregates::Aggregate{"large", "a", large, 3}, 3, std::nullopt});
  EXPECT_FALSE(cache.find(schema(), "large"));
}

// Two hosts: two connections, each with its own cache, move one record at the same moment,
// round after round. Each round's winner leaves the other's cache stale.
TEST(RecordCache, TwoHostsRacingOneRecordWinOncePerRoundAndNeverAnswerFromAStaleCache) {
  constexpr int kRounds = 1000;
  auto second = ventrel::nats::connect(NatsServer::shared().url());
  ASSERT_TRUE(second) << second.error().message;
  const ventrel::nats::Client* clients[] = {&client(), &*second};
  // Separate caches matter here: a win recorded in one does not reach the other, which has to find
  // out from the store.
  RecordCache caches[2];
  const auto id = unique_name("race");
  ASSERT_TRUE(create(client(), caches[0], schema(), id, nullptr, 0));

  std::vector<std::array<Outcome, 2>> outcomes(
      kRounds, {std::unexpected(TransitionError{}), std::unexpected(TransitionError{})});
  std::barrier sync(2);
  std::vector<std::thread> hosts;
  for (int h = 0; h < 2; ++h) {
    hosts.emplace_back([&, h] {
      for (int round = 0; round < kRounds; ++round) {
        // One wait per round is enough: a host arrives for the next round after finishing its
        // move, so neither starts round 1 until both are done with round 0.
        sync.arrive_and_wait();
        const char* target = round % 2 == 0 ? "b" : "a";
        outcomes[round][h] = transition(*clients[h], caches[h], schema(), id, target, h, round);
      }
      nats_ReleaseThreadMemory();
    });
  }
  for (auto& host : hosts) host.join();

  int conflicts = 0;
  std::uint64_t last = 0;
  for (int round = 0; round < kRounds; ++round) {
    const std::string target = round % 2 == 0 ? "b" : "a";
    int wins = 0;
    for (const auto& outcome : outcomes[round]) {
      if (outcome) {
        ++wins;
        EXPECT_EQ(outcome->state, target);
        // With one win per round, the winning sequences must grow from round to round, whichever
        // host wins.
        EXPECT_GT(outcome->sequence, last);
        last = outcome->sequence;
        continue;
      }
      if (outcome.error().is<TransitionError::Conflict>()) {
        ++conflicts;
        continue;
      }
      // The loser read the winner's event: the record is in the target state already, and
      // there is no edge from it to itself. A stale cache would name the state before.
      EXPECT_EQ(outcome.error().display(), "cannot go from " + target + " to " + target)
          << "round " << round;
    }
    ASSERT_EQ(wins, 1) << "round " << round;
  }
  const auto types = event_types(id);
  // The creating event and 1000 wins make 1001, so no refused move left an event behind.
  EXPECT_EQ(types.size(), static_cast<std::size_t>(1 + kRounds));
  // The number of conflicts depends on timing, so it is recorded with the test result and not
  // checked.
  RecordProperty("conflicts", conflicts);
}

}  // namespace
