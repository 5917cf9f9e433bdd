#include "ventrel/chain/hash.hpp"

#include <algorithm>
#include <vector>

#include "ventrel/support/digest.hpp"

namespace ventrel::chain {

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

}  // namespace ventrel::chain
