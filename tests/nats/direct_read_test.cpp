/*
 * Messages are read straight from a stream with read_after and read_ends, without a consumer, and
 * compared with what was published. Both calls answer in two layers: an error, or a success that
 * may be empty when the stream does not offer direct reads. The first tests use the shared EVENTS
 * stream, where direct reads must work. The last one builds a stream without them, checks that the
 * refusal can be told apart from an error, and lets ensure_stream turn them on.
 */
#include "ventrel/nats/direct_read.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/nats_reads.hpp"
#include "support/nats_server.hpp"
#include "ventrel/nats/native.hpp"
#include "ventrel/nats/publish.hpp"
#include "ventrel/nats/stream.hpp"
#include "ventrel/support/log.hpp"

namespace {

using ventrel::nats::read_after;
using ventrel::testing::NatsServer;
using ventrel::testing::unique_name;

const ventrel::nats::Client& client() { return NatsServer::shared().client(); }

std::uint64_t publish(const std::string& subject, const std::string& body) {
  const auto ack =
      ventrel::nats::publish_to_stream(client(), subject, body, unique_name("m"), std::nullopt);
  EXPECT_TRUE(ack) << ack.error().message;
  return ack ? ack->sequence : 0;
}

struct Read {
  std::vector<std::string> bodies;
  std::vector<std::uint64_t> sequences;
};

// Turns the messages into plain lists that are easy to compare. Only an error is recorded as a
// failure here; a stream without direct reads gives an empty Read, just like a subject with no
// messages, so callers needing the difference use read_after itself.
Read read(const std::string& stream, const std::string& subject, std::uint64_t after) {
  const auto messages = read_after(client(), stream, subject, after);
  EXPECT_TRUE(messages) << messages.error().message;
  Read result;
  if (!messages || !*messages) return result;
  for (const auto& message : **messages) {
    result.bodies.emplace_back(message.data());
    result.sequences.push_back(message.sequence());
  }
  return result;
}

TEST(DirectRead, ReadsTheSubjectsMessagesAfterASequenceInOrder) {
  const std::string subject = "events.direct." + unique_name("after");
  std::vector<std::uint64_t> sequences;
  for (int i = 0; i < 4; ++i) {
    sequences.push_back(publish(subject, std::to_string(i)));
    publish(subject + "x", "other");  // neighbours in the stream, not on the subject
    publish(subject + ".x", "other");
  }

  const auto all = read("EVENTS", subject, 0);
  EXPECT_EQ(all.bodies, (std::vector<std::string>{"0", "1", "2", "3"}));
  EXPECT_EQ(all.sequences, sequences);
  // The given sequence is excluded: after the second message, "1", come "2" and "3".
  const auto tail = read("EVENTS", subject, sequences[1]);
  EXPECT_EQ(tail.bodies, (std::vector<std::string>{"2", "3"}));
  // Between two of the subject's messages: the next one on.
  EXPECT_EQ(read("EVENTS", subject, sequences[2] - 1).bodies, (std::vector<std::string>{"2", "3"}));
  EXPECT_TRUE(read("EVENTS", subject, sequences[3]).bodies.empty());
  EXPECT_TRUE(read("EVENTS", "events.direct." + unique_name("none"), 0).bodies.empty());
}

// The first and the newest message of a subject in one go, whatever characters the
// subject's tokens carry.
TEST(DirectRead, ReadsTheEndsOfASubject) {
  // Reduces the nested result to a pair of optional sequences, first and last. A failed or refused
  // read is recorded and gives a pair with neither.
  const auto ends = [](const std::string& subject) {
    const auto read = ventrel::testing::read_ends(client(), "EVENTS", subject);
    EXPECT_TRUE(read && *read) << (read ? "no direct reads" : read.error().message);
    std::pair<std::optional<std::uint64_t>, std::optional<std::uint64_t>> sequences;
    if (!read || !*read) return sequences;
    if ((*read)->first) sequences.first = (*read)->first->sequence();
    if ((*read)->last) sequences.second = (*read)->last->sequence();
    return sequences;
  };
  // A quote and a backslash have to be escaped inside JSON text, so these names show whether the
  // subject survives being put into a request.
  for (const std::string name : {"plain", "quote\"d", "back\\slash"}) {
    const std::string subject = "events.ends." + unique_name(name);
    EXPECT_EQ(ends(subject),
              std::make_pair(std::optional<std::uint64_t>(), std::optional<std::uint64_t>()))
        << subject;
    const auto first = publish(subject, "first");
    publish(subject + "x", "other");
    // With a single message, both ends are that same message, although the neighbour was stored
    // later.
    EXPECT_EQ(ends(subject), std::make_pair(std::optional(first), std::optional(first))) << subject;
    publish(subject, "middle");
    const auto last = publish(subject, "last");
    publish(subject + ".x", "other");
    EXPECT_EQ(ends(subject), std::make_pair(std::optional(first), std::optional(last))) << subject;
    const auto read = ventrel::testing::read_ends(client(), "EVENTS", subject);
    const bool both = read && *read && (*read)->first && (*read)->last;
    EXPECT_TRUE(both) << subject;
    // The checks below dereference both ends, so a subject missing one of them is skipped after
    // the failure is noted.
    if (!both) continue;
    EXPECT_EQ((*read)->first->data(), "first");
    EXPECT_EQ((*read)->last->data(), "last");
  }
}

TEST(DirectRead, AStreamWithoutDirectReadsIsToldApartAndEnsuringItTurnsThemOn) {
  const auto name = unique_name("NODIRECT");
  const auto subjects = name + ".>";
  {
    // The stream is made through the C library directly because ensure_stream would turn direct
    // reads on. The config only points at the name and the subject list, so both must stay alive
    // until js_AddStream returns.
    const char* subject_list[] = {subjects.c_str()};
    jsStreamConfig config;
    jsStreamConfig_Init(&config);
    config.Name = name.c_str();
    config.Subjects = subject_list;
    config.SubjectsLen = 1;
    ASSERT_EQ(js_AddStream(nullptr, client().handles().jetstream.get(), &config, nullptr, nullptr),
              NATS_OK);
  }
  const auto first = publish(name + ".r", "0");
  publish(name + ".r", "1");

  const auto refused = read_after(client(), name, name + ".r", 0);
  ASSERT_TRUE(refused) << refused.error().message;
  // The refusal is a successful result holding nothing, so a caller can choose another way to read
  // without treating it as a failure.
  EXPECT_FALSE(*refused);
  const auto no_ends = ventrel::testing::read_ends(client(), name, name + ".r");
  ASSERT_TRUE(no_ends) << no_ends.error().message;
  EXPECT_FALSE(*no_ends);
  // A consumer reads what follows a sequence on any stream.
  auto consumer = ventrel::testing::create_consumer(client(), name, name + ".r", first);
  ASSERT_TRUE(consumer) << consumer.error().message;
  auto batch = ventrel::testing::fetch_batch(*consumer, 10);
  ASSERT_TRUE(batch && batch->size() == 1);
  EXPECT_EQ(batch->front().data(), "1");

  std::mutex mutex;
  std::vector<ventrel::log::Event> logged;
  // The sink captures the mutex and the vector by reference, and the lock covers log calls
  // arriving from other threads.
  ventrel::log::set_sink([&](const ventrel::log::Event& event) {
    const std::lock_guard lock(mutex);
    logged.push_back(event);
  });
  // The stream already exists, so the subject passed here must not replace its own; the subjects
  // checked below are still the original ones.
  const auto healed = ventrel::nats::ensure_stream(client(), name, "ignored.>");
  const auto again = ventrel::nats::ensure_stream(client(), name, "ignored.>");
  // The sink has to be removed before any ASSERT can leave the test, or later log events would
  // reach destroyed locals.
  ventrel::log::set_sink(nullptr);
  ASSERT_TRUE(healed) << healed.error().message;
  ASSERT_TRUE(again) << again.error().message;
  ASSERT_EQ(logged.size(), 1u);  // only the change is logged
  EXPECT_EQ(logged[0].level, ventrel::log::Level::Warn);
  EXPECT_EQ(logged[0].fields, (ventrel::log::Fields{{"stream", name}}));

  const auto info = ventrel::nats::lookup_stream(client(), name);
  ASSERT_TRUE(info && *info);
  EXPECT_TRUE((*info)->allow_direct);
  EXPECT_EQ((*info)->subjects, std::vector<std::string>{subjects});
  // Turning direct reads on must keep the stored messages, and the read below then succeeds on the
  // stream that refused it before.
  EXPECT_EQ((*info)->messages, 2u);
  EXPECT_EQ(read(name, name + ".r", first).bodies, std::vector<std::string>{"1"});
}

}  // namespace
