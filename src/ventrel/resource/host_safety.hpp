#pragma once

// Filling a resource's URL template from browser parameters, and keeping requests away
// from addresses inside the host's own networks.

#include <sys/socket.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ventrel/support/error.hpp"
#include "ventrel/url/url.hpp"

namespace ventrel::resource {

using Params = std::map<std::string, std::string>;

// Replaces every "{key}" of a parameter with its value, each "/"-separated piece
// percent-encoded; parameters whose placeholder does not occur come back unused.
[[nodiscard]] std::pair<std::string, Params> template_url(std::string_view templ,
                                                          const Params& params);

// Refuses a parameter that `template_url` would put into the template with a "." or ".."
// piece between its slashes: a dot segment there, which a URL parser resolves, would move
// the request up the upstream's path. Fails with "resource parameter {name} is not allowed
// in a resource url: {value}", the value in quoted form.
[[nodiscard]] Status check_url_params(std::string_view templ, const Params& params);

// Percent-encodes every byte outside RFC 3986's unreserved set, as "%XX" in upper case.
[[nodiscard]] std::string urlencoding_encode(std::string_view text);

// Refuses a route value of a dynamic page where it would fill a resource's url: one that,
// as it stands or percent-decoded (again and again, up to a few times), holds "\", "?" or
// "#" or a "." or ".." segment, which a URL parser or the server behind it may take as a
// way out of the value's place. Fails with "route value {value} is not allowed in a
// resource url", the value in quoted form.
[[nodiscard]] Status check_url_route_value(std::string_view value);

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
