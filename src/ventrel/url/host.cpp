// Hosts: IPv4 and IPv6 addresses, opaque hosts, and domains through IDNA (libidn2).

#include <idn2.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdlib>
#include <memory>

#include "ventrel/support/utf8.hpp"
#include "ventrel/url/builder.hpp"
#include "ventrel/url/percent_encoding.hpp"
namespace ventrel::url {

namespace {

constexpr std::string_view kInvalidIpv4 = "invalid IPv4 address";
constexpr std::string_view kInvalidIpv6 = "invalid IPv6 address";
constexpr std::string_view kForbiddenHostCodePoint = "forbidden host code point";
constexpr std::string_view kInvalidDomain = "invalid international domain name";

constexpr ByteSet kForbiddenHostCodePoints(std::string_view("\0\t\n\r #/:<>?@[\\]^|", 17));

constexpr ByteSet kForbiddenDomainCodePoints = [] {
  ByteSet set = kForbiddenHostCodePoints;
  for (unsigned char c = 0; c < 0x20; ++c) set.add(c);
  set.add('%');
  set.add(0x7F);
  return set;
}();

// An IPv4 part: decimal, octal after "0", hex after "0x"; nullopt when not a number.
// Values past 2^32 are held at 2^32, which is out of range wherever it lands.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  unsigned radix = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    radix = 16;
    s.remove_prefix(2);
  } else if (s.size() >= 2 && s[0] == '0') {
    radix = 8;
    s.remove_prefix(1);
  }
  std::uint64_t value = 0;
  for (const char ch : s) {
    const int c = static_cast<unsigned char>(ch);
    unsigned digit;
    if (radix == 16 && is_hex(c)) {
      digit = static_cast<unsigned>(hex_value(c));
    } else if (is_digit(c) && static_cast<unsigned>(c - '0') < radix) {
      digit = static_cast<unsigned>(c - '0');
    } else {
      return std::nullopt;
    }
    value = std::min<std::uint64_t>(value * radix + digit, std::uint64_t{1} << 32);
  }
  return value;
}

// Whether the host is meant as an IPv4 address: its last label (after one trailing
// dot) is a number.
bool ends_in_number(std::string_view host) {
  if (host.empty()) return false;
  if (host.back() == '.') host.remove_suffix(1);
  const auto dot = host.rfind('.');
  const std::string_view last = dot == std::string_view::npos ? host : host.substr(dot + 1);
  if (!last.empty() && std::all_of(last.begin(), last.end(), [](char c) { return is_digit(c); })) {
    return true;
  }
  return parse_ipv4_number(last).has_value();
}

Result<std::uint32_t> parse_ipv4(std::string_view host) {
  if (host.size() > 1 && host.back() == '.') host.remove_suffix(1);
  std::array<std::uint64_t, 4> numbers{};
  std::size_t count = 0;
  std::size_t begin = 0;
  while (true) {
    const std::size_t dot = std::min(host.find('.', begin), host.size());
    if (count == numbers.size()) return fail(std::string(kInvalidIpv4));
    const auto number = parse_ipv4_number(host.substr(begin, dot - begin));
    if (!number) return fail(std::string(kInvalidIpv4));
    numbers[count++] = *number;
    if (dot == host.size()) break;
    begin = dot + 1;
  }
  std::uint64_t address = numbers[count - 1];
  if (address >= (std::uint64_t{1} << (8 * (5 - count)))) return fail(std::string(kInvalidIpv4));
  for (std::size_t i = 0; i + 1 < count; ++i) {
    if (numbers[i] > 255) return fail(std::string(kInvalidIpv4));
    address += numbers[i] << (8 * (3 - i));
  }
  return static_cast<std::uint32_t>(address);
}

void append_ipv4(std::string& out, std::uint32_t address) {
  for (int shift = 24; shift >= 0; shift -= 8) {
    out += std::to_string((address >> shift) & 0xFF);
    if (shift != 0) out += '.';
  }
}

using Ipv6 = std::array<std::uint16_t, 8>;

Result<Ipv6> parse_ipv6(std::string_view s) {
  const auto invalid = [] { return fail(std::string(kInvalidIpv6)); };
  const auto at = [&](std::size_t i) {
    return i < s.size() ? static_cast<unsigned char>(s[i]) : kEof;
  };
  Ipv6 address{};
  std::size_t piece = 0, p = 0;
  std::optional<std::size_t> compress;
  if (at(p) == ':') {
    if (at(p + 1) != ':') return invalid();
    p += 2;
    compress = ++piece;
  }
  while (at(p) != kEof) {
    if (piece == 8) return invalid();
    if (at(p) == ':') {
      if (compress) return invalid();
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    std::size_t length = 0;
    while (length < 4 && is_hex(at(p))) {
      value = value * 16 + static_cast<unsigned>(hex_value(at(p)));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      // An IPv4 address in the last two pieces: "::ffff:1.2.3.4".
      if (length == 0 || piece > 6) return invalid();
      p -= length;
      int numbers_seen = 0;
      while (at(p) != kEof) {
        if (numbers_seen > 0) {
          if (at(p) != '.' || numbers_seen >= 4) return invalid();
          ++p;
        }
        if (!is_digit(at(p))) return invalid();
        int part = -1;
        while (is_digit(at(p))) {
          const int digit = at(p) - '0';
          if (part == 0) return invalid();  // no leading zeros
          part = part < 0 ? digit : part * 10 + digit;
          if (part > 255) return invalid();
          ++p;
        }
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + part);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return invalid();
      break;
    }
    if (at(p) == ':') {
      ++p;
      if (at(p) == kEof) return invalid();
    } else if (at(p) != kEof) {
      return invalid();
    }
    address[piece++] = static_cast<std::uint16_t>(value);
  }
  if (compress) {
    std::size_t swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[*compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return invalid();
  }
  return address;
}

void append_ipv6(std::string& out, const Ipv6& address) {
  // The first longest run of two or more zero pieces is written as "::".
  std::size_t compress = 8, best = 1;
  for (std::size_t i = 0; i < 8;) {
    std::size_t j = i;
    while (j < 8 && address[j] == 0) ++j;
    if (j - i > best) {
      best = j - i;
      compress = i;
    }
    i = j == i ? i + 1 : j;
  }
  out += '[';
  for (std::size_t i = 0; i < 8; ++i) {
    if (i == compress) {
      out += i == 0 ? "::" : ":";
      i += best - 1;
      continue;
    }
    char digits[4];
    const auto end = std::to_chars(digits, digits + 4, address[i], 16).ptr;
    out.append(digits, end);
    if (i != 7) out += ':';
  }
  out += ']';
}

bool is_ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// The next label separator at or after `pos`: "." or one of the full stops UTS #46
// maps to it (U+3002, U+FF0E, U+FF61). Returns its position and sets its length.
std::size_t find_label_end(std::string_view domain, std::size_t pos,
                           std::size_t& separator_length) {
  for (; pos < domain.size(); ++pos) {
    const auto c = static_cast<unsigned char>(domain[pos]);
    if (c == '.') {
      separator_length = 1;
      return pos;
    }
    if (c == 0xE3 || c == 0xEF) {
      const std::string_view rest = domain.substr(pos);
      if (rest.starts_with("\xE3\x80\x82") || rest.starts_with("\xEF\xBC\x8E") ||
          rest.starts_with("\xEF\xBD\xA1")) {
        separator_length = 3;
        return pos;
      }
    }
  }
  separator_length = 0;
  return domain.size();
}

// UTS #46 ToASCII with the URL Standard's options (non-transitional, no hyphen, STD3
// or DNS length checks), label by label. An ASCII label that is not an A-label only
// needs lower-casing; libidn2 handles the others, and would otherwise apply the hyphen
// and length rules the URL Standard leaves off. libidn2 checks the bidi rule within a
// label only, so nothing is lost by handing it one label at a time.
Status domain_to_ascii(std::string_view domain, std::string& out, std::string& label_buffer) {
  std::size_t pos = 0;
  while (true) {
    std::size_t separator_length;
    const std::size_t end = find_label_end(domain, pos, separator_length);
    const std::string_view label = domain.substr(pos, end - pos);
    if (is_ascii(label) && !(label.size() >= 4 && ascii::iequals(label.substr(0, 4), "xn--"))) {
      const std::size_t begin = out.size();
      out += label;
      std::transform(out.begin() + static_cast<std::ptrdiff_t>(begin), out.end(),
                     out.begin() + static_cast<std::ptrdiff_t>(begin),
                     [](char c) { return ascii::to_lower(static_cast<unsigned char>(c)); });
    } else {
      label_buffer.assign(label);
      char* converted = nullptr;
      const int rc =
          idn2_lookup_u8(reinterpret_cast<const std::uint8_t*>(label_buffer.c_str()),
                         reinterpret_cast<std::uint8_t**>(&converted), IDN2_NONTRANSITIONAL);
      const std::unique_ptr<char, decltype(&std::free)> owned(converted, &std::free);
      if (rc != IDN2_OK) return fail(std::string(kInvalidDomain));
      out += converted;
    }
    if (separator_length == 0) return {};
    out += '.';
    pos = end + separator_length;
  }
}

}  // namespace

Status Builder::parse_host(std::string_view input) {
  r_.host.clear();
  if (input.starts_with('[')) {
    if (!input.ends_with(']')) return fail(std::string(kInvalidIpv6));
    const auto address = parse_ipv6(input.substr(1, input.size() - 2));
    if (!address) return std::unexpected(address.error());
    append_ipv6(r_.host, *address);
    r_.host_kind = HostKind::ipv6;
    return {};
  }
  if (!r_.special) {
    // An opaque host keeps its escapes; "%" is allowed here, unlike in domains.
    if (kForbiddenHostCodePoints.find_in(input, 0) != input.size()) {
      return fail(std::string(kForbiddenHostCodePoint));
    }
    percent::encode(r_.host, input, percent::Set::c0_control);
    r_.host_kind = input.empty() ? HostKind::empty : HostKind::opaque;
    return {};
  }
  std::string_view decoded = input;
  if (input.find('%') != std::string_view::npos) {
    s_.decoded_host.clear();
    percent::decode(s_.decoded_host, input);
    decoded = s_.decoded_host;
  }
  // Undecodable bytes would become U+FFFD, which no domain may hold.
  if (!utf8::is_valid(decoded)) return fail(std::string(kInvalidDomain));
  if (auto status = domain_to_ascii(decoded, r_.host, s_.label); !status) return status;
  if (r_.host.empty()) return fail(std::string(kEmptyHost));
  if (kForbiddenDomainCodePoints.find_in(r_.host, 0) != r_.host.size()) {
    return fail(std::string(kForbiddenHostCodePoint));
  }
  if (ends_in_number(r_.host)) {
    const auto address = parse_ipv4(r_.host);
    if (!address) return std::unexpected(address.error());
    r_.host.clear();
    append_ipv4(r_.host, *address);
    r_.host_kind = HostKind::ipv4;
    return {};
  }
  r_.host_kind = HostKind::domain;
  return {};
}

}  // namespace ventrel::url
