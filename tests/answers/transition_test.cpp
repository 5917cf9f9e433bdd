// Moves of stored answers raced by other writers at the moment between reading the answer
// and writing its move: the state's clock, read exactly there, lets a test step in.

#include "ventrel/answers/transition.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <thread>
#include <utility>

#include "support/nats_server.hpp"
#include "ventrel/answers/answer.hpp"
#include "ventrel/content/catalogue.hpp"
#include "ventrel/events/store/store.hpp"
#include "ventrel/nats/key_value.hpp"

namespace {

using ventrel::answers::Answer;
using ventrel::answers::TransitionItem;
using ventrel::testing::NatsServer;
using ventrel::testing::unique_name;
namespace server = ventrel::server;

constexpr auto kConflict = "item was just changed by someone else, try again";
// Differs from the times 1, 5 and 7 that other writes use here, so decided_ms tells whose write a
// record holds.
constexpr std::int64_t kNow = 1'700'000'000'000;

// Builds the state apply_transition works on, over two fresh buckets: governed_ has a schema and
// so an event stream, plain_ only the transitions of the catalogue. With the first a conflict is
// found in the event stream, with the second in the record itself. Tests race a move by setting
// step_in, which the state's clock calls.
class RacedMoves : public ::testing::Test {
 protected:
  void SetUp() override {
    governed_ = unique_name("raced");
    plain_ = unique_name("raced_plain");
    for (const auto& name : {governed_, plain_}) {
      auto created = ventrel::nats::create_bucket(client(), name);
      ASSERT_TRUE(created) << created.error().message;
    }
    // The file desk.yaml becomes the question found as /desk. Both features require the group
    // staff, which clerk() grants, and offer one transition, from open.
    auto catalogue = ventrel::content::build_questions({{"desk.yaml", R"(name: Desk
alternatives:
  - name: Review
    features:
      - name: queue
        resource:
          source: {kind: kv, bucket: )" + governed_ + R"(}
          requires_group: staff
          transitions:
            - {from: open, to: accepted, label: Accept}
      - name: plain
        resource:
          source: {kind: kv, bucket: )" + plain_ + R"(}
          requires_group: staff
          transitions:
            - {from: open, to: closed, label: Close}
)"}});
    ASSERT_TRUE(catalogue) << catalogue.error().message;
    auto schemas = ventrel::aggregates::parse_aggregates_yaml(
        "aggregates:\n  - bucket: " + governed_ +
        "\n    initial: open\n    states:\n      open: {event: opened}\n"
        "      accepted: {event: accepted}\n    transitions:\n      open: [accepted]\n");
    ASSERT_TRUE(schemas) << schemas.error().message;
    // Built in place: g++ 12 at -O3 takes a moved temporary's unset strings for uninitialised.
    state_.emplace(
        client(),
        std::make_shared<server::Replaceable<ventrel::content::Catalogue>>(
            std::make_shared<const ventrel::content::Catalogue>(std::move(*catalogue))),
        std::make_shared<server::Replaceable<ventrel::aggregates::AggregateSchemas>>(
            std::make_shared<const ventrel::aggregates::AggregateSchemas>(std::move(*schemas))),
        nullptr, "", "", "");
    // step_in is looked up at each reading, so a test can set it after SetUp and clear it again;
    // unset, the clock gives kNow.
    state_->clock = [this] { return step_in ? step_in() : kNow; };
  }

  static const ventrel::nats::Client& client() { return NatsServer::shared().client(); }

  // The reference points into the catalogue held by state_ and is good only while that one is in
  // place.
  const ventrel::content::Alternative& review() const {
    return state_->catalogue->load()->find("/desk")->alternatives.front();
  }

  // An open answer in `bucket`, seeded in the event stream when the bucket has a schema.
  std::string open_answer(const std::string& bucket) {
    const auto id = unique_name("answer");
    const Answer answer{id, "/ask", "Ask", ventrel::json::Value::object(), "open", 1, {}, {}};
    EXPECT_TRUE(put(bucket, answer));
    if (bucket == governed_) {
      // Record and stream must both start at open; the event's payload is the answer's responses,
      // as in the seeding by store_answer.
      EXPECT_TRUE(ventrel::events::store::append_event(client(), 0, bucket, id, "opened",
                                                       answer.responses, 1));
    }
    return id;
  }

  static bool put(const std::string& bucket, const Answer& answer) {
    const auto opened = ventrel::nats::open_bucket(client(), bucket);
    return opened && ventrel::nats::put_value(*opened, answer.id, ventrel::answers::encode(answer));
  }

  // A missing value leaves an empty text, which does not decode, so after a recorded failure the
  // caller gets a default Answer.
  static Answer stored(const std::string& bucket, const std::string& id) {
    const auto opened = ventrel::nats::open_bucket(client(), bucket);
    const auto value = opened ? ventrel::nats::get_value(*opened, id) : std::nullopt;
    EXPECT_TRUE(value && *value) << id;
    return ventrel::answers::decode_answer(value && *value ? **value : "").value_or(Answer{});
  }

  static ventrel::auth::User clerk(const std::string& name) { return {"s", name, "C", {"staff"}}; }

  std::string governed_;
  std::string plain_;
  std::optional<server::AppState> state_;
  // Runs where the move reads the clock: after the answer was read, before anything is written.
  std::function<std::int64_t()> step_in;
};

TEST_F(RacedMoves, OfManyMovesFromOneReadStateOneWinsAndTheOthersAreToldOfTheConflict) {
  constexpr std::ptrdiff_t kMovers = 6;
  const auto id = open_answer(governed_);
  std::barrier all_have_read(kMovers);
  // Each mover waits in the clock until all six have read the answer, so every one of them starts
  // from open. A mover refused before it read the clock would leave the others waiting for good.
  step_in = [&] {
    all_have_read.arrive_and_wait();
    return kNow;
  };
  std::vector<ventrel::Status> results(kMovers);
  {
    // The jthreads join at the end of this block, so every result is in place before it is read;
    // each mover writes only its own slot.
    std::vector<std::jthread> movers;
    for (std::ptrdiff_t i = 0; i < kMovers; ++i)
      movers.emplace_back([&, i] {
        results[i] = ventrel::answers::apply_transition(*state_, "/desk", review(),
                                                        clerk("clerk" + std::to_string(i)),
                                                        TransitionItem{"queue", id, "accepted"});
      });
  }
  std::vector<std::string> winners;
  for (std::ptrdiff_t i = 0; i < kMovers; ++i) {
    if (results[i]) {
      winners.push_back("clerk" + std::to_string(i));
    } else {
      EXPECT_EQ(results[i].error().message, kConflict);
    }
  }
  ASSERT_EQ(winners.size(), 1u);
  const auto answer = stored(governed_, id);
  EXPECT_EQ(answer.state, "accepted");
  // The record must name the clerk whose event won, not one of those refused.
  EXPECT_EQ(answer.decided_by, winners.front());
  EXPECT_EQ(answer.decided_ms, kNow);
  const auto events = ventrel::events::store::load_events(client(), governed_, id);
  ASSERT_TRUE(events);
  // These are opened and the one accepted: the five losers appended nothing.
  EXPECT_EQ(events->size(), 2u);
}

TEST_F(RacedMoves, ARecordWrittenMeanwhileGivesWayToTheEventStream) {
  const auto id = open_answer(governed_);
  // As a slow write of an earlier state would land: after this move read the answer.
  bool written = false;
  step_in = [&] {
    // Only the first reading writes; std::exchange gives false once and true from then on.
    if (std::exchange(written, true)) return kNow;
    // The copy is still open and differs from what the move read only in its decision. Writing it
    // changes the record but not the event stream, which decides here, so the move goes through
    // and its record replaces the slow one.
    Answer slow = stored(governed_, id);
    slow.decided_by = "slow";
    slow.decided_ms = 5;
    EXPECT_TRUE(put(governed_, slow));
    return kNow;
  };
  ASSERT_TRUE(ventrel::answers::apply_transition(*state_, "/desk", review(), clerk("sam"),
                                                 TransitionItem{"queue", id, "accepted"}));
  const auto answer = stored(governed_, id);
  EXPECT_EQ(answer.state, "accepted");
  EXPECT_EQ(answer.decided_by, "sam");
  EXPECT_EQ(answer.decided_ms, kNow);
}

TEST_F(RacedMoves, WithoutASchemaAMoveFromAReplacedStateIsRefused) {
  const auto id = open_answer(plain_);
  // The rival write reaches closed, the same state the move aims at. The move is refused all the
  // same, because the open it read is gone.
  Answer other = stored(plain_, id);
  other.state = "closed";
  other.decided_by = "kim";
  other.decided_ms = 7;
  bool written = false;
  step_in = [&] {
    if (std::exchange(written, true)) return kNow;
    EXPECT_TRUE(put(plain_, other));
    return kNow;
  };
  const auto moved = ventrel::answers::apply_transition(*state_, "/desk", review(), clerk("sam"),
                                                        TransitionItem{"plain", id, "closed"});
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().message, kConflict);
  EXPECT_EQ(ventrel::answers::encode(stored(plain_, id)), ventrel::answers::encode(other));

  // Unraced, the same move goes through.
  step_in = nullptr;
  // A new answer is needed, as the first one is closed by now and the only transition starts from
  // open.
  const auto again = open_answer(plain_);
  EXPECT_TRUE(ventrel::answers::apply_transition(*state_, "/desk", review(), clerk("sam"),
                                                 TransitionItem{"plain", again, "closed"}));
  EXPECT_EQ(stored(plain_, again).decided_by, "sam");
}

}  // namespace
