#include "ventrel/nats/consumer.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/nats_server.hpp"
#include "ventrel/nats/publish.hpp"
#include "ventrel/nats/stream.hpp"

namespace {

using ventrel::nats::create_consumer;
using ventrel::nats::fetch_batch;
using ventrel::testing::NatsServer;
using ventrel::testing::unique_name;

std::vector<std::uint64_t> publish_numbered(const std::string& subject, int count) {
  std::vector<std::uint64_t> sequences;
  for (int i = 0; i < count; ++i) {
    const auto ack =
        ventrel::nats::publish_to_stream(NatsServer::shared().client(), subject, std::to_string(i),
                                         subject + "-" + std::to_string(i), std::nullopt);
    EXPECT_TRUE(ack) << ack.error().message;
    sequences.push_back(ack ? ack->sequence : 0);
  }
  return sequences;
}

std::uint64_t consumer_count() {
  const auto info = ventrel::nats::lookup_stream(NatsServer::shared().client(), "EVENTS");
  EXPECT_TRUE(info && *info);
  return info && *info ? (*info)->consumers : 0;
}

TEST(Consumer, DeliversTheSubjectsStoredMessagesInOrderInBatchesAndNothingNewer) {
  const auto& client = NatsServer::shared().client();
  const std::string subject = "events.consumer." + unique_name("batches");
  const auto sequences = publish_numbered(subject, 5);
  publish_numbered(subject + "x", 2);
  publish_numbered(subject + ".x", 2);

  auto consumer = create_consumer(client, "EVENTS", subject);
  ASSERT_TRUE(consumer) << consumer.error().message;
  EXPECT_EQ(consumer->remaining(), 5u);
  publish_numbered(subject, 1);  // stored after the consumer was created

  std::vector<std::string> bodies;
  std::vector<std::uint64_t> read;
  for (std::size_t expected : {2u, 2u, 1u, 0u}) {
    auto batch = fetch_batch(*consumer, 2);
    ASSERT_TRUE(batch) << batch.error().message;
    ASSERT_EQ(batch->size(), expected);
    for (const auto& message : *batch) {
      bodies.emplace_back(message.data());
      const auto sequence = message.stream_sequence();
      ASSERT_TRUE(sequence) << sequence.error().message;
      read.push_back(*sequence);
    }
  }
  EXPECT_EQ(bodies, (std::vector<std::string>{"0", "1", "2", "3", "4"}));
  EXPECT_EQ(read, sequences);
}

TEST(Consumer, AnEmptySubjectEndsAtOnce) {
  auto consumer = create_consumer(NatsServer::shared().client(), "EVENTS",
                                  "events.consumer." + unique_name("none"));
  ASSERT_TRUE(consumer) << consumer.error().message;
  EXPECT_EQ(consumer->remaining(), 0u);
  const auto batch = fetch_batch(*consumer, 10000);
  ASSERT_TRUE(batch);
  EXPECT_TRUE(batch->empty());
}

TEST(Consumer, AHistoryAboveOneRequestsByteLimitArrivesOverSeveralBatches) {
  const std::string subject = "events.consumer." + unique_name("large");
  const std::string body(128 * 1024, 'z');
  constexpr std::size_t kCount = 100;  // 12.5 MiB, above the 8 MiB one request may bring
  ventrel::testing::publish_all(NatsServer::shared().url(), subject,
                                std::vector<std::string>(kCount, body));

  auto consumer = create_consumer(NatsServer::shared().client(), "EVENTS", subject);
  ASSERT_TRUE(consumer) << consumer.error().message;
  std::vector<std::size_t> sizes;
  std::uint64_t previous = 0;
  for (;;) {
    const auto batch = fetch_batch(*consumer, 10000);
    ASSERT_TRUE(batch) << batch.error().message;
    if (batch->empty()) break;
    sizes.push_back(batch->size());
    for (const auto& message : *batch) {
      EXPECT_EQ(message.data().size(), body.size());
      const auto sequence = message.stream_sequence();
      ASSERT_TRUE(sequence);
      EXPECT_GT(*sequence, previous);
      previous = *sequence;
    }
  }
  EXPECT_GT(sizes.size(), 1u);
  std::size_t total = 0;
  for (const auto size : sizes) total += size;
  EXPECT_EQ(total, kCount);
}

TEST(Consumer, IsDeletedOnTheServerWhenDropped) {
  const auto before = consumer_count();
  {
    auto consumer =
        create_consumer(NatsServer::shared().client(), "EVENTS", "events.consumer.gone");
    ASSERT_TRUE(consumer);
    EXPECT_EQ(consumer_count(), before + 1);
  }
  // The deletion is sent without waiting for its answer: look until the server has done it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (consumer_count() != before && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(consumer_count(), before);
}

TEST(Consumer, CreationFailsWithTheClientsText) {
  const auto& client = NatsServer::shared().client();
  const auto no_stream = create_consumer(client, "NO_SUCH_STREAM", "events.x");
  ASSERT_FALSE(no_stream);
  EXPECT_NE(no_stream.error().message.find("stream not found"), std::string::npos)
      << no_stream.error().message;
  const auto outside = create_consumer(client, "EVENTS", "elsewhere.x");
  ASSERT_FALSE(outside);
  EXPECT_FALSE(outside.error().message.empty());
}

}  // namespace
