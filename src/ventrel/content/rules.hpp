#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ventrel/aggregates/schema.hpp"
#include "ventrel/content/catalogue.hpp"

namespace ventrel::content {

// Every cross-reference the running application relies on; the first rejection wins.
// Pages are visited in byte order of ids.
[[nodiscard]] Status validate_questions(const Catalogue& catalogue,
                                        const aggregates::AggregateSchemas& schemas);

// True when a feature's resource of kind `kv` reads the bucket (requirement and bind
// resources do not count).
[[nodiscard]] bool bucket_is_read(const Catalogue& catalogue, std::string_view bucket);

// Each public kv resource without a jq filter that reads a bucket some alternative records its
// answers into (`record_as`): every visitor would see those stored answers. One line per such
// resource, in byte order of page ids, saying where it is declared.
[[nodiscard]] std::vector<std::string> public_answer_reads(const Catalogue& catalogue);

// "90m", "1h 30m", "2h -30m": the sum in milliseconds, which must be positive.
[[nodiscard]] Result<std::int64_t> parse_duration_ms(std::string_view text);

// A relay must be an absolute ws:// or wss:// URL.
[[nodiscard]] Status validate_relay_url(std::string_view relay);

}  // namespace ventrel::content
