/*
 * Checks the JSON text of a chain node and how it is stored in the ventrel_chains bucket, keyed by
 * the node's hash. The first test exercises encode and decode_node alone; the second writes
 * through record_node to a NATS server and reads the raw value back.
 */
#include "ventrel/chain/node.hpp"

#include <gtest/gtest.h>

#include "support/nats_server.hpp"
#include "ventrel/nats/key_value.hpp"

namespace {

TEST(ChainNode, EncodesInFieldOrderAndDecodesLeniently) {
  EXPECT_EQ(ventrel::chain::encode({"/events/spring", 1700000000000}),
            R"({"question_id":"/events/spring","timestamp_ms":1700000000000})");
  // Field order is free, the unknown "other" is ignored and a negative timestamp is valid.
  const auto node =
      ventrel::chain::decode_node(R"({"timestamp_ms":-3,"other":[1],"question_id":"/a"})");
  ASSERT_TRUE(node) << node.error().message;
  EXPECT_EQ(node->question_id, "/a");
  EXPECT_EQ(node->timestamp_ms, -3);
  // Missing and mistyped fields are told apart by message. 9223372036854775808 is 2^63, one above
  // the largest signed 64-bit value, so it must be refused rather than wrapped.
  const struct {
    const char* text;
    const char* error;
  } refused[] = {
      {R"({"question_id":"/a"})", "missing field `timestamp_ms`"},
      {R"({"timestamp_ms":1})", "missing field `question_id`"},
      {R"({"question_id":1,"timestamp_ms":1})",
       "invalid type for field `question_id`: expected a string"},
      {R"({"question_id":"/a","timestamp_ms":1.5})",
       "invalid type for field `timestamp_ms`: expected a signed 64-bit integer"},
      {R"({"question_id":"/a","timestamp_ms":9223372036854775808})",
       "invalid type for field `timestamp_ms`: expected a signed 64-bit integer"},
      {"[]", "invalid type: expected a chain node object"},
  };
  for (const auto& c : refused) {
    const auto decoded = ventrel::chain::decode_node(c.text);
    EXPECT_FALSE(decoded) << c.text;
    if (!decoded) {
      EXPECT_EQ(decoded.error().message, c.error) << c.text;
    }
  }
  EXPECT_FALSE(ventrel::chain::decode_node("{"));
}

TEST(RecordNode, CreatesTheBucketOnFirstUseAndPutsTheNode) {
  const auto& client = ventrel::testing::NatsServer::shared().client();
  // The server is shared, so this holds only while nothing else has created the bucket on it;
  // without this check the test would not prove that record_node creates it.
  ASSERT_FALSE(ventrel::nats::open_bucket(client, "ventrel_chains"));
  const std::string hash(64, 'a');
  ASSERT_TRUE(ventrel::chain::record_node(client, hash, "/events/spring", 42));
  // The same node again simply replaces the equal value.
  ASSERT_TRUE(ventrel::chain::record_node(client, hash, "/events/spring", 42));
  const auto bucket = ventrel::nats::open_bucket(client, "ventrel_chains");
  ASSERT_TRUE(bucket) << bucket.error().message;
  const auto stored = ventrel::nats::get_value(*bucket, hash);
  // Both layers must be filled before **stored may be read: the lookup's result and the value
  // inside it.
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ(**stored, R"({"question_id":"/events/spring","timestamp_ms":42})");
}

}  // namespace
