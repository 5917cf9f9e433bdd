// Different moves of one order raced against each other: a clerk's confirm against the
// customer's own cancel, and two desk moves from the same state to different targets. Whatever
// state each move checked its preconditions against must be the state its event is appended
// from, so of two moves started from one state exactly one wins.

#include <gtest/gtest.h>

#include <array>
#include <barrier>
#include <thread>
#include <utility>

#include "support/nats_server.hpp"
#include "ventrel/answers/answer.hpp"
#include "ventrel/answers/transition.hpp"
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
constexpr auto kEmail = "ann@example.org";

class OrderMoves : public ::testing::Test {
 protected:
  void SetUp() override {
    bucket_ = unique_name("orders_race");
    auto created = ventrel::nats::create_bucket(client(), bucket_);
    ASSERT_TRUE(created) << created.error().message;
    auto second = ventrel::nats::connect(NatsServer::shared().url());
    ASSERT_TRUE(second) << second.error().message;
    auto catalogue = ventrel::content::build_questions({{"order.yaml", R"(name: Order
alternatives:
  - name: Place
    record_as: )" + bucket_ + R"(
    self_transition: {bucket: )" + bucket_ + R"(, to: cancelled, label: Cancel my order}
)"},
                                                        {"desk.yaml", R"(name: Desk
alternatives:
  - name: Orders
    features:
      - name: queue
        resource:
          source: {kind: kv, bucket: )" + bucket_ + R"(}
          requires_group: staff
          transitions:
            - {from: open, to: confirmed, label: Confirm}
            - {from: confirmed, to: shipped, label: Mark shipped}
            - {to: cancelled, label: Cancel}
)"}});
    ASSERT_TRUE(catalogue) << catalogue.error().message;
    auto schemas = ventrel::aggregates::parse_aggregates_yaml(
        "aggregates:\n  - bucket: " + bucket_ +
        "\n    initial: open\n    states:\n      open: {event: placed}\n"
        "      confirmed: {event: confirmed}\n      shipped: {event: shipped}\n"
        "      cancelled: {event: cancelled}\n    transitions:\n"
        "      open: [confirmed, cancelled]\n      confirmed: [shipped, cancelled]\n");
    ASSERT_TRUE(schemas) << schemas.error().message;
    const auto shared_catalogue =
        std::make_shared<server::Replaceable<ventrel::content::Catalogue>>(
            std::make_shared<const ventrel::content::Catalogue>(std::move(*catalogue)));
    const auto shared_schemas =
        std::make_shared<server::Replaceable<ventrel::aggregates::AggregateSchemas>>(
            std::make_shared<const ventrel::aggregates::AggregateSchemas>(std::move(*schemas)));
    // Two hosts: each its own connection and its own record cache.
    const std::array<const ventrel::nats::Client*, 2> connections{&client(), &*second};
    for (const auto* nats : connections) {
      hosts_.emplace_back(*nats, shared_catalogue, shared_schemas, nullptr, "", "", "");
      hosts_.back().clock = [this] { return step_in ? step_in() : ventrel::time::now_ms(); };
    }
  }

  static const ventrel::nats::Client& client() { return NatsServer::shared().client(); }

  // A placed order, stored and seeded as a submission leaves it.
  std::string place() {
    const auto id = unique_name("order");
    const auto schemas = hosts_.front().schemas->load();
    EXPECT_TRUE(ventrel::answers::store_answer(client(), *schemas, bucket_, id, "/order", "Place",
                                               ventrel::json::Value{{"email", kEmail}}, 1));
    return id;
  }

  Answer stored(const std::string& id) const {
    const auto opened = ventrel::nats::open_bucket(client(), bucket_);
    const auto value = opened ? ventrel::nats::get_value(*opened, id) : std::nullopt;
    EXPECT_TRUE(value && *value) << id;
    return ventrel::answers::decode_answer(value && *value ? **value : "").value_or(Answer{});
  }

  std::size_t events_of(const std::string& id) const {
    const auto events = ventrel::events::store::load_events(client(), bucket_, id);
    EXPECT_TRUE(events);
    return events ? events->size() : 0;
  }

  const ventrel::content::Alternative& orders(const server::AppState& host) const {
    return host.catalogue->load()->find("/desk")->alternatives.front();
  }

  ventrel::Status desk(std::size_t host, const std::string& clerk, const std::string& id,
                       const std::string& to) const {
    const ventrel::auth::User user{"s", clerk, "C", {"staff"}};
    return ventrel::answers::apply_transition(hosts_[host], "/desk", orders(hosts_[host]), user,
                                              TransitionItem{"queue", id, to});
  }

  ventrel::Status self_cancel(std::size_t host, const std::string& id) const {
    return ventrel::answers::self_transition_answer(hosts_[host], "/order", "Place", id, kEmail);
  }

  std::string bucket_;
  std::vector<server::AppState> hosts_;
  // Runs where a move reads the clock: after its checks, before anything is written.
  std::function<std::int64_t()> step_in;
};

// Each case: a move that has checked the open order, and another move made to completion at
// that moment; the first must be refused, and the record must hold the second's state.
TEST_F(OrderMoves, AMoveCheckedAgainstAStateThatWasLeftMeanwhileIsRefused) {
  struct Case {
    std::string name;
    std::function<ventrel::Status(const std::string&)> late;   // checks, then waits
    std::function<ventrel::Status(const std::string&)> first;  // lands in between
    std::string winner_state;
    std::string winner;
  };
  const std::vector<Case> cases{
      {"self cancel overtaken by a confirm", [&](const auto& id) { return self_cancel(0, id); },
       [&](const auto& id) { return desk(1, "kim", id, "confirmed"); }, "confirmed", "kim"},
      {"confirm overtaken by a self cancel",
       [&](const auto& id) { return desk(0, "kim", id, "confirmed"); },
       [&](const auto& id) { return self_cancel(1, id); }, "cancelled", kEmail},
      {"desk cancel overtaken by a confirm",
       [&](const auto& id) { return desk(0, "lee", id, "cancelled"); },
       [&](const auto& id) { return desk(1, "kim", id, "confirmed"); }, "confirmed", "kim"},
  };
  for (const auto& c : cases) {
    const auto id = place();
    bool stepped = false;
    ventrel::Status first;
    step_in = [&] {
      if (!std::exchange(stepped, true)) first = c.first(id);
      return ventrel::time::now_ms();
    };
    const auto late = c.late(id);
    step_in = nullptr;
    EXPECT_TRUE(first) << c.name << ": " << first.error().message;
    EXPECT_FALSE(late) << c.name;
    if (late) continue;
    EXPECT_EQ(late.error().message, kConflict) << c.name;
    const auto answer = stored(id);
    EXPECT_EQ(answer.state, c.winner_state) << c.name;
    EXPECT_EQ(answer.decided_by, c.winner) << c.name;
    EXPECT_EQ(events_of(id), 2u) << c.name;
  }
}

// Many rounds of two different moves started at one moment through two hosts: exactly one
// wins each round, and the stored record ends in the winner's state.
TEST_F(OrderMoves, OfTwoDifferentMovesRacedThroughTwoHostsExactlyOneWins) {
  constexpr int kRounds = 1000;
  struct Race {
    std::string name;
    std::function<ventrel::Status(const std::string&)> a;
    std::string a_state;
    std::function<ventrel::Status(const std::string&)> b;
    std::string b_state;
  };
  const std::vector<Race> races{
      {"confirm against self cancel",
       [&](const auto& id) { return desk(0, "kim", id, "confirmed"); }, "confirmed",
       [&](const auto& id) { return self_cancel(1, id); }, "cancelled"},
      {"confirm against desk cancel",
       [&](const auto& id) { return desk(0, "kim", id, "confirmed"); }, "confirmed",
       [&](const auto& id) { return desk(1, "lee", id, "cancelled"); }, "cancelled"},
  };
  for (const auto& race : races) {
    int doubled = 0;
    int none = 0;
    int wrong_record = 0;
    for (int round = 0; round < kRounds; ++round) {
      const auto id = place();
      std::barrier start(2);
      ventrel::Status a;
      ventrel::Status b;
      {
        std::jthread first([&] {
          start.arrive_and_wait();
          a = race.a(id);
        });
        start.arrive_and_wait();
        b = race.b(id);
      }
      if (a && b) ++doubled;
      if (!a && !b) ++none;
      if (static_cast<bool>(a) != static_cast<bool>(b)) {
        const auto& state = a ? race.a_state : race.b_state;
        if (stored(id).state != state || events_of(id) != 2u) ++wrong_record;
      }
    }
    EXPECT_EQ(doubled, 0) << race.name;
    EXPECT_EQ(none, 0) << race.name;
    EXPECT_EQ(wrong_record, 0) << race.name;
  }
}

}  // namespace
