#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ventrel/support/error.hpp"

namespace ventrel::server {

// Which stage of handling a request failed.
enum class Variant { ServerError, Args, Deserialization, Serialization };

[[nodiscard]] std::string_view variant_name(Variant variant);

// A failed operation call as the browser receives it.
struct ServerFnError {
  Variant variant;
  std::string message;
  // A refusal for now: answered 429 with this Retry-After.
  std::optional<std::int64_t> retry_after_s = std::nullopt;
  ErrorKind kind = ErrorKind::Internal;
};

// The HTTP status a failure of this kind is answered with: 429 for too many attempts, 503
// for something out of reach for now (or work that would wait where it may not), 500 for
// every other failure.
[[nodiscard]] int http_status(ErrorKind kind);

// "{variant}|{message}": the body of a failure response and the payload of redirects.
[[nodiscard]] std::string error_text(const ServerFnError& error);

}  // namespace ventrel::server
