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

// What sort of failure an error is, for callers that act on it (an HTTP status, whether
// trying again may help) without reading its text.
enum class ErrorKind {
  Internal,         // anything not told apart below
  InvalidArgument,  // the caller's input is refused as it stands
  NotFound,         // what the caller names does not exist
  NotAllowed,       // the caller may not do or see this
  Conflict,         // the stored state changed under the caller
  Unavailable,      // something needed is out of reach for now (storage, a busy pool)
  TooManyAttempts,  // refused for now after too many failed tries; see retry_after_s
  // The work would wait where waiting is not allowed (the thread that does HTTP): nothing was
  // done, and it is to be run again where waiting is allowed.
  WouldWait,
};

// A failure as a value: the exact message text the user eventually reads, and where
// it was found when it comes from one place in one file.
struct Error {
  std::string message;
  Where where{};
  // Set on a refusal for now, not for good (too many attempts): the seconds until trying
  // again may succeed.
  std::optional<std::int64_t> retry_after_s = std::nullopt;
  ErrorKind kind = ErrorKind::Internal;
};

template <class T>
using Result = std::expected<T, Error>;

using Status = std::expected<void, Error>;

[[nodiscard]] inline std::unexpected<Error> fail(std::string message,
                                                 ErrorKind kind = ErrorKind::Internal) {
  return std::unexpected<Error>(Error{std::move(message), {}, std::nullopt, kind});
}

// Adds the caller's context in front of a failure: "{prefix}{message}", of the same kind.
[[nodiscard]] inline std::unexpected<Error> fail_with(std::string_view prefix, const Error& error) {
  std::string message(prefix);
  message += error.message;
  return std::unexpected<Error>(Error{std::move(message), error.where, std::nullopt, error.kind});
}

}  // namespace ventrel
