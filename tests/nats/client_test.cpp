/*
 * Checks connecting to NATS: splitting the address list, the errors when no address is given or
 * nothing listens, and sharing one client between threads. The threaded tests use a running
 * server, count failures in one slot per thread, and examine the counts only after joining, so no
 * lock is needed. The pool test also compares the addresses of the handles to see which connection
 * a thread or bucket used.
 */
#include "ventrel/nats/client.hpp"

#include <gtest/gtest.h>
#include <nats/nats.h>

#include <set>
#include <thread>
#include <vector>

#include "support/nats_server.hpp"
#include "ventrel/nats/key_value.hpp"
#include "ventrel/nats/publish.hpp"

namespace {

// Blanks around an address are trimmed and empty entries dropped, so " , " yields no address at
// all and connect refuses it with its own message.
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
  const auto none = ventrel::nats::connect(" , ");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "no NATS server address given");
}

TEST(Connect, FailsWithTheClientsTextWhenNothingListens) {
  const auto client = ventrel::nats::connect("nats://127.0.0.1:1");
  ASSERT_FALSE(client);
  // Searches for the client library's text instead of comparing the whole message, which leaves
  // room for other words around it.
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
  std::vector<int> failures(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // Thread and round make each id distinct, ending in "-3-17" for thread 3 in round 17, so
        // none of the 400 messages repeats another's id.
        const auto id = subject + "-" + std::to_string(t) + "-" + std::to_string(i);
        if (!ventrel::nats::publish_to_stream(*client, subject, "x", id, std::nullopt))
          ++failures[t];
      }
      // The NATS C library keeps memory for each thread that calls it; a thread the library did
      // not start has to release it before it ends.
      nats_ReleaseThreadMemory();
    });
  }
  for (auto& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], 0) << "thread " << t;
}

// A pool spreads threads over its connections; what was opened on one connection (a bucket)
// keeps to it whichever thread uses it.
TEST(Connect, APoolSpreadsThreadsAndKeepsOpenedBucketsOnTheirConnection) {
  const auto& server = ventrel::testing::NatsServer::shared();
  ventrel::nats::ConnectOptions options;
  options.connections = 3;
  const auto client = ventrel::nats::connect(server.url(), options);
  ASSERT_TRUE(client) << client.error().message;
  ASSERT_EQ(client->all().size(), 3u);
  const auto bucket =
      ventrel::nats::create_bucket(*client, ventrel::testing::unique_name("pool_bucket"));
  ASSERT_TRUE(bucket) << bucket.error().message;
  // Remembered as an address, because identity is what counts: the same handles mean the same
  // connection.
  const auto* opened_on = &bucket->client().handles();

  constexpr int kThreads = 6;
  std::vector<const ventrel::nats::Client::Handles*> used(kThreads);
  std::vector<const ventrel::nats::Client::Handles*> bucket_used(kThreads);
  std::vector<int> failures(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      // Each thread asks the client and the bucket separately. The client may answer with a
      // different connection per thread, while the bucket has to answer with the one it was opened
      // on.
      used[t] = &client->handles();
      bucket_used[t] = &bucket->client().handles();
      const auto key = "k" + std::to_string(t);
      if (!ventrel::nats::put_value(*bucket, key, "v")) ++failures[t];
      // A failed read is turned into an empty optional, so an error, a missing key and a wrong
      // value all count as a failure. Each thread has its own key and cannot see another's value.
      if (ventrel::nats::get_value(*bucket, key).value_or(std::nullopt) != "v") ++failures[t];
      nats_ReleaseThreadMemory();
    });
  for (auto& thread : threads) thread.join();
  std::set<const ventrel::nats::Client::Handles*> distinct(used.begin(), used.end());
  EXPECT_GE(distinct.size(), 2u);  // six threads taking connections in turn use several
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(failures[t], 0) << "thread " << t;
    EXPECT_EQ(bucket_used[t], opened_on) << "thread " << t;
  }
}

}  // namespace
