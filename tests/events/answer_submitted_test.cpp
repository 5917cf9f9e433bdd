/*
 * Publishes answers through a live NATS server and compares the exact text a subscriber receives,
 * then tests the payload limit from both sides. Both tests borrow one shared connection and open
 * their subscriber before the emit they observe, since core NATS keeps nothing for late listeners.
 */
#include "ventrel/events/answer_submitted.hpp"

#include <gtest/gtest.h>
#include <nats/nats.h>

#include "support/nats_server.hpp"
#include "support/subscriber.hpp"

namespace {

using ventrel::events::AnswerSubmitted;
using ventrel::events::emit_answer_submitted;
using ventrel::testing::NatsServer;

using ventrel::testing::Subscriber;

TEST(AnswerSubmitted, PublishesCompactJsonInFieldOrder) {
  // Succeeds with nobody listening.
  ASSERT_TRUE(emit_answer_submitted(NatsServer::shared().client(), AnswerSubmitted{}));

  Subscriber subscriber("ventrel.answers.submitted");
  AnswerSubmitted event;
  event.timestamp_ms = 1700000000000;
  // Parsing normalises the value: 1.50 is written back as 1.5 and the keys come out sorted, a
  // before b, while the outer keys keep the event's own order.
  event.responses = ventrel::json::Value::parse(R"({"b":[1.50,"é"],"a":null})");
  event.alternative = "I will come";
  event.question_id = "/events/spring";
  event.chain_hash = std::string(64, 'c');
  ASSERT_TRUE(emit_answer_submitted(NatsServer::shared().client(), event));
  EXPECT_EQ(subscriber.next(),
            R"({"chain_hash":")" + std::string(64, 'c') +
                R"(","parent_hashes":[],"question_id":"/events/spring",)"
                R"("alternative":"I will come","responses":{"a":null,"b":[1.5,"é"]},)"
                R"("timestamp_ms":1700000000000})");

  event.parent_hashes = {"bb", "aa"};  // in the node's order
  ASSERT_TRUE(emit_answer_submitted(NatsServer::shared().client(), event));
  const auto body = subscriber.next();
  ASSERT_TRUE(body);
  EXPECT_NE(body->find(R"("parent_hashes":["bb","aa"])"), std::string::npos) << *body;
}

TEST(AnswerSubmitted, RefusesABodyAboveTheServersLimitBeforeSending) {
  const auto& client = NatsServer::shared().client();
  const auto limit = ventrel::nats::max_payload(client);
  ASSERT_EQ(limit, 1048576);  // the server's default
  Subscriber subscriber("ventrel.answers.submitted");

  AnswerSubmitted event;
  event.responses = std::string(static_cast<std::size_t>(limit), 'x');
  ventrel::json::Writer w;
  write(w, event);
  // The keys and quotes around the limit-sized string push size above limit by exactly that
  // overhead.
  const auto size = w.text().size();
  const auto refused = emit_answer_submitted(client, event);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message,
            "Payload size limit of 1048576 exceeded by message size of " + std::to_string(size));
  EXPECT_FALSE(subscriber.next(200));

  // Exactly at the limit still goes.
  event.responses = std::string(static_cast<std::size_t>(limit) - (size - limit), 'x');
  // Shortening the filler by the overhead, size - limit, lands on the limit: 150 bytes of overhead
  // would leave 1048576 - 150 characters. This works because x takes one byte and needs no escape.
  ventrel::json::Writer fits;
  write(fits, event);
  ASSERT_EQ(fits.text().size(), static_cast<std::size_t>(limit));
  ASSERT_TRUE(emit_answer_submitted(client, event));
  const auto body = subscriber.next();
  ASSERT_TRUE(body);
  EXPECT_EQ(body->size(), static_cast<std::size_t>(limit));
}

}  // namespace
