#pragma once

// The HTTP/1.1 listener. The only part of the host that sees Boost.Beast, which is costly
// to compile: everything else deals in the frame's plain requests and responses.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "ventrel/server/http.hpp"
#include "ventrel/support/error.hpp"

namespace host {

struct HttpConfig {
  std::string host;
  std::uint16_t port = 0;  // 0: any free port
  unsigned workers = 2;    // threads that run requests (and the listener)
  std::chrono::milliseconds grace{10000};
};

struct HttpHandlers {
  // Answers every request; may block its thread.
  std::function<ventrel::server::Response(const ventrel::server::Request&)> handle;
  // Runs on one of the listener's threads on SIGHUP.
  std::function<void()> reload;
  // Called once the listener is bound, with "host:port".
  std::function<void(const std::string& address)> listening;
  // Called when a shutdown signal arrives.
  std::function<void()> stopping;
};

// Serves until SIGTERM or SIGINT: then stops accepting, lets requests in flight finish
// within the grace period, and returns. Fails when the address cannot be bound.
[[nodiscard]] ventrel::Status serve(const HttpConfig& config, const HttpHandlers& handlers);

}  // namespace host
