/*
 * Encodes chain nodes as JSON, decodes them, and stores them in a key-value bucket under their
 * chain hash. The hash serves only as the key: the value leaves it out, so a decoded node cannot
 * tell which hash it belongs to.
 */
#include "ventrel/chain/node.hpp"

#include <limits>

#include "ventrel/nats/key_value.hpp"
#include "ventrel/support/json_record.hpp"

namespace ventrel::chain {

void write(json::Writer& w, const ChainNode& node) {
  w.begin_object();
  w.key("question_id").string(node.question_id);
  w.key("timestamp_ms").integer(node.timestamp_ms);
  w.end_object();
}

std::string encode(const ChainNode& node) {
  json::Writer w;
  write(w, node);
  return w.take();
}

Result<ChainNode> decode_node(std::string_view text) {
  // Chain nodes word a wrong type without what was found.
  static constexpr json::RecordReader kReader(json::FoundWording::Omitted);
  auto value = json::parse(text);
  if (!value) return std::unexpected(std::move(value.error()));
  if (auto s = kReader.expect_object(*value, "a chain node object"); !s)
    return std::unexpected(s.error());
  ChainNode node;
  // Fields are read into the local node, so a failure part way returns only the error, not a
  // half-filled node.
  if (auto read = kReader.read_record(*value, fields::required("question_id", node.question_id),
                                      fields::required("timestamp_ms", node.timestamp_ms));
      !read)
    return std::unexpected(read.error());
  return node;
}

Status record_node(const nats::Client& client, std::string_view chain_hash,
                   std::string_view question_id, std::int64_t timestamp_ms) {
  // The bucket is looked up on each call and no handle is kept; if that fails, nothing is put.
  auto bucket = nats::open_or_create_bucket(client, kBucket);
  if (!bucket) return std::unexpected(std::move(bucket.error()));
  return nats::put_value(*bucket, chain_hash,
                         encode(ChainNode{std::string(question_id), timestamp_ms}));
}

}  // namespace ventrel::chain
