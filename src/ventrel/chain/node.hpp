#pragma once

// A chain node tells, for a chain hash (chain/hash.hpp), which question was answered when.

#include <cstdint>
#include <string>
#include <string_view>

#include "ventrel/nats/client.hpp"
#include "ventrel/support/error.hpp"
#include "ventrel/support/json.hpp"

namespace ventrel::chain {

// The bucket holding one node per chain hash; created on first use.
inline constexpr std::string_view kBucket = "ventrel_chains";

struct ChainNode {
  std::string question_id;
  std::int64_t timestamp_ms = 0;  // the time that entered the hash
};

// {"question_id":…,"timestamp_ms":…}
void write(json::Writer& w, const ChainNode& node);
[[nodiscard]] std::string encode(const ChainNode& node);
// Both fields required, unknown fields ignored.
[[nodiscard]] Result<ChainNode> decode_node(std::string_view text);

// Puts the node for `chain_hash` into the chain bucket, creating the bucket when it cannot be
// opened.
[[nodiscard]] Status record_node(const nats::Client& client, std::string_view chain_hash,
                                 std::string_view question_id, std::int64_t timestamp_ms);

}  // namespace ventrel::chain
