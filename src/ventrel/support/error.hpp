#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>

namespace ventrel {

// A failure as a value: the exact message text the user eventually reads.
struct Error {
  std::string message;
  // Set on a refusal for now, not for good (too many attempts): the seconds until trying
  // again may succeed.
  std::optional<std::int64_t> retry_after_s = std::nullopt;
};

template <class T>
using Result = std::expected<T, Error>;

using Status = std::expected<void, Error>;

[[nodiscard]] inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected<Error>(Error{std::move(message)});
}

// Adds the caller's context in front of a failure: "{prefix}{message}".
[[nodiscard]] inline std::unexpected<Error> fail_with(std::string_view prefix, const Error& error) {
  std::string message(prefix);
  message += error.message;
  return fail(std::move(message));
}

}  // namespace ventrel
