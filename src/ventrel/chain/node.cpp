#include "ventrel/chain/node.hpp"

#include <algorithm>
#include <limits>
#include <vector>

#include "ventrel/nats/key_value.hpp"
#include "ventrel/support/digest.hpp"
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
  if (auto read = kReader.read_record(*value, fields::required("question_id", node.question_id),
                                      fields::required("timestamp_ms", node.timestamp_ms));
      !read)
    return std::unexpected(read.error());
  return node;
}

std::string hash_node(std::string_view question_id, std::span<const std::string> parent_hashes,
                      const json::Value& responses, std::int64_t timestamp_ms) {
  std::vector<std::string_view> parents(parent_hashes.begin(), parent_hashes.end());
  std::ranges::sort(parents);  // byte order; duplicates stay
  json::Writer w;
  // Members in byte order of names; `value` writes the responses' objects that way too.
  w.begin_object();
  w.key("parentHashes").begin_array();
  for (const auto parent : parents) w.string(parent);
  w.end_array();
  w.key("questionId").string(question_id);
  w.key("responses").value(responses);
  w.key("timestamp").integer(timestamp_ms);
  w.end_object();
  const auto& text = w.text();
  return digest::sha256_hex(text);
}

Status record_node(const nats::Client& client, std::string_view chain_hash,
                   std::string_view question_id, std::int64_t timestamp_ms) {
  auto bucket = nats::open_or_create_bucket(client, kBucket);
  if (!bucket) return std::unexpected(std::move(bucket.error()));
  return nats::put_value(*bucket, chain_hash,
                         encode(ChainNode{std::string(question_id), timestamp_ms}));
}

}  // namespace ventrel::chain
