/*
 * Checks stream lookup and creation against the shared NATS server, which must already hold
 * EVENTS. Lookup answers in two layers: the outer result tells whether the query worked, the inner
 * optional whether the stream exists, hence the double dereference.
 */
#include "ventrel/nats/stream.hpp"

#include <gtest/gtest.h>

#include "support/nats_server.hpp"
#include "ventrel/nats/publish.hpp"

namespace {

using ventrel::nats::ensure_stream;
using ventrel::nats::lookup_stream;
using ventrel::testing::NatsServer;

TEST(Stream, LookUpReportsTheStreamOrNothing) {
  const auto& client = NatsServer::shared().client();
  const auto events = lookup_stream(client, "EVENTS");
  ASSERT_TRUE(events) << events.error().message;
  ASSERT_TRUE(*events);
  EXPECT_EQ((*events)->name, "EVENTS");
  EXPECT_EQ((*events)->subjects, std::vector<std::string>{"events.>"});

  // Absence is a successful answer with an empty optional, not an error.
  const auto missing = lookup_stream(client, "NO_SUCH_STREAM");
  ASSERT_TRUE(missing) << missing.error().message;
  EXPECT_FALSE(*missing);
}

TEST(Stream, EnsureCreatesAMissingStreamAndNeverAltersAnExistingOne) {
  const auto& client = NatsServer::shared().client();
  const auto name = ventrel::testing::unique_name("ENSURED");
  // Deriving the subject from the unique name keeps it from overlapping other streams' subjects,
  // which JetStream would refuse.
  const auto subjects = name + ".>";
  ASSERT_TRUE(ensure_stream(client, name, subjects));
  const auto created = lookup_stream(client, name);
  ASSERT_TRUE(created && *created);
  EXPECT_EQ((*created)->subjects, std::vector<std::string>{subjects});
  EXPECT_TRUE((*created)->allow_direct);
  // One stored message makes a silent delete and recreate visible: the count below would be 0
  // instead of 1.
  ASSERT_TRUE(
      ventrel::nats::publish_to_stream(client, name + ".x", "1", name + "-1", std::nullopt));

  // Asked again with other subjects: the stream, its subjects and its messages stay.
  ASSERT_TRUE(ensure_stream(client, name, "other.>"));
  const auto again = lookup_stream(client, name);
  ASSERT_TRUE(again && *again);
  EXPECT_EQ((*again)->subjects, std::vector<std::string>{subjects});
  EXPECT_EQ((*again)->messages, 1u);
}

}  // namespace
