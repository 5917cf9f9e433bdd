#pragma once

// Chain hashes link a user's answers: each covers the question, the hashes it follows, the
// responses and the time.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "ventrel/support/json.hpp"

namespace ventrel::chain {

// SHA-256, in lower-case hex, of the compact JSON
// {"parentHashes":[sorted parents],"questionId":…,"responses":…,"timestamp":…}
// with the members of every object in byte order of their names.
[[nodiscard]] std::string hash_node(std::string_view question_id,
                                    std::span<const std::string> parent_hashes,
                                    const json::Value& responses, std::int64_t timestamp_ms);

}  // namespace ventrel::chain
