#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ventrel/aggregates/schema.hpp"
#include "ventrel/content/catalogue.hpp"

namespace ventrel::content {

// A content rule's rejection: the rule's short name ("action", "requirement", ...), the
// page it was found on (empty for none), the keys leading from that page's document root
// to the value at fault (a list item by its index, "2"), and the message.
struct RuleFailure {
  std::string rule;
  std::string question;
  std::vector<std::string> keys;
  std::string message;
};

// The rejections of the content rules in the order `validate_questions` meets them: with
// `every` false the first one only (none when the content passes); with `every` true each
// faulty item's (an event block, a chain gate, an action, a self transition, a
// requirement's each fault, a transition, an unattended bucket), the unattended buckets
// also when some page failed.
[[nodiscard]] std::vector<RuleFailure> rule_failures(const Catalogue& catalogue,
                                                     const aggregates::AggregateSchemas& schemas,
                                                     bool every);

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
