/*
 * Fills URL templates from parameters and decides whether a URL's host may be contacted. The check
 * takes the host from a parsed https URL, looks it up, turns each IPv4 or IPv6 result into an
 * IpAddress and tests it with is_public_ip. One refused address fails the whole host; otherwise
 * the addresses are returned with the host and port. Nothing here keeps state between calls.
 */
#include "ventrel/resource/host_safety.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstring>

#include "ventrel/resource/name_lookup.hpp"
#include "ventrel/support/ascii.hpp"

namespace ventrel::resource {

// Parameters without a placeholder come back in the second result, so the caller can still use
// them. For example, "/a/{id}" with id "x y/z" becomes "/a/x%20y/z". Braces in a value are
// escaped, so a filled value cannot introduce a placeholder for a later parameter.
std::pair<std::string, Params> template_url(std::string_view templ, const Params& params) {
  std::string url(templ);
  Params unused;
  for (const auto& [key, value] : params) {
    const std::string placeholder = "{" + key + "}";
    if (url.find(placeholder) == std::string::npos) {
      unused.emplace(key, value);
      continue;
    }
    // Slashes stay path separators; everything else reserved is escaped.
    std::string encoded;
    std::size_t start = 0;
    for (;;) {
      const auto slash = value.find('/', start);
      // On the last segment slash is npos, and substr cuts the oversized count down to the end of
      // the value.
      encoded += urlencoding_encode(std::string_view(value).substr(start, slash - start));
      if (slash == std::string::npos) break;
      encoded += '/';
      start = slash + 1;
    }
    std::string filled;
    std::size_t from = 0;
    for (auto at = url.find(placeholder); at != std::string::npos;
         at = url.find(placeholder, from)) {
      filled.append(url, from, at - from);
      filled += encoded;
      // Searching resumes in the old text after the placeholder, so inserted text is not scanned
      // again.
      from = at + placeholder.size();
    }
    filled.append(url, from);
    url = std::move(filled);
  }
  return {std::move(url), std::move(unused)};
}

std::string urlencoding_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    // Unsigned, so bytes above 0x7F index kHex correctly: 0xC3 gives "%C3".
    const auto b = static_cast<unsigned char>(c);
    const bool unreserved = ascii::is_alnum(b) || b == '-' || b == '.' || b == '_' || b == '~';
    if (unreserved) {
      out += c;
    } else {
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 0xF];
    }
  }
  return out;
}

std::optional<IpAddress> IpAddress::parse(std::string_view text) {
  // inet_pton needs a terminated string, which a string_view does not promise.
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
    // Copying avoids reading through a cast pointer. The address is already in network order, so
    // its first octet lands in bytes[0].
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

bool is_public_v4(const std::uint8_t* b) {
  const auto in = [&](std::uint8_t first, std::uint8_t second, int prefix) {
    const std::uint32_t value = (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) |
                                (std::uint32_t{b[2]} << 8) | b[3];
    const std::uint32_t net = (std::uint32_t{first} << 24) | (std::uint32_t{second} << 16);
    const std::uint32_t mask = prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix);
    return (value & mask) == (net & mask);
  };
  const auto in24 = [&](std::uint8_t a, std::uint8_t c, std::uint8_t d) {
    return b[0] == a && b[1] == c && b[2] == d;
  };
  if (b[0] == 0 && b[1] == 0 && b[2] == 0 && b[3] == 0) return false;
  if (b[0] == 255 && b[1] == 255 && b[2] == 255 && b[3] == 255) return false;
  return !(b[0] == 10 || b[0] == 127 || in(169, 254, 16) || in(172, 16, 12) || in24(192, 0, 2) ||
           in(192, 168, 16) || in24(198, 51, 100) || in24(203, 0, 113) || in(224, 0, 4));
}

}  // namespace

bool is_public_ip(const IpAddress& address) {
  const auto& b = address.bytes;
  if (!address.v6) return is_public_v4(b.data());
  bool zero_head = true;  // the first ten bytes
  for (int i = 0; i < 10; ++i) zero_head &= b[i] == 0;
  if (zero_head && b[10] == 0xFF && b[11] == 0xFF) return is_public_v4(b.data() + 12);
  bool all_zero_but_last = zero_head && b[10] == 0 && b[11] == 0;
  for (int i = 12; i < 15; ++i) all_zero_but_last &= b[i] == 0;
  if (all_zero_but_last && (b[15] == 0 || b[15] == 1)) return false;  // :: and ::1
  // The mask drops the lowest bit, so both 0xFC and 0xFD match.
  if ((b[0] & 0xFE) == 0xFC) return false;                            // fc00::/7
  if (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) return false;            // fe80::/10
  if (b[0] == 0xFF) return false;                                     // ff00::/8
  return true;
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
  // The URL keeps an IPv6 literal in brackets, but the lookup gets it bare: "[::1]" becomes "::1".
  if (name.size() > 2 && name.front() == '[') name = name.substr(1, name.size() - 2);
  const auto found = lookup_name(name, checked.port, deadline);
  if (!found) return fail_with("resolving resource host " + checked.host + ": ", found.error());
  for (const addrinfo* a = found->get(); a != nullptr; a = a->ai_next) {
    const auto ip = IpAddress::from_sockaddr(a->ai_addr);
    // Other address families are skipped; if nothing else was found, the empty list fails below.
    if (!ip) continue;
    if (!is_public_ip(*ip)) return fail(non_public_message(checked.host));
    checked.addresses.push_back(*ip);
  }
  if (checked.addresses.empty())
    return fail("resource host " + checked.host + " did not resolve to any address");
  return checked;
}

// Runs the same check without a deadline and drops the resolved addresses, keeping just success or
// the error.
Status assert_public_https_url(const url::Url& url) {
  if (auto checked = check_public_https_url(url); !checked)
    return std::unexpected(std::move(checked.error()));
  return {};
}

}  // namespace ventrel::resource
