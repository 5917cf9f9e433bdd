/*
 * Runs the event store against a shared NATS server: events are appended, or published directly
 * where a test needs its own body or header, and then read back through load_events, load_history
 * or load_event_at. The stream's sequence ties these together: an append returns it, a load puts
 * it on the event, and the next append may name it as the one it expects. Since the server is
 * shared, tests write under fresh ids so that exact counts hold. The listing test is the exception
 * and works on strings alone.
 */
#include "ventrel/events/store/store.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/nats_reads.hpp"
#include "support/nats_server.hpp"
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
  auto consumer = ventrel::testing::create_consumer(client(), "EVENTS", "events.store_t." + id);
  ASSERT_TRUE(consumer);
  auto raw = ventrel::testing::fetch_batch(*consumer, 10);
  ASSERT_TRUE(raw && raw->size() == 1);
  const auto stored = ventrel::json::parse(raw->front().data());
  ASSERT_TRUE(stored);
  // The sequence is not known until the server has stored the message, so the body holds 0 and
  // load_events is expected to fill in the acknowledged one, as checked below.
  EXPECT_EQ((*stored)["sequence"], 0);
  const std::string event_id = (*stored)["id"];
  ASSERT_EQ(event_id.size(), 36u);
  // In the 36-character form, index 14 is the version digit and index 19 the variant digit, which
  // is 8, 9, a or b for this kind of UUID.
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
  // An expected sequence of 0 means that the subject must still be empty, while nullopt, used
  // elsewhere, asks for no check.
  const auto seed = append_event(client(), 0, "store_t", id, "announced", nullptr, 1);
  ASSERT_TRUE(seed) << seed.error().message;
  const auto first = append_event(client(), seed->sequence, "store_t", id, "ended", 1, 2);
  ASSERT_TRUE(first) << first.error().message;
  // Names the seed's sequence again, but the first append has moved the subject on, so this one is
  // refused; a caller would have to reload before trying again.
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
    // A valid event goes in first, so the failure below shows that one bad body spoils the load
    // even when another event of the record can be read. The second publish runs only if the first
    // succeeded.
    const bool seeded =
        append_event(client(), std::nullopt, "store_t", id, "announced", nullptr, 1) &&
        ventrel::nats::publish_to_stream(client(), ventrel::events::store::subject("store_t", id),
                                         c.body, "bad-" + id, std::nullopt);
    EXPECT_TRUE(seeded) << c.id;
    if (!seeded) continue;
    const auto events = load_events(client(), "store_t", id);
    EXPECT_FALSE(events) << c.id;
    if (events) continue;
    EXPECT_EQ(events.error().message.rfind(c.message, 0), 0u) << events.error().message;
  }
}

TEST(LoadEvents, AHistoryOfSeveralBatchesLoadsCompletelyAndInOrder) {
  // Seven past a round number, so a load in round-sized batches has to finish with a partial one.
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
    // Each payload is its own index, so a lost, repeated or swapped event shows at the first
    // position where it matters. ASSERT stops there instead of reporting thousands of follow-on
    // failures.
    ASSERT_EQ((*events)[static_cast<std::size_t>(i)].payload, i) << "at " << i;
    if (i > 0) {
      ASSERT_GT((*events)[static_cast<std::size_t>(i)].sequence,
                (*events)[static_cast<std::size_t>(i - 1)].sequence);
    }
  }
}

TEST(Listing, WritesWhatItReadsAndRefusesWhatItCannotCarry) {
  using ventrel::events::store::EventOutline;
  using ventrel::events::store::extend_listing;
  using ventrel::events::store::listing_of;
  using ventrel::events::store::parse_listing;

  // Covers a type that itself holds a colon, the largest 64-bit sequence and a type outside ASCII.
  // Reading "17:to:b" back works only if the entry is split at its first colon.
  const std::vector<EventOutline> outline{{3, "to_a"}, {17, "to:b"}, {18446744073709551615u, "é"}};
  const auto listing = listing_of(outline);
  ASSERT_TRUE(listing);
  EXPECT_EQ(*listing, "3:to_a 17:to:b 18446744073709551615:é");
  EXPECT_EQ(parse_listing(*listing), outline);
  // No events give an empty listing, yet parse_listing refuses the empty string below, so the two
  // are not inverses at this point.
  EXPECT_EQ(listing_of({}), "");
  EXPECT_EQ(extend_listing(std::string(), 4, "x"), "4:x");

  // What a header cannot carry is not listed at all, so a reader reads the history instead.
  EXPECT_FALSE(extend_listing(std::nullopt, 4, "x"));
  // A blank separates entries, so a type holding one could not be read back; an empty type and a
  // tab are refused too.
  EXPECT_FALSE(extend_listing(std::string("1:a"), 4, "two words"));
  EXPECT_FALSE(extend_listing(std::string("1:a"), 4, ""));
  EXPECT_FALSE(extend_listing(std::string("1:a"), 4, "tab\there"));
  std::vector<EventOutline> many;
  // 64 entries are the most a listing takes: the list still passes here and fails once a 65th is
  // added.
  for (std::uint64_t i = 1; i <= 64; ++i) many.push_back({i, "e"});
  ASSERT_TRUE(listing_of(many));
  many.push_back({65, "e"});
  EXPECT_FALSE(listing_of(many));
  EXPECT_FALSE(listing_of(std::vector<EventOutline>{{1, std::string(5000, 'x')}}));

  std::string sixty_five;
  // Builds "1:e 2:e ... 65:e", well formed but one entry over the limit, so that the reader is
  // held to the same limit as the writer.
  for (int i = 1; i <= 65; ++i) sixty_five += (i > 1 ? " " : "") + std::to_string(i) + ":e";
  // Sequences must be plain digits, above 0, within 64 bits and strictly rising, and entries are
  // parted by exactly one blank; 18446744073709551616 is one past the largest 64-bit value.
  for (const std::string& bad : std::vector<std::string>{
           "", "1", ":a", "0:a", "1:", "x:a", "-1:a", "1:a  2:b", "1:a 2:b ", " 1:a", "2:a 1:b",
           "1:a 1:b", "18446744073709551616:a", "1:a\t2:b", "+1:a", sixty_five}) {
    EXPECT_FALSE(parse_listing(bad)) << bad;
  }
}

// The history a reader makes of stored events: `load_history` must tell exactly what a full
// read tells, reading only the ends where the newest event's listing can be trusted.
TEST(LoadHistory, ReadsTheEndsOnlyWhereTheNewestListsExactlyTheRest) {
  using ventrel::events::store::load_history;
  struct Case {
    const char* name;
    // Event types in order; the newest is stored with `listing`, where "{N}" stands for the
    // sequence of the Nth event (from 0) and "{X}" for one no event has.
    std::vector<std::string> types;
    std::optional<std::string> listing;
    bool ends_only;
  };
  // A listing that starts at another event, gives the first one a different type or cannot be
  // parsed makes load_history read the whole record, as does a missing one.
  const Case cases[] = {
      {"listed", {"to_a", "to_b", "to_c", "to_b"}, "{0}:to_a {1}:to_b {2}:to_c", true},
      {"two events", {"to_a", "to_b"}, "{0}:to_a", true},
      {"unlisted", {"to_a", "to_b", "to_c"}, std::nullopt, false},
      {"the first is not the first listed", {"to_a", "to_b", "to_c"}, "{1}:to_b", false},
      {"the first listed was before the stream's first",
       {"to_a", "to_b", "to_c"},
       "{X}:to_a {0}:to_a {1}:to_b",
       false},
      {"the first's type differs", {"to_a", "to_b", "to_c"}, "{0}:to_c {1}:to_b", false},
      {"lists the newest itself", {"to_a", "to_b"}, "{0}:to_a {1}:to_b", false},
      {"malformed", {"to_a", "to_b", "to_c"}, "{0}:to_a,{1}:to_b", false},
  };
  for (const auto& c : cases) {
    const auto id = unique_name("history");
    const auto record = ventrel::events::store::subject("store_t", id);
    std::vector<std::uint64_t> sequences;
    // Events are published in order and their sequences kept, so by the time the newest is reached
    // the earlier ones can be written into its listing: if the first was stored as 40, "{0}:to_a"
    // becomes "40:to_a".
    for (std::size_t i = 0; i < c.types.size(); ++i) {
      const bool newest = i + 1 == c.types.size();
      std::string listing = newest ? c.listing.value_or("") : "";
      for (std::size_t n = 0; n < sequences.size(); ++n) {
        const auto mark = "{" + std::to_string(n) + "}";
        for (auto at = listing.find(mark); at != std::string::npos; at = listing.find(mark))
          listing.replace(at, mark.size(), std::to_string(sequences[n]));
      }
      // A sequence before the record's first: another record's, or one no longer stored.
      if (const auto at = listing.find("{X}"); at != std::string::npos)
        listing.replace(at, 3, std::to_string(sequences.front() - 1));
      const auto body = ventrel::events::store::to_json(
          Event{"i", "store_t", id, c.types[i], static_cast<int>(i), 0, 0});
      // The pair holds views, so listing has to outlive the publish call; both live in this loop
      // body.
      std::optional<std::pair<std::string_view, std::string_view>> header;
      if (newest && c.listing)
        header.emplace(ventrel::events::store::kEarlierEventsHeader, listing);
      const auto ack = ventrel::nats::publish_to_stream(
          client(), record, body, id + std::to_string(i), std::nullopt, header);
      EXPECT_TRUE(ack) << c.name << ": " << ack.error().message;
      if (!ack) break;
      sequences.push_back(ack->sequence);
    }
    if (sequences.size() != c.types.size()) continue;
    const auto full = load_events(client(), "store_t", id);
    const auto history = load_history(client(), "store_t", id);
    EXPECT_TRUE(full) << c.name << ": " << full.error().message;
    EXPECT_TRUE(history) << c.name << ": " << history.error().message;
    if (!full || !history) continue;
    std::vector<ventrel::events::store::EventOutline> expected;
    // The full read is the reference: the outline must match it in sequence and type, however few
    // events were fetched.
    for (const auto& event : *full) expected.push_back({event.sequence, event.event_type});
    EXPECT_EQ(history->outline, expected) << c.name;
    EXPECT_EQ(history->events.size(), c.ends_only ? 2 : c.types.size()) << c.name;
    for (const auto& event : history->events) {
      // In the short read the second event is the newest, not the record's second, so events are
      // matched by sequence and not by position.
      const auto same = std::ranges::find(*full, event.sequence, &Event::sequence);
      EXPECT_NE(same, full->end()) << c.name;
      if (same != full->end()) {
        EXPECT_EQ(event.payload, same->payload) << c.name;
      }
    }
  }
}

TEST(LoadEventAt, ReadsOneEventOfItsOwnRecordOnly) {
  const auto id = unique_name("at");
  const auto other = unique_name("at-other");
  const auto mine = append_event(client(), std::nullopt, "store_t", id, "to_a", 5, 1);
  const auto theirs = append_event(client(), std::nullopt, "store_t", other, "to_b", 6, 1);
  ASSERT_TRUE(mine && theirs);
  const auto read = ventrel::events::store::load_event_at(client(), "store_t", id, mine->sequence);
  // Two layers: the outer result says whether the read worked, the inner optional whether this
  // record has an event at that sequence.
  ASSERT_TRUE(read && *read);
  EXPECT_EQ((*read)->payload, 5);
  EXPECT_EQ((*read)->sequence, mine->sequence);
  // Another record's sequence and one far past it are both answered with an empty optional, not an
  // error, so a caller can tell absence from a failed read.
  for (const auto sequence : {theirs->sequence, theirs->sequence + 1000}) {
    const auto none = ventrel::events::store::load_event_at(client(), "store_t", id, sequence);
    ASSERT_TRUE(none) << none.error().message;
    EXPECT_FALSE(*none) << sequence;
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
  // Wildcards, blanks, tabs and empty tokens are refused in the id, and a dot in the type, since
  // "store.w" would shift the boundary between type and id.
  const Case cases[] = {{"store_w", "*"},    {"store_w", ">"},        {"store_w", "a b"},
                        {"store_w", ""},     {"store_w", ".x"},       {"store_w", "x."},
                        {"store_w", "x..y"}, {"store.w", "one"},      {"*", "one"},
                        {"", "one"},         {"store_w", "tab\there"}};
  for (const auto& c : cases) {
    const auto loaded = load_events(client(), c.type, c.id);
    EXPECT_FALSE(loaded) << c.type << " " << c.id;
    if (loaded) continue;
    EXPECT_NE(loaded.error().message.find("cannot name a subject"), std::string::npos)
        << loaded.error().message;
    const auto appended = append_event(client(), std::nullopt, c.type, c.id, "e", nullptr, 1);
    EXPECT_FALSE(appended);
    if (appended) continue;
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
