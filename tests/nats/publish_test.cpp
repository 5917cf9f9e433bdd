/*
 * Publishes to one shared NATS server and checks what comes back: an acknowledgement or typed
 * error from a stream publish, plain success or failure otherwise. The tests that store messages
 * each take a fresh subject under "events.pub." and derive message ids from it, so duplicate and
 * last-sequence checks see only their own messages.
 */
#include "ventrel/nats/publish.hpp"

#include <gtest/gtest.h>
#include <nats/nats.h>

#include "support/nats_server.hpp"

namespace {

using ventrel::nats::publish_to_stream;
using ventrel::nats::PublishError;
using ventrel::testing::NatsServer;
using ventrel::testing::unique_name;

TEST(PublishToStream, AcknowledgesWithTheStreamSequence) {
  const auto& client = NatsServer::shared().client();
  const std::string subject = "events.pub." + unique_name("ack");
  const auto first = publish_to_stream(client, subject, "a", subject + "-1", std::nullopt);
  ASSERT_TRUE(first) << first.error().message;
  const auto second = publish_to_stream(client, subject, "b", subject + "-2", std::nullopt);
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_EQ(first->stream, "EVENTS");
  // Sequences count messages across the whole stream, not per subject, so another publisher may
  // take a number in between; the test asks for greater, not for first + 1.
  EXPECT_GT(second->sequence, first->sequence);
  EXPECT_FALSE(second->duplicate);
}

TEST(PublishToStream, ARepeatedMessageIdIsStoredOnce) {
  const auto& client = NatsServer::shared().client();
  const std::string subject = "events.pub." + unique_name("dup");
  // Both calls pass the subject itself as message id. JetStream recognises duplicates by id, not
  // by body, so the repeat is acknowledged with the sequence of the message already stored.
  const auto first = publish_to_stream(client, subject, "a", subject, std::nullopt);
  const auto repeat = publish_to_stream(client, subject, "a", subject, std::nullopt);
  ASSERT_TRUE(first && repeat);
  EXPECT_TRUE(repeat->duplicate);
  EXPECT_EQ(repeat->sequence, first->sequence);
}

TEST(PublishToStream, ExpectedLastSubjectSequenceIsEnforcedAndRefusalsAreTold) {
  const auto& client = NatsServer::shared().client();
  const std::string subject = "events.pub." + unique_name("expect");

  // 0: only while the subject has no message.
  const auto first = publish_to_stream(client, subject, "1", subject + "-1", 0);
  ASSERT_TRUE(first) << first.error().message;
  // The message id is new, so the refusal can come only from the expectation: the subject already
  // holds "1", and 0 no longer matches.
  const auto again_empty = publish_to_stream(client, subject, "2", subject + "-2", 0);
  ASSERT_FALSE(again_empty);
  EXPECT_EQ(again_empty.error().kind, PublishError::Kind::WrongLastSequence);
  EXPECT_NE(again_empty.error().message.find("10071"), std::string::npos)
      << again_empty.error().message;

  // Another subject's newer message does not matter; only this subject's newest does.
  ASSERT_TRUE(publish_to_stream(client, subject + "x", "x", subject + "-o", std::nullopt));
  // The stream's last sequence has moved on to "x", so this succeeds only because the comparison
  // is per subject. Storing "3" then makes first->sequence out of date, which the next call relies
  // on.
  const auto second = publish_to_stream(client, subject, "3", subject + "-3", first->sequence);
  ASSERT_TRUE(second) << second.error().message;
  const auto stale = publish_to_stream(client, subject, "4", subject + "-4", first->sequence);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().kind, PublishError::Kind::WrongLastSequence);
}

TEST(PublishToStream, OtherFailuresAreNotRefusedExpectations) {
  const auto& client = NatsServer::shared().client();
  // No stream captures the subject.
  const auto nowhere = publish_to_stream(client, "nostream.x", "1", "pub-nowhere", std::nullopt);
  ASSERT_FALSE(nowhere);
  EXPECT_EQ(nowhere.error().kind, PublishError::Kind::Other);
  EXPECT_FALSE(nowhere.error().message.empty());
}

TEST(Publish, PlainPublishRefusesABodyAboveTheMaximumPayload) {
  const auto& client = NatsServer::shared().client();
  EXPECT_TRUE(ventrel::nats::publish(client, "plain.subject", "hello"));
  // 2 * 1024 * 1024 is 2,097,152 bytes; the server's payload limit must stay below that for the
  // refusal to happen.
  const std::string huge(2 * 1024 * 1024, 'x');
  const auto refused = ventrel::nats::publish(client, "plain.subject", huge);
  ASSERT_FALSE(refused);
  // rfind with position 0 can match only at the start, so this is a prefix test that leaves the
  // rest of the message free.
  EXPECT_EQ(refused.error().message.rfind(natsStatus_GetText(NATS_MAX_PAYLOAD), 0), 0u)
      << refused.error().message;
}

}  // namespace
