#pragma once

// Keeping a resource's requests away from addresses inside the host's own networks: which
// addresses are public, and a URL whose host resolves to public addresses only.

#include <sys/socket.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ventrel/support/error.hpp"
#include "ventrel/url/url.hpp"

namespace ventrel::resource {

// An IPv4 or IPv6 address as the resolver gives it.
struct IpAddress {
  bool v6 = false;
  std::array<std::uint8_t, 16> bytes{};  // IPv4 uses the first four

  // From dotted or colon notation; nothing for other text.
  [[nodiscard]] static std::optional<IpAddress> parse(std::string_view text);
  // From an AF_INET or AF_INET6 socket address; nothing for other families.
  [[nodiscard]] static std::optional<IpAddress> from_sockaddr(const sockaddr* address);
  [[nodiscard]] std::string to_string() const;
};

// False for every address of a block the IANA special-purpose address registries mark not
// globally reachable (private, shared, loopback, link-local, documentation, benchmarking,
// reserved and the like), for multicast and for IPv6 outside global unicast space; true
// otherwise. An IPv6 address that embeds an IPv4 address (IPv4-mapped, IPv4-compatible,
// SIIT, NAT64 64:ff9b::/96, 6to4, Teredo) is judged by that address.
[[nodiscard]] bool is_public_ip(const IpAddress& address);

// A host that passed the check, with the addresses it resolved to.
struct CheckedHost {
  std::string host;  // as the URL serializes it: an IPv6 address in brackets
  std::uint16_t port = 443;
  std::vector<IpAddress> addresses;
};

// Requires https, a host, and that every address the host resolves to is public. With a
// deadline the name lookup is given up then.
[[nodiscard]] Result<CheckedHost> check_public_https_url(
    const url::Url& url,
    std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);
[[nodiscard]] Status assert_public_https_url(const url::Url& url);

// "resource host {host} resolves to a non-public address"
[[nodiscard]] std::string non_public_message(std::string_view host);

}  // namespace ventrel::resource
