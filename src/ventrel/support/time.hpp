#pragma once

#include <cstdint>
#include <string_view>

#include "ventrel/support/error.hpp"

namespace ventrel::time {

// Milliseconds since the Unix epoch of an RFC 3339 date-time with offset
// ("2024-05-01T18:00:00+02:00"); the sub-millisecond part is dropped toward the past.
// Failures: "input contains invalid characters", "premature end of input",
// "trailing input", "input is out of range".
[[nodiscard]] Result<std::int64_t> parse_rfc3339_ms(std::string_view text);

// The offset in seconds east of UTC that an RFC 3339 text declares (0 for "Z").
[[nodiscard]] Result<std::int32_t> rfc3339_offset_seconds(std::string_view text);

// Days since 1970-01-01 of a proleptic Gregorian date.
[[nodiscard]] std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day);

// Current UTC time in milliseconds since the Unix epoch.
[[nodiscard]] std::int64_t now_ms();

}  // namespace ventrel::time
