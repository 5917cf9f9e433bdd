#pragma once

#include <string>
#include <string_view>

namespace ventrel::server {

// Which stage of handling a request failed.
enum class Variant { ServerError, Args, Deserialization, Serialization };

[[nodiscard]] std::string_view variant_name(Variant variant);

// A failed operation call as the browser receives it.
struct ServerFnError {
  Variant variant;
  std::string message;
};

// "{variant}|{message}": the body of a failure response and the payload of redirects.
[[nodiscard]] std::string error_text(const ServerFnError& error);

}  // namespace ventrel::server
