#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>

namespace ventrel {

// Where in a content file a failure was found, for reports that point at it. The file
// is named as its loader keys it (a question document by its path under the questions
// directory); line and column count from 1, and 0 means unknown.
struct Where {
  std::string file;
  std::size_t line = 0;
  std::size_t column = 0;
};

// A failure as a value: the exact message text the user eventually reads, and where
// it was found when it comes from one place in one file.
struct Error {
  std::string message;
  Where where{};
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
  return std::unexpected<Error>(Error{std::move(message), error.where});
}

}  // namespace ventrel
