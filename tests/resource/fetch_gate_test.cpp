#include "ventrel/resource/fetch_gate.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>

namespace {

using ventrel::resource::FetchGate;
using ventrel::resource::kFetchesBusy;
using Clock = std::chrono::steady_clock;

// Two places and one seat in the queue: a third fetch waits for a place, a fourth is turned
// away at once, and one that waits past its deadline is turned away too.
TEST(FetchGate, RunsAtMostItsPlacesAndQueuesAtMostItsSeats) {
  FetchGate gate(2, 1);
  const auto later = Clock::now() + std::chrono::minutes(2);
  std::optional<FetchGate::Place> first(*gate.enter(later));
  auto second = gate.enter(later);
  ASSERT_TRUE(second);
  auto third = std::async(std::launch::async, [&] { return gate.enter(later).has_value(); });
  while (gate.waiting() == 0) std::this_thread::yield();
  const auto fourth = gate.enter(later);
  ASSERT_FALSE(fourth);
  EXPECT_EQ(fourth.error().message, kFetchesBusy);
  EXPECT_EQ(gate.running(), 2u);

  first.reset();
  EXPECT_TRUE(third.get());
  EXPECT_EQ(gate.waiting(), 0u);

  // Both places are taken again (the third fetch's place went when its task ended).
  std::optional<FetchGate::Place> again(*gate.enter(later));
  const auto past = gate.enter(Clock::now());
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error().message, kFetchesBusy);
}

}  // namespace
