/*
 * Computes chain hashes and stores the small record kept for each. hash_node writes its input as
 * one fixed JSON text and digests that, while record_node encodes a ChainNode and puts it into the
 * bucket under a hash the caller supplies. record_node neither computes nor checks that hash, so
 * the caller must pass the same question and time that went into hash_node.
 */
#include "ventrel/chain/node.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <limits>
#include <vector>

#include "ventrel/nats/key_value.hpp"

namespace ventrel::chain {

namespace {

// Two digits per byte, high half first: 0x0a gives "0a", and a 32-byte digest gives 64 characters.
std::string lower_hex(const unsigned char* bytes, std::size_t size) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (std::size_t i = 0; i < size; ++i) {
    out += kHex[bytes[i] >> 4];
    out += kHex[bytes[i] & 0xF];
  }
  return out;
}

}  // namespace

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
  auto value = json::parse(text);
  if (!value) return std::unexpected(std::move(value.error()));
  if (!value->is_object()) return fail("invalid type: expected a chain node object");
  ChainNode node;
  const auto question = value->find("question_id");
  if (question == value->end()) return fail("missing field `question_id`");
  if (!question->is_string())
    return fail("invalid type for field `question_id`: expected a string");
  node.question_id = question->get<std::string>();
  const auto timestamp = value->find("timestamp_ms");
  if (timestamp == value->end()) return fail("missing field `timestamp_ms`");
  // An unsigned number also counts as an integer to the JSON library, hence the second test.
  // Unsigned values are taken up to 9223372036854775807; one more fails instead of turning
  // negative in the cast. A fraction such as 1.5 reaches the error too.
  if (timestamp->is_number_integer() && !timestamp->is_number_unsigned()) {
    node.timestamp_ms = timestamp->get<std::int64_t>();
  } else if (timestamp->is_number_unsigned() &&
             timestamp->get<std::uint64_t>() <=
                 static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    node.timestamp_ms = static_cast<std::int64_t>(timestamp->get<std::uint64_t>());
  } else {
    return fail("invalid type for field `timestamp_ms`: expected a signed 64-bit integer");
  }
  return node;
}

std::string hash_node(std::string_view question_id, std::span<const std::string> parent_hashes,
                      const json::Value& responses, std::int64_t timestamp_ms) {
  // Views are sorted rather than the caller's strings. The sort makes the hash independent of the
  // order in which parents are given: "b","a" and "a","b" hash alike.
  std::vector<std::string_view> parents(parent_hashes.begin(), parent_hashes.end());
  std::ranges::sort(parents);  // byte order; duplicates stay
  json::Writer w;
  // Members in byte order of names; `value` writes the responses' objects that way too.
  w.begin_object();
  // Member names, their order and the compact layout are all part of the hashed bytes. Changing
  // one gives the same answer a different hash, which no longer leads to a node stored under the
  // earlier one.
  w.key("parentHashes").begin_array();
  for (const auto parent : parents) w.string(parent);
  w.end_array();
  w.key("questionId").string(question_id);
  w.key("responses").value(responses);
  w.key("timestamp").integer(timestamp_ms);
  w.end_object();
  const auto& text = w.text();

  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  // SHA-256 over memory cannot fail short of the process running out of memory.
  EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha256(), nullptr);
  return lower_hex(digest, size);
}

Status record_node(const nats::Client& client, std::string_view chain_hash,
                   std::string_view question_id, std::int64_t timestamp_ms) {
  auto bucket = nats::open_or_create_bucket(client, kBucket);
  if (!bucket) return std::unexpected(std::move(bucket.error()));
  return nats::put_value(*bucket, chain_hash,
                         encode(ChainNode{std::string(question_id), timestamp_ms}));
}

}  // namespace ventrel::chain
