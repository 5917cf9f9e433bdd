/*
 * Messages are published to the EVENTS stream of one shared server and read back in two ways:
 * through a consumer fetched batch by batch, and through a single read_subject call. What arrives
 * is checked against the stream sequences the publishes returned, so a lost, repeated or foreign
 * message shows up. The stream is shared, so tests that compare exact contents publish to subjects
 * of their own made with unique_name. Two tests also compare the stream's consumer count before
 * and after, which holds only while nothing else adds consumers to EVENTS.
 */
#include "ventrel/nats/consumer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/nats_reads.hpp"
#include "support/nats_server.hpp"
#include "ventrel/nats/publish.hpp"
#include "ventrel/nats/stream.hpp"

namespace {

using ventrel::nats::read_subject;
using ventrel::testing::create_consumer;
using ventrel::testing::fetch_batch;
using ventrel::testing::NatsServer;
using ventrel::testing::unique_name;

// Publishes the bodies "0" up to count - 1 and returns their stream sequences in publishing order.
// A failed publish is recorded as a test failure and still adds a 0, so index i keeps belonging to
// message i. EXPECT is used because googletest's ASSERT macros need a function returning void.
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

// The lookup has two layers: the outer one is an error, the inner one a stream that does not
// exist. Either gives a count of 0 along with a recorded failure.
std::uint64_t consumer_count() {
  const auto info = ventrel::nats::lookup_stream(NatsServer::shared().client(), "EVENTS");
  EXPECT_TRUE(info && *info);
  return info && *info ? (*info)->consumers : 0;
}

TEST(Consumer, DeliversTheSubjectsStoredMessagesInOrderInBatchesAndNothingNewer) {
  const auto& client = NatsServer::shared().client();
  const std::string subject = "events.consumer." + unique_name("batches");
  const auto sequences = publish_numbered(subject, 5);
  // One neighbour's last token merely begins with the subject's, the other lies one token deeper.
  // Neither may count towards remaining() or turn up in a batch.
  publish_numbered(subject + "x", 2);
  publish_numbered(subject + ".x", 2);

  auto consumer = create_consumer(client, "EVENTS", subject);
  ASSERT_TRUE(consumer) << consumer.error().message;
  EXPECT_EQ(consumer->remaining(), 5u);
  publish_numbered(subject, 1);  // stored after the consumer was created

  std::vector<std::string> bodies;
  std::vector<std::uint64_t> read;
  // Five messages in batches of at most two come as 2, 2 and 1. The fourth fetch must be empty,
  // which shows that the sixth message, already in the stream by now, is not delivered.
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
  // Equal bodies alone could come from other messages; equal sequences show these are the very
  // ones published.
  EXPECT_EQ(read, sequences);
}

TEST(Consumer, AnEmptySubjectEndsAtOnce) {
  auto consumer = create_consumer(NatsServer::shared().client(), "EVENTS",
                                  "events.consumer." + unique_name("none"));
  ASSERT_TRUE(consumer) << consumer.error().message;
  EXPECT_EQ(consumer->remaining(), 0u);
  // Asking for far more than there is gives an empty batch, not an error. Callers can therefore
  // take an empty batch as the end.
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
  // The first empty batch ends the loop, and a failed fetch leaves the test at once.
  for (;;) {
    const auto batch = fetch_batch(*consumer, 10000);
    ASSERT_TRUE(batch) << batch.error().message;
    if (batch->empty()) break;
    sizes.push_back(batch->size());
    for (const auto& message : *batch) {
      EXPECT_EQ(message.data().size(), body.size());
      const auto sequence = message.stream_sequence();
      ASSERT_TRUE(sequence);
      // previous lives outside the loop over batches, so the strict increase also rules out
      // repeats and reordering from one batch to the next.
      EXPECT_GT(*sequence, previous);
      previous = *sequence;
    }
  }
  // Only the need for a second batch is fixed; how the messages are split is left open. The total
  // of 100 together with the strictly rising sequences shows that each message came exactly once.
  EXPECT_GT(sizes.size(), 1u);
  std::size_t total = 0;
  for (const auto size : sizes) total += size;
  EXPECT_EQ(total, kCount);
}

TEST(Consumer, IsDeletedOnTheServerWhenDropped) {
  const auto before = consumer_count();
  {
    // The consumer lives only in this inner block, so leaving the block destroys it and triggers
    // the deletion being tested.
    auto consumer =
        create_consumer(NatsServer::shared().client(), "EVENTS", "events.consumer.gone");
    ASSERT_TRUE(consumer);
    EXPECT_EQ(consumer_count(), before + 1);
  }
  // The deletion is sent without waiting for its answer: look until the server has done it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The deadline only stops the polling. The check after the loop decides, so a consumer that is
  // never deleted gives a failure and not a hang.
  while (consumer_count() != before && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(consumer_count(), before);
}

// A missing stream must be reported with the known server text. For a subject the stream does not
// carry, only some message is required, not its wording.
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

std::vector<std::uint64_t> sequences_of(const std::vector<ventrel::nats::StoredMessage>& messages) {
  std::vector<std::uint64_t> read;
  for (const auto& message : messages) read.push_back(message.sequence());
  return read;
}

TEST(ReadSubject, ReadsTheSubjectsMessagesAfterASequenceAndOnlyThem) {
  const auto& client = NatsServer::shared().client();
  const std::string subject = "events.consumer." + unique_name("pushed");
  const auto sequences = publish_numbered(subject, 12);
  // Neighbours a filter could mistake for the subject.
  publish_numbered(subject + "x", 2);
  publish_numbered(subject + ".x", 2);
  const std::string empty = "events.consumer." + unique_name("empty");
  const std::string single = "events.consumer." + unique_name("single");
  const auto single_sequence = publish_numbered(single, 1);

  struct Case {
    const char* name;
    std::string subject;
    std::uint64_t after;
    std::vector<std::uint64_t> expected;
  };
  // The starting sequence is exclusive. Of twelve messages, sequences[10] is the eleventh, so
  // reading after it leaves just the twelfth; reading after sequences.back() leaves none, and that
  // is a success with no messages.
  const std::vector<Case> cases = {
      {"no message", empty, 0, {}},
      {"one message", single, 0, single_sequence},
      {"one message, after it", single, single_sequence[0], {}},
      {"the whole subject", subject, 0, sequences},
      {"after the first", subject, sequences[0], {sequences.begin() + 1, sequences.end()}},
      {"after all but one", subject, sequences[10], {sequences.back()}},
      {"after the newest", subject, sequences.back(), {}},
  };
  for (const auto& c : cases) {
    const auto messages = read_subject(client, "EVENTS", c.subject, c.after, 100);
    // A failing case is noted and skipped so that the remaining ones still run. The streamed text
    // is evaluated only when the check fails, so error() is not called on a successful result.
    EXPECT_TRUE(messages) << c.name << ": " << messages.error().message;
    if (!messages) continue;
    EXPECT_EQ(sequences_of(*messages), c.expected) << c.name;
  }
  const auto all = read_subject(client, "EVENTS", subject, 0, 100);
  ASSERT_TRUE(all);
  for (std::size_t i = 0; i < all->size(); ++i) EXPECT_EQ((*all)[i].data(), std::to_string(i));
}

TEST(ReadSubject, ASubjectOverTheBoundOrOutsideAnyStreamFails) {
  const auto& client = NatsServer::shared().client();
  const std::string subject = "events.consumer." + unique_name("bounded");
  publish_numbered(subject, 4);
  // The bound is inclusive: four messages fit a bound of 4. With a bound of 3 the whole read fails
  // instead of returning the first three.
  const auto within = read_subject(client, "EVENTS", subject, 0, 4);
  ASSERT_TRUE(within) << within.error().message;
  EXPECT_EQ(within->size(), 4u);
  const auto over = read_subject(client, "EVENTS", subject, 0, 3);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message, "fetching messages: the subject holds more than 3 messages");

  const auto no_stream = read_subject(client, "NO_SUCH_STREAM", "events.x", 0, 10);
  ASSERT_FALSE(no_stream);
  EXPECT_NE(no_stream.error().message.find("stream not found"), std::string::npos)
      << no_stream.error().message;
  // From a sequence on, the subject is read through a consumer, which the stream refuses.
  const auto outside = read_subject(client, "EVENTS", "elsewhere.x", 1, 10);
  ASSERT_FALSE(outside);
  EXPECT_FALSE(outside.error().message.empty());
}

TEST(ReadSubject, AHistoryAboveTheFlowControlWindowArrivesWhole) {
  const std::string subject = "events.consumer." + unique_name("pushed_large");
  const std::string body(128 * 1024, 'z');
  constexpr std::size_t kCount = 100;  // 12.5 MiB
  ventrel::testing::publish_all(NatsServer::shared().url(), subject,
                                std::vector<std::string>(kCount, body));
  // The bound equals the number of messages, so this read is also the largest one allowed for the
  // subject.
  const auto messages = read_subject(NatsServer::shared().client(), "EVENTS", subject, 0, kCount);
  ASSERT_TRUE(messages) << messages.error().message;
  ASSERT_EQ(messages->size(), kCount);
  for (const auto& message : *messages) EXPECT_EQ(message.data().size(), body.size());
}

// A writer thread keeps appending while the main thread reads the subject 30 times. Each read must
// equal the beginning of the final history, however far the writer had got.
TEST(ReadSubject, AHistoryGrowingWhileReadComesBackAsAWholePrefix) {
  const auto& client = NatsServer::shared().client();
  const std::string subject = "events.consumer." + unique_name("growing");
  auto stored = publish_numbered(subject, 50);
  std::atomic<bool> stop = false;
  std::vector<std::uint64_t> appended;
  std::thread writer([&] {
    // The cap keeps the subject at no more than 50 + 5000 messages, well below the bound of 100000
    // given to the reads, so growth alone cannot make a read fail.
    for (int i = 0; !stop && i < 5000; ++i) {
      const auto ack = ventrel::nats::publish_to_stream(
          client, subject, "more", subject + "-more-" + std::to_string(i), std::nullopt);
      // Only the writer touches appended while it runs; the main thread reads it after join(), so
      // it needs no lock.
      if (ack) appended.push_back(ack->sequence);
    }
  });
  const auto before = consumer_count();
  std::vector<std::vector<std::uint64_t>> reads;
  for (int round = 0; round < 30; ++round) {
    const auto messages = read_subject(client, "EVENTS", subject, 0, 100000);
    ASSERT_TRUE(messages) << messages.error().message;
    reads.push_back(sequences_of(*messages));
  }
  stop = true;
  writer.join();
  // The first 50 sequences followed by the appended ones, in publishing order, form the full
  // history that the reads are compared with.
  stored.insert(stored.end(), appended.begin(), appended.end());
  const auto all = read_subject(client, "EVENTS", subject, 0, 100000);
  ASSERT_TRUE(all) << all.error().message;
  EXPECT_EQ(sequences_of(*all), stored);
  // Each read is the history as it stood at some moment: at least what was stored before
  // the reads began, with nothing left out in between.
  for (const auto& read : reads) {
    ASSERT_GE(read.size(), 50u);
    // This has to come before std::equal: the form used there takes no end for the second range
    // and would run past stored if the read were longer.
    ASSERT_LE(read.size(), stored.size());
    EXPECT_TRUE(std::equal(read.begin(), read.end(), stored.begin()));
  }
  // Each read deletes its consumer; the server does it without being waited for.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Unlike the earlier deletion test, a count below the starting one is accepted too, since a
  // consumer left from before may disappear in the meantime.
  while (consumer_count() > before && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_LE(consumer_count(), before);
}

}  // namespace
