#pragma once

#include <netdb.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "ventrel/support/error.hpp"

namespace ventrel::resource {

struct AddrInfoFree {
  void operator()(addrinfo* list) const { freeaddrinfo(list); }
};
using AddrInfoList = std::unique_ptr<addrinfo, AddrInfoFree>;

// The addresses of `name` for a TCP connection to `port`, as the system resolver answers.
// With a deadline the answer is waited for only until then (the resolver itself cannot be
// interrupted: its thread finishes on its own, and its answer is dropped). Failures carry the
// resolver's text, or "no answer within the fetch's time limit".
[[nodiscard]] Result<AddrInfoList> lookup_name(
    const std::string& name, std::uint16_t port,
    std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);

}  // namespace ventrel::resource
