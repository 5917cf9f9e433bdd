/*
 * Checks connecting to NATS: splitting the address list, the errors when no address is given or
 * nothing listens, and one connection shared by several publishing threads. Only the last of these
 * uses the shared test server.
 */
#include "ventrel/nats/client.hpp"

#include <gtest/gtest.h>
#include <nats/nats.h>

#include <thread>
#include <vector>

#include "support/nats_server.hpp"
#include "ventrel/nats/publish.hpp"

namespace {

TEST(Connect, SeveralServersAreSeparatedByCommas) {
  using List = std::vector<std::string>;
  const std::pair<std::string_view, List> cases[] = {
      {"nats://a:4222", {"nats://a:4222"}},
      {"nats://a:1,nats://b:2,nats://c:3", {"nats://a:1", "nats://b:2", "nats://c:3"}},
      {" nats://a:1 , nats://b:2\t", {"nats://a:1", "nats://b:2"}},
      {"nats://a:1,,nats://b:2,", {"nats://a:1", "nats://b:2"}},
      {"", {}},
      {" , ", {}},
  };
  for (const auto& [text, expected] : cases)
    EXPECT_EQ(ventrel::nats::split_urls(text), expected) << text;
  // A list of blanks and commas splits to nothing, so connect has no address to try and says so.
  const auto none = ventrel::nats::connect(" , ");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "no NATS server address given");
}

TEST(Connect, FailsWithTheClientsTextWhenNothingListens) {
  const auto client = ventrel::nats::connect("nats://127.0.0.1:1");
  ASSERT_FALSE(client);
  EXPECT_NE(client.error().message.find(natsStatus_GetText(NATS_NO_SERVER)), std::string::npos)
      << client.error().message;
}

TEST(Connect, OneConnectionServesManyThreadsAtOnce) {
  const auto& server = ventrel::testing::NatsServer::shared();
  const auto client = ventrel::nats::connect(server.url());
  ASSERT_TRUE(client) << client.error().message;
  const auto subject = "events.client." + ventrel::testing::unique_name("threads");
  constexpr int kThreads = 8;
  constexpr int kEach = 50;
  // One slot per thread lets the threads count without a lock; the slots are read only after the
  // joins.
  std::vector<int> failures(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop goes on changing it while the thread runs.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // Thread and round together make the id different for each of the 8 * 50 = 400 messages.
        const auto id = subject + "-" + std::to_string(t) + "-" + std::to_string(i);
        if (!ventrel::nats::publish_to_stream(*client, subject, "x", id, std::nullopt))
          ++failures[t];
      }
      // The NATS C client keeps memory per thread, which a thread the library did not start has to
      // release before it ends.
      nats_ReleaseThreadMemory();
    });
  }
  for (auto& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], 0) << "thread " << t;
}

}  // namespace
