#pragma once

// Failed self transitions counted per client address and per answer, in a key-value bucket
// every host shares, so that guessing an answer's id or its e-mail address is cut off after a
// few tries. A count lives `window` after its latest failure (the bucket's entries expire).

#include <chrono>
#include <cstdint>
#include <string_view>

#include "ventrel/nats/client.hpp"
#include "ventrel/server/app_state.hpp"
#include "ventrel/support/error.hpp"

namespace ventrel::answers {

inline constexpr std::string_view kAttemptsBucket = "ventrel_attempts";
inline constexpr std::string_view kTooManyAttempts = "too many attempts, try again later";

// Refuses with `kTooManyAttempts` and the seconds to wait when the client address or the
// answer has failed `limits` times within the window. An empty address is not counted.
[[nodiscard]] Status check_attempts(const nats::Client& client, const server::AttemptLimits& limits,
                                    std::string_view address, std::string_view item_id,
                                    std::int64_t now_ms);

// Counts one failure against the address and the answer; a count that cannot be written is
// logged.
void count_failure(const nats::Client& client, const server::AttemptLimits& limits,
                   std::string_view address, std::string_view item_id, std::int64_t now_ms);

}  // namespace ventrel::answers
