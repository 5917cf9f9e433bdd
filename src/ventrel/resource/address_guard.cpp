#include "ventrel/resource/address_guard.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <initializer_list>

#include "ventrel/resource/name_lookup.hpp"

namespace ventrel::resource {

std::optional<IpAddress> IpAddress::parse(std::string_view text) {
  const std::string copy(text);
  IpAddress address;
  if (inet_pton(AF_INET, copy.c_str(), address.bytes.data()) == 1) return address;
  address.v6 = true;
  if (inet_pton(AF_INET6, copy.c_str(), address.bytes.data()) == 1) return address;
  return std::nullopt;
}

std::optional<IpAddress> IpAddress::from_sockaddr(const sockaddr* address) {
  if (address == nullptr) return std::nullopt;
  IpAddress ip;
  if (address->sa_family == AF_INET) {
    sockaddr_in v4;
    std::memcpy(&v4, address, sizeof v4);
    std::memcpy(ip.bytes.data(), &v4.sin_addr, 4);
    return ip;
  }
  if (address->sa_family == AF_INET6) {
    sockaddr_in6 v6;
    std::memcpy(&v6, address, sizeof v6);
    ip.v6 = true;
    std::memcpy(ip.bytes.data(), &v6.sin6_addr, 16);
    return ip;
  }
  return std::nullopt;
}

std::string IpAddress::to_string() const {
  char text[INET6_ADDRSTRLEN] = {};
  inet_ntop(v6 ? AF_INET6 : AF_INET, bytes.data(), text, sizeof text);
  return text;
}

namespace {

// Address blocks that no resource may be fetched from: every block the IANA IPv4 and IPv6
// Special-Purpose Address Registries mark not globally reachable, with multicast, and for
// IPv6 everything outside global unicast space (2000::/3; the rest is reserved by the
// IETF, unique-local, link-local or multicast). The registries' reachable anycast
// addresses inside 192.0.0.0/24 and 2001::/23 (PCP, TURN, DNS-SD SRP) lead to the nearest
// such server, often the local network's own, and are refused with their blocks; the
// registries' other reachable entries in 2001::/23 are carved out again. Forms that embed
// an IPv4 address are judged by that address before these tables (`is_public_ip`).
struct Block4 {
  std::uint32_t prefix;
  int length;
  bool reachable;
  const char* meaning;
};

constexpr std::uint32_t v4(std::uint32_t a, std::uint32_t b, std::uint32_t c, std::uint32_t d) {
  return (a << 24) | (b << 16) | (c << 8) | d;
}

constexpr Block4 kBlocks4[] = {
    {v4(0, 0, 0, 0), 8, false, "this network (0.0.0.0 included)"},
    {v4(10, 0, 0, 0), 8, false, "private use"},
    {v4(100, 64, 0, 0), 10, false, "shared address space (carrier-grade NAT)"},
    {v4(127, 0, 0, 0), 8, false, "loopback"},
    {v4(169, 254, 0, 0), 16, false, "link local"},
    {v4(172, 16, 0, 0), 12, false, "private use"},
    {v4(192, 0, 0, 0), 24, false, "IETF protocol assignments"},
    {v4(192, 0, 2, 0), 24, false, "documentation (TEST-NET-1)"},
    {v4(192, 168, 0, 0), 16, false, "private use"},
    {v4(198, 18, 0, 0), 15, false, "benchmarking"},
    {v4(198, 51, 100, 0), 24, false, "documentation (TEST-NET-2)"},
    {v4(203, 0, 113, 0), 24, false, "documentation (TEST-NET-3)"},
    {v4(224, 0, 0, 0), 4, false, "multicast"},
    {v4(240, 0, 0, 0), 4, false, "reserved (255.255.255.255, limited broadcast, included)"},
};

struct Block6 {
  std::array<std::uint16_t, 8> prefix;
  int length;
  bool reachable;
  const char* meaning;
};

constexpr Block6 kBlocks6[] = {
    {{0x0000}, 3, false, "reserved by the IETF (:: and ::1 included)"},
    {{0x0064, 0xff9b, 0x0001}, 48, false, "IPv4-IPv6 translation, local use"},
    {{0x0100}, 64, false, "discard only"},
    {{0x0100, 0, 0, 0x0001}, 64, false, "dummy prefix"},
    {{0x2001}, 23, false, "IETF protocol assignments"},
    {{0x2001, 0x0002}, 48, false, "benchmarking"},
    {{0x2001, 0x0003}, 32, true, "AMT"},
    {{0x2001, 0x0004, 0x0112}, 48, true, "AS112-v6"},
    {{0x2001, 0x0020}, 28, true, "ORCHIDv2"},
    {{0x2001, 0x0030}, 28, true, "drone remote ID entity tags"},
    {{0x2001, 0x0db8}, 32, false, "documentation"},
    {{0x3fff}, 20, false, "documentation"},
    {{0x4000}, 2, false, "reserved by the IETF"},
    {{0x5f00}, 16, false, "segment routing SIDs"},
    {{0x8000}, 1, false, "reserved by the IETF"},
    {{0xfc00}, 7, false, "unique local"},
    {{0xfe80}, 10, false, "link-local unicast"},
    {{0xfec0}, 10, false, "site-local (deprecated)"},
    {{0xff00}, 8, false, "multicast"},
};

bool prefix_matches(const std::uint8_t* bytes, const std::uint8_t* prefix, int length) {
  const int whole = length / 8, rest = length % 8;
  if (std::memcmp(bytes, prefix, static_cast<std::size_t>(whole)) != 0) return false;
  if (rest == 0) return true;
  const auto mask = static_cast<std::uint8_t>(0xFF << (8 - rest));
  return (bytes[whole] & mask) == (prefix[whole] & mask);
}

// The most specific block an address falls in decides; none: reachable.
bool is_public_v4(std::uint32_t address) {
  int best = -1;
  bool reachable = true;
  for (const auto& block : kBlocks4) {
    const std::uint32_t mask = block.length == 0 ? 0 : ~std::uint32_t{0} << (32 - block.length);
    if ((address & mask) == block.prefix && block.length > best) {
      best = block.length;
      reachable = block.reachable;
    }
  }
  return reachable;
}

bool is_public_v6_block(const std::array<std::uint8_t, 16>& bytes) {
  int best = -1;
  bool reachable = true;
  for (const auto& block : kBlocks6) {
    std::uint8_t prefix[16];
    for (int i = 0; i < 8; ++i) {
      prefix[2 * i] = static_cast<std::uint8_t>(block.prefix[static_cast<std::size_t>(i)] >> 8);
      prefix[2 * i + 1] = static_cast<std::uint8_t>(block.prefix[static_cast<std::size_t>(i)]);
    }
    if (prefix_matches(bytes.data(), prefix, block.length) && block.length > best) {
      best = block.length;
      reachable = block.reachable;
    }
  }
  return reachable;
}

std::uint32_t v4_at(const std::array<std::uint8_t, 16>& bytes, std::size_t at) {
  return v4(bytes[at], bytes[at + 1], bytes[at + 2], bytes[at + 3]);
}

bool starts_with(const std::array<std::uint8_t, 16>& bytes,
                 std::initializer_list<std::uint8_t> prefix) {
  return std::equal(prefix.begin(), prefix.end(), bytes.begin());
}

}  // namespace

bool is_public_ip(const IpAddress& address) {
  const auto& b = address.bytes;
  if (!address.v6) return is_public_v4(v4_at(b, 0));
  // An address that carries an IPv4 address reaches that address: it is judged as IPv4.
  constexpr std::uint8_t z = 0;
  // IPv4-mapped ::ffff:a.b.c.d, and IPv4-compatible ::a.b.c.d (:: and ::1 among them).
  if (starts_with(b, {z, z, z, z, z, z, z, z, z, z, 0xFF, 0xFF}) ||
      starts_with(b, {z, z, z, z, z, z, z, z, z, z, z, z}))
    return is_public_v4(v4_at(b, 12));
  // SIIT IPv4-translated ::ffff:0:a.b.c.d.
  if (starts_with(b, {z, z, z, z, z, z, z, z, 0xFF, 0xFF, z, z})) return is_public_v4(v4_at(b, 12));
  // NAT64 well-known prefix 64:ff9b::/96.
  if (starts_with(b, {z, 0x64, 0xFF, 0x9B, z, z, z, z, z, z, z, z}))
    return is_public_v4(v4_at(b, 12));
  // 6to4 2002:AABB:CCDD::/48.
  if (starts_with(b, {0x20, 0x02})) return is_public_v4(v4_at(b, 2));
  // Teredo 2001:0::/32: the server in bits 32-63, the client's address bit-inverted in the
  // last 32; the traffic goes to both.
  if (starts_with(b, {0x20, 0x01, z, z}))
    return is_public_v4(v4_at(b, 4)) && is_public_v4(~v4_at(b, 12));
  return is_public_v6_block(b);
}

std::string non_public_message(std::string_view host) {
  return "resource host " + std::string(host) + " resolves to a non-public address";
}

Result<CheckedHost> check_public_https_url(
    const url::Url& url, std::optional<std::chrono::steady_clock::time_point> deadline) {
  if (url.scheme() != "https") return fail("only https:// resource urls are allowed");
  if (!url.has_host() || url.host().empty()) return fail("resource url has no host");
  CheckedHost checked{std::string(url.host()), url.port().value_or(443), {}};

  std::string name = checked.host;
  if (name.size() > 2 && name.front() == '[') name = name.substr(1, name.size() - 2);
  const auto found = lookup_name(name, checked.port, deadline);
  if (!found) return fail_with("resolving resource host " + checked.host + ": ", found.error());
  for (const addrinfo* a = found->get(); a != nullptr; a = a->ai_next) {
    const auto ip = IpAddress::from_sockaddr(a->ai_addr);
    if (!ip) continue;
    if (!is_public_ip(*ip)) return fail(non_public_message(checked.host));
    checked.addresses.push_back(*ip);
  }
  if (checked.addresses.empty())
    return fail("resource host " + checked.host + " did not resolve to any address");
  return checked;
}

Status assert_public_https_url(const url::Url& url) {
  if (auto checked = check_public_https_url(url); !checked)
    return std::unexpected(std::move(checked.error()));
  return {};
}

}  // namespace ventrel::resource
