/*
 * Turns a URL string, optionally relative to a base, into one normalized string plus the offsets
 * of its parts, and edits the query of such a result in place. Parsing cleans the input, runs a
 * character-driven state machine that fills a per-thread Record, then copies the record into a
 * fresh Url, so the next parse can reuse the scratch space. Hosts take a side path: brackets and
 * scheme decide whether they end up as IPv6, opaque, IPv4 or domain text. The query edits rely on
 * the stored offsets and must keep them in step with the string.
 */
#include "ventrel/support/url.hpp"

#include <idn2.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdlib>
#include <initializer_list>
#include <memory>

#include "ventrel/support/form.hpp"
#include "ventrel/support/percent_encoding.hpp"
#include "ventrel/support/utf8.hpp"

namespace ventrel::url {

namespace {

constexpr std::string_view kNoBase = "relative URL without a base";
constexpr std::string_view kOpaqueBase = "relative URL with a cannot-be-a-base base";
constexpr std::string_view kEmptyHost = "empty host";
constexpr std::string_view kInvalidPort = "invalid port number";
constexpr std::string_view kInvalidIpv4 = "invalid IPv4 address";
constexpr std::string_view kInvalidIpv6 = "invalid IPv6 address";
constexpr std::string_view kForbiddenHostCodePoint = "forbidden host code point";
constexpr std::string_view kInvalidDomain = "invalid international domain name";

// End of input as the at helpers report it. They widen bytes through unsigned char to 0..255, so
// -1 cannot be confused with a NUL byte or with 0xFF.
constexpr int kEof = -1;

// A scheme with its own rules: a backslash acts as a slash, a non-empty host is read as a domain
// or IP address, and a port equal to default_port is dropped.
struct Special {
  std::string_view scheme;
  int default_port;  // -1: none
};

constexpr Special kSpecialSchemes[] = {
    {"ftp", 21}, {"file", -1}, {"http", 80}, {"https", 443}, {"ws", 80}, {"wss", 443},
};

// Compares exactly, so the scheme must already be in lower case. The result points into a static
// table and is null for a scheme that is not special.
const Special* find_special(std::string_view scheme) {
  for (const auto& s : kSpecialSchemes) {
    if (s.scheme == scheme) return &s;
  }
  return nullptr;
}

// A set of bytes to search for: std::string_view::find_first_of calls memchr on the set
// once per byte searched, which costs more than parsing a short URL.
class ByteSet {
 public:
  constexpr explicit ByteSet(std::string_view bytes) {
    for (const char c : bytes) has_[static_cast<unsigned char>(c)] = true;
  }
  constexpr void add(unsigned char c) { has_[c] = true; }
  // The first position at or after `pos` holding a byte of the set, or the size.
  [[nodiscard]] std::size_t find_in(std::string_view text, std::size_t pos) const {
    while (pos < text.size() && !has_[static_cast<unsigned char>(text[pos])]) ++pos;
    return pos;
  }

 private:
  std::array<bool, 256> has_{};
};

constexpr ByteSet kTabOrNewline("\t\n\r");
constexpr ByteSet kSpecialPathEnd("/\\?#");
constexpr ByteSet kPathEnd("/?#");
constexpr ByteSet kOpaquePathEnd("?#");
constexpr ByteSet kQueryEnd("#");
// The backslash stops the scan for every scheme; in a non-special URL the authority state then
// simply scans on from the next byte.
constexpr ByteSet kAuthorityStops("@/?#\\");
// The brackets are stops because the host state must know whether a colon starts a port or belongs
// to an IPv6 address.
constexpr ByteSet kHostStops(":[]/?#\\");

bool is_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(int c) { return c >= '0' && c <= '9'; }
bool is_hex(int c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Expects a character that passed is_hex. Setting bit 0x20 folds upper case onto lower: 'F' (0x46)
// becomes 'f' (0x66), giving 15.
int hex_value(int c) { return is_digit(c) ? c - '0' : (c | 0x20) - 'a' + 10; }
char lower(int c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c); }

bool equals_lower(std::string_view text, std::string_view lower_case) {
  return text.size() == lower_case.size() &&
         std::equal(text.begin(), text.end(), lower_case.begin(),
                    [](char a, char b) { return lower(static_cast<unsigned char>(a)) == b; });
}

bool is_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}

bool is_normalized_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_alpha(s[0]) && s[1] == ':';
}

// A drive counts when the text ends after it or a separator follows: "C:/x" and "C|" pass, "C:x"
// does not.
bool starts_with_windows_drive_letter(std::string_view s) {
  return s.size() >= 2 && is_windows_drive_letter(s.substr(0, 2)) &&
         (s.size() == 2 || s[2] == '/' || s[2] == '\\' || s[2] == '?' || s[2] == '#');
}

bool is_single_dot_segment(std::string_view s) { return s == "." || equals_lower(s, "%2e"); }

bool is_double_dot_segment(std::string_view s) {
  return s == ".." || equals_lower(s, ".%2e") || equals_lower(s, "%2e.") ||
         equals_lower(s, "%2e%2e");
}

// The length is spelled out because the set starts with a NUL byte, which would otherwise end the
// string at once.
constexpr ByteSet kForbiddenHostCodePoints(std::string_view("\0\t\n\r #/:<>?@[\\]^|", 17));

// Domains are checked after percent-decoding, so a "%" still present is refused: "%2541" decodes
// to "%41" and fails.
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
    // A bare "0x" leaves no digits and yields 0; "0x10" yields 16.
    s.remove_prefix(2);
  } else if (s.size() >= 2 && s[0] == '0') {
    // A lone "0" is too short for this case and stays decimal. "010" yields 8, and "08" fails
    // because 8 is not an octal digit.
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
    // Clamping at each digit bounds the intermediate result by 2^32 * 16 + 15, so 64 bits suffice
    // however long the part is.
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

// Accepts one to four parts, the last of which fills the bytes the others leave over. In "127.1"
// count is 2, so 1 lands in the low three bytes and 127 in the top one: 127.0.0.1.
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
  // The last part must fit in 5 - count bytes: below 2^32 for one part, 2^24 for two, 2^8 for
  // four. A number held at 2^32 fails here even when it stands alone.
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

// Takes the text between the brackets. Pieces are stored from the left as they are read; "::" just
// records its position in compress, and the pieces after it are moved to the right end once their
// number is known.
Result<Ipv6> parse_ipv6(std::string_view s) {
  const auto invalid = [] { return fail(std::string(kInvalidIpv6)); };
  const auto at = [&](std::size_t i) {
    return i < s.size() ? static_cast<unsigned char>(s[i]) : kEof;
  };
  Ipv6 address{};
  std::size_t piece = 0, p = 0;
  std::optional<std::size_t> compress;
  // A leading colon is valid only as part of "::". Here and below, ++piece makes the "::" stand
  // for at least one zero piece.
  if (at(p) == ':') {
    if (at(p + 1) != ':') return invalid();
    p += 2;
    compress = ++piece;
  }
  while (at(p) != kEof) {
    // Eight pieces fill the address, so further text is an error. This also keeps piece a valid
    // index for the writes below.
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
      // The digits just read as hex belong to the first decimal number, so step back and read them
      // again.
      p -= length;
      int numbers_seen = 0;
      while (at(p) != kEof) {
        if (numbers_seen > 0) {
          if (at(p) != '.' || numbers_seen >= 4) return invalid();
          ++p;
        }
        if (!is_digit(at(p))) return invalid();
        // -1 means no digit yet, which sets the start apart from a first 0: "0" passes and "01"
        // fails.
        int part = -1;
        while (is_digit(at(p))) {
          const int digit = at(p) - '0';
          if (part == 0) return invalid();  // no leading zeros
          part = part < 0 ? digit : part * 10 + digit;
          if (part > 255) return invalid();
          ++p;
        }
        // Two decimal numbers share a 16-bit piece: 1 then 2 gives 1 * 256 + 2 = 0x0102.
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + part);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return invalid();
      break;
    }
    if (at(p) == ':') {
      ++p;
      // A single colon needs something after it: "1:" fails, while in "1::" the next pass sees the
      // second colon.
      if (at(p) == kEof) return invalid();
    } else if (at(p) != kEof) {
      return invalid();
    }
    address[piece++] = static_cast<std::uint16_t>(value);
  }
  if (compress) {
    // swaps counts the pieces read after the "::". For "::1", compress is 1 and piece is 2, so one
    // swap moves address[1] to address[7] and puts a zero in its place.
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
    // The strict comparison keeps the earlier of two equal runs: 2001:db8:0:0:1:0:0:1 becomes
    // [2001:db8::1:0:0:1]. best starts at 1, so a lone zero piece is written as 0.
    if (j - i > best) {
      best = j - i;
      compress = i;
    }
    i = j == i ? i + 1 : j;
  }
  out += '[';
  for (std::size_t i = 0; i < 8; ++i) {
    if (i == compress) {
      // The piece before the run has already written one colon, so one more completes the "::"; at
      // the start there is none yet.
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
    // Expects valid UTF-8, where these two values occur only as lead bytes, so a match cannot
    // begin inside another character.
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
    // An ASCII "xn--" label still goes to libidn2, because its encoded form has to be checked and
    // not just lower-cased.
    if (is_ascii(label) && !(label.size() >= 4 && equals_lower(label.substr(0, 4), "xn--"))) {
      const std::size_t begin = out.size();
      out += label;
      std::transform(out.begin() + static_cast<std::ptrdiff_t>(begin), out.end(),
                     out.begin() + static_cast<std::ptrdiff_t>(begin),
                     [](char c) { return lower(static_cast<unsigned char>(c)); });
    } else {
      label_buffer.assign(label);
      char* converted = nullptr;
      const int rc =
          idn2_lookup_u8(reinterpret_cast<const std::uint8_t*>(label_buffer.c_str()),
                         reinterpret_cast<std::uint8_t**>(&converted), IDN2_NONTRANSITIONAL);
      // Takes ownership before rc is tested, so the buffer is freed on both ways out; free accepts
      // a null pointer.
      const std::unique_ptr<char, decltype(&std::free)> owned(converted, &std::free);
      if (rc != IDN2_OK) return fail(std::string(kInvalidDomain));
      out += converted;
    }
    // A trailing dot survives: "a." yields the label "a", the dot, and then an empty last label.
    if (separator_length == 0) return {};
    out += '.';
    pos = end + separator_length;
  }
}

// Scratch space reused by every parse on a thread, so that a parse in steady state
// allocates only the URL it returns.
struct Record {
  // Component text in its encoded form, without delimiters, except that a non-opaque path carries
  // the "/" before its segments.
  std::string scheme, username, password, host, path, query, fragment;
  const Special* special = nullptr;
  HostKind host_kind = HostKind::none;
  std::optional<std::uint16_t> port;
  // The flags keep a bare "?" or "#" apart from none at all, since the string is empty in both
  // cases.
  bool opaque_path = false, has_query = false, has_fragment = false;

  void reset() {
    scheme.clear();
    username.clear();
    password.clear();
    host.clear();
    path.clear();
    query.clear();
    fragment.clear();
    special = nullptr;
    host_kind = HostKind::none;
    port.reset();
    opaque_path = has_query = has_fragment = false;
  }
};

struct Scratch {
  Record record;
  // The buffers are separate because a step may read a view of one while it writes another:
  // sanitized can be filled from input, and label from decoded_host.
  std::string input, sanitized, decoded_host, label;

  // Gives memory back after an unusually long URL rather than keeping it per thread.
  void trim() {
    constexpr std::size_t kKeep = 64 * 1024;
    for (std::string* s :
         {&record.scheme, &record.username, &record.password, &record.host, &record.path,
          &record.query, &record.fragment, &input, &sanitized, &decoded_host, &label}) {
      // Swapping with an empty temporary releases the memory; clear would keep the capacity.
      if (s->capacity() > kKeep) std::string().swap(*s);
    }
  }
};

}  // namespace

// Runs a single parse. It borrows the scratch space and the base for that time and owns neither;
// base_ is null when the caller gave none.
class Builder {
 public:
  static Result<Url> parse(std::string_view input, const Url* base);

 private:
  // There is no final state: a parse ends once a state has handled the end of the input without
  // stepping back. To let the next state handle the same character, a state moves p back by one.
  enum class State {
    scheme_start,
    scheme,
    no_scheme,
    special_relative_or_authority,
    path_or_authority,
    relative,
    relative_slash,
    special_authority_slashes,
    special_authority_ignore_slashes,
    authority,
    host,
    port,
    file,
    file_slash,
    file_host,
    path_start,
    path,
    opaque_path,
    query,
    fragment,
  };

  Builder(Scratch& scratch, const Url* base) : s_(scratch), r_(scratch.record), base_(base) {}

  std::string_view preprocess(std::string_view input);
  Result<Url> run(std::string_view input);
  Status parse_host(std::string_view input);
  void shorten_path();
  void copy_base_authority();
  void copy_base_query();
  void start_query();
  void start_fragment();
  Url serialize() const;

  Scratch& s_;
  Record& r_;
  const Url* base_;
};

// Drops leading and trailing C0 controls and spaces and every tab and newline, and
// replaces bytes that are not UTF-8, copying only when something changes.
std::string_view Builder::preprocess(std::string_view input) {
  const auto is_c0_or_space = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
  while (!input.empty() && is_c0_or_space(input.front())) input.remove_prefix(1);
  while (!input.empty() && is_c0_or_space(input.back())) input.remove_suffix(1);
  if (kTabOrNewline.find_in(input, 0) != input.size()) {
    s_.input.clear();
    for (const char c : input) {
      if (c != '\t' && c != '\n' && c != '\r') s_.input += c;
    }
    input = s_.input;
  }
  if (!utf8::is_valid(input)) {
    // This needs a second buffer, since input may already be a view of s_.input.
    s_.sanitized.clear();
    utf8::append_replacing_invalid(s_.sanitized, input);
    input = s_.sanitized;
  }
  return input;
}

// Fills host and host_kind from the raw host text. Brackets select IPv6, a non-special scheme
// gives an opaque host, and the rest is decoded, converted to ASCII and then tried as IPv4. After
// a failure host may hold partial text.
Status Builder::parse_host(std::string_view input) {
  r_.host.clear();
  if (input.starts_with('[')) {
    // The host state tracks brackets without demanding that they close, so "[::1" gets this far.
    if (!input.ends_with(']')) return fail(std::string(kInvalidIpv6));
    const auto address = parse_ipv6(input.substr(1, input.size() - 2));
    if (!address) return fail(address.error().message);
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
  // Decoding precedes the conversion, so escaped characters act like plain ones: "%31%32%37.1"
  // becomes "127.1" and ends up as 127.0.0.1.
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
  // A host that ends in a number must parse as IPv4 or fail; it does not fall back to a domain.
  if (ends_in_number(r_.host)) {
    const auto address = parse_ipv4(r_.host);
    if (!address) return fail(address.error().message);
    r_.host.clear();
    append_ipv4(r_.host, *address);
    r_.host_kind = HostKind::ipv4;
    return {};
  }
  r_.host_kind = HostKind::domain;
  return {};
}

// Removes the last path segment, except a file URL's lone drive letter ("C:").
void Builder::shorten_path() {
  auto& path = r_.path;
  if (path.empty()) return;
  // A non-empty path starts with "/" here, so rfind finds one. In a file URL "/C:" stays as it is,
  // while "/C:/a" is cut to "/C:".
  const std::size_t last = path.rfind('/');
  if (last == 0 && r_.special && r_.special->scheme == "file" &&
      is_normalized_windows_drive_letter(std::string_view(path).substr(1))) {
    return;
  }
  path.resize(last);
}

// Needs a non-null base_. The path is left to the caller, since "/x" keeps the base's authority
// but replaces its path.
void Builder::copy_base_authority() {
  r_.username = base_->username();
  r_.password = base_->password();
  r_.host = base_->host();
  r_.host_kind = base_->host_kind();
  r_.port = base_->port();
}

void Builder::copy_base_query() {
  const auto query = base_->query();
  r_.has_query = query.has_value();
  r_.query = query.value_or("");
}

void Builder::start_query() {
  r_.has_query = true;
  r_.query.clear();
}

void Builder::start_fragment() {
  r_.has_fragment = true;
  r_.fragment.clear();
}

// Walks the input once, apart from single steps back and two rewinds: to the start when there
// turns out to be no scheme, and to the start of the host once the credentials are split off. The
// input comes from preprocess, so it is valid UTF-8 without tabs or newlines.
Result<Url> Builder::run(std::string_view input) {
  r_.reset();
  const auto n = static_cast<std::ptrdiff_t>(input.size());
  // Positions past the end read as kEof, so peeking at p + 1 needs no check of its own.
  const auto at = [&](std::ptrdiff_t i) {
    return i < n ? static_cast<unsigned char>(input[static_cast<std::size_t>(i)]) : kEof;
  };
  const auto from = [&](std::ptrdiff_t i) { return input.substr(static_cast<std::size_t>(i)); };
  const auto between = [&](std::ptrdiff_t begin, std::ptrdiff_t end) {
    return input.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin));
  };
  // The end of the run starting at `i` that holds none of `stops`.
  const auto run_end = [&](std::ptrdiff_t i, const ByteSet& stops) {
    return static_cast<std::ptrdiff_t>(stops.find_in(input, static_cast<std::size_t>(i)));
  };

  State state = State::scheme_start;
  std::ptrdiff_t buffer_begin = 0;  // the buffer of the authority, host and port states
  bool at_sign_seen = false, inside_brackets = false, password_token_seen = false;
  bool segment_open = false;
  std::size_t segment_begin = 0;  // the "/" before the path segment being read

  // p reaches n for one extra pass, in which the state sees kEof. A step back there leaves p at n
  // - 1, so the next state sees the end too.
  for (std::ptrdiff_t p = 0;; ++p) {
    const int c = at(p);
    switch (state) {
      case State::scheme_start:
        if (is_alpha(c)) {
          r_.scheme += lower(c);
          state = State::scheme;
        } else {
          state = State::no_scheme;
          --p;
        }
        break;

      case State::scheme:
        if (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.') {
          r_.scheme += lower(c);
        } else if (c == ':') {
          r_.special = find_special(r_.scheme);
          if (r_.scheme == "file") {
            state = State::file;
          } else if (r_.special && base_ && base_->scheme() == r_.scheme) {
            state = State::special_relative_or_authority;
          } else if (r_.special) {
            state = State::special_authority_slashes;
          } else if (at(p + 1) == '/') {
            state = State::path_or_authority;
            ++p;
          } else {
            r_.opaque_path = true;
            state = State::opaque_path;
          }
        } else {
          // Not a scheme after all: read the whole input again as relative.
          r_.scheme.clear();
          state = State::no_scheme;
          p = -1;
        }
        break;

      case State::no_scheme:
        if (!base_) return fail(std::string(kNoBase));
        if (base_->has_opaque_path()) {
          // An opaque path gives nothing to resolve against, so a fragment is the one relative
          // form accepted: "#f" on "mailto:a" gives "mailto:a#f".
          if (c != '#') return fail(std::string(kOpaqueBase));
          r_.scheme = base_->scheme();
          r_.special = find_special(r_.scheme);
          r_.path = base_->path();
          r_.opaque_path = true;
          copy_base_query();
          start_fragment();
          state = State::fragment;
        } else {
          state = base_->scheme() == "file" ? State::file : State::relative;
          --p;
        }
        break;

      case State::special_relative_or_authority:
        if (c == '/' && at(p + 1) == '/') {
          state = State::special_authority_ignore_slashes;
          ++p;
        } else {
          state = State::relative;
          --p;
        }
        break;

      case State::path_or_authority:
        if (c == '/') {
          state = State::authority;
          buffer_begin = p + 1;
        } else {
          state = State::path;
          --p;
        }
        break;

      case State::relative:
        // A base is certain here: both ways into this state have tested for one.
        r_.scheme = base_->scheme();
        r_.special = find_special(r_.scheme);
        if (c == '/' || (r_.special && c == '\\')) {
          state = State::relative_slash;
        } else {
          // Starts from the base and overrides what the input replaces, so empty input gives the
          // base without its fragment.
          copy_base_authority();
          r_.path = base_->path();
          copy_base_query();
          if (c == '?') {
            start_query();
            state = State::query;
          } else if (c == '#') {
            start_fragment();
            state = State::fragment;
          } else if (c != kEof) {
            // A new path makes the base's query stale, and dropping the last segment makes room
            // for the new one: "c" on "/a/b?q" gives "/a/c".
            r_.has_query = false;
            r_.query.clear();
            shorten_path();
            state = State::path;
            --p;
          }
        }
        break;

      case State::relative_slash:
        if (r_.special && (c == '/' || c == '\\')) {
          state = State::special_authority_ignore_slashes;
        } else if (c == '/') {
          state = State::authority;
          buffer_begin = p + 1;
        } else {
          copy_base_authority();
          state = State::path;
          --p;
        }
        break;

      case State::special_authority_slashes:
        state = State::special_authority_ignore_slashes;
        if (c == '/' && at(p + 1) == '/') {
          ++p;
        } else {
          --p;
        }
        break;

      case State::special_authority_ignore_slashes:
        if (c != '/' && c != '\\') {
          state = State::authority;
          buffer_begin = p;
          --p;
        }
        break;

      case State::authority:
        if (c == '@') {
          // Credentials: everything up to the last "@"; an earlier "@" is kept as "%40".
          std::string& current = password_token_seen ? r_.password : r_.username;
          // For "a@b:c@h" the first "@" stores the username "a". The second extends it to "a%40b",
          // and the colon then starts the password "c".
          if (at_sign_seen) current += "%40";
          at_sign_seen = true;
          std::string_view buffer = between(buffer_begin, p);
          if (!password_token_seen) {
            const auto colon = buffer.find(':');
            percent::encode(r_.username, buffer.substr(0, colon), percent::Set::userinfo);
            if (colon != std::string_view::npos) {
              password_token_seen = true;
              buffer.remove_prefix(colon + 1);
              percent::encode(r_.password, buffer, percent::Set::userinfo);
            }
          } else {
            percent::encode(r_.password, buffer, percent::Set::userinfo);
          }
          buffer_begin = p + 1;
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (r_.special && c == '\\')) {
          if (at_sign_seen && p == buffer_begin) return fail(std::string(kEmptyHost));
          // The text after the last "@" was only scanned for delimiters, so the host state reads
          // it again from buffer_begin.
          p = buffer_begin - 1;
          state = State::host;
        } else {
          // The scan starts at p + 1 because c may itself be a stop, such as a backslash in a
          // non-special URL. Starting at p would return p, and the loop would stand still.
          p = run_end(p + 1, kAuthorityStops) - 1;  // nothing to do until then
        }
        break;

      case State::host:
        if (c == ':' && !inside_brackets) {
          if (p == buffer_begin) return fail(std::string(kEmptyHost));
          if (auto status = parse_host(between(buffer_begin, p)); !status)
            return std::unexpected(status.error());
          state = State::port;
          buffer_begin = p + 1;
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (r_.special && c == '\\')) {
          if (r_.special && p == buffer_begin) return fail(std::string(kEmptyHost));
          if (auto status = parse_host(between(buffer_begin, p)); !status)
            return std::unexpected(status.error());
          state = State::path_start;
          --p;
        } else if (c == '[') {
          inside_brackets = true;
        } else if (c == ']') {
          inside_brackets = false;
        } else {
          // Also reached for a colon inside brackets, which is passed over as part of the address.
          p = run_end(p + 1, kHostStops) - 1;  // nothing to do until then
        }
        break;

      case State::port:
        if (is_digit(c)) break;
        if (c == kEof || c == '/' || c == '?' || c == '#' || (r_.special && c == '\\')) {
          if (p != buffer_begin) {
            unsigned port = 0;
            for (const char digit : between(buffer_begin, p)) {
              // Holding the value at 65536 prevents overflow on long digit strings and still fails
              // the range test.
              port = std::min(port * 10 + static_cast<unsigned>(digit - '0'), 65536u);
            }
            if (port > 65535) return fail(std::string(kInvalidPort));
            if (r_.special && r_.special->default_port == static_cast<int>(port)) {
              r_.port.reset();
            } else {
              r_.port = static_cast<std::uint16_t>(port);
            }
          }
          state = State::path_start;
          --p;
        } else {
          return fail(std::string(kInvalidPort));
        }
        break;

      case State::file:
        r_.scheme = "file";
        r_.special = find_special(r_.scheme);
        r_.host.clear();
        r_.host_kind = HostKind::empty;
        if (c == '/' || c == '\\') {
          state = State::file_slash;
        } else if (base_ && base_->scheme() == "file") {
          r_.host = base_->host();
          r_.host_kind = base_->host_kind();
          r_.path = base_->path();
          copy_base_query();
          if (c == '?') {
            start_query();
            state = State::query;
          } else if (c == '#') {
            start_fragment();
            state = State::fragment;
          } else if (c != kEof) {
            r_.has_query = false;
            r_.query.clear();
            if (starts_with_windows_drive_letter(from(p))) {
              r_.path.clear();
            } else {
              shorten_path();
            }
            state = State::path;
            --p;
          }
        } else {
          state = State::path;
          --p;
        }
        break;

      case State::file_slash:
        if (c == '/' || c == '\\') {
          state = State::file_host;
          buffer_begin = p + 1;
        } else {
          if (base_ && base_->scheme() == "file") {
            r_.host = base_->host();
            r_.host_kind = base_->host_kind();
            const auto base_segments = base_->path_segments();
            if (!starts_with_windows_drive_letter(from(p)) && !base_segments.empty() &&
                is_normalized_windows_drive_letter(base_segments.front())) {
              r_.path += '/';
              r_.path += base_segments.front();
            }
          }
          state = State::path;
          --p;
        }
        break;

      case State::file_host:
        if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
          const std::string_view buffer = between(buffer_begin, p);
          --p;
          if (is_windows_drive_letter(buffer)) {
            // "file://C:/x": the drive letter is the first path segment, not a host.
            segment_begin = r_.path.size();
            r_.path += '/';
            r_.path += buffer;
            // The segment stays open so that the path state finishes it like the others, including
            // turning "C|" into "C:".
            segment_open = true;
            state = State::path;
          } else if (buffer.empty()) {
            r_.host.clear();
            r_.host_kind = HostKind::empty;
            state = State::path_start;
          } else {
            if (auto status = parse_host(buffer); !status) return std::unexpected(status.error());
            if (r_.host == "localhost") {
              r_.host.clear();
              r_.host_kind = HostKind::empty;
            }
            state = State::path_start;
          }
        }
        break;

      case State::path_start:
        if (r_.special) {
          state = State::path;
          if (c != '/' && c != '\\') --p;
        } else if (c == '?') {
          start_query();
          state = State::query;
        } else if (c == '#') {
          start_fragment();
          state = State::fragment;
        } else if (c != kEof) {
          state = State::path;
          if (c != '/') --p;
        }
        break;

      case State::path: {
        if (!segment_open) {
          segment_begin = r_.path.size();
          r_.path += '/';
          segment_open = true;
        }
        const bool slash = c == '/' || (r_.special && c == '\\');
        if (c == kEof || slash || c == '?' || c == '#') {
          const std::string_view segment = std::string_view(r_.path).substr(segment_begin + 1);
          // In "/a/b/../c" segment_begin is 4 for the dots: the path is cut to "/a/b", shortened
          // to "/a", and "/c" follows.
          if (is_double_dot_segment(segment)) {
            r_.path.resize(segment_begin);
            shorten_path();
            // A final dot segment leaves a slash behind: "/a/b/.." ends as "/a/".
            if (!slash) r_.path += '/';
          } else if (is_single_dot_segment(segment)) {
            r_.path.resize(segment_begin);
            if (!slash) r_.path += '/';
          } else if (segment_begin == 0 && r_.special && r_.special->scheme == "file" &&
                     is_windows_drive_letter(segment)) {
            r_.path[2] = ':';
          }
          segment_open = false;
          if (c == '?') {
            start_query();
            state = State::query;
          } else if (c == '#') {
            start_fragment();
            state = State::fragment;
          }
        } else {
          // Takes everything up to the next separator, so the following pass closes the segment.
          const auto end = run_end(p, r_.special ? kSpecialPathEnd : kPathEnd);
          percent::encode(r_.path, between(p, end), percent::Set::path);
          p = end - 1;
        }
        break;
      }

      case State::opaque_path:
        if (c == '?') {
          start_query();
          state = State::query;
        } else if (c == '#') {
          start_fragment();
          state = State::fragment;
        } else if (c != kEof) {
          const auto end = run_end(p, kOpaquePathEnd);
          percent::encode(r_.path, between(p, end), percent::Set::c0_control);
          p = end - 1;
        }
        break;

      case State::query:
        if (c == '#') {
          start_fragment();
          state = State::fragment;
        } else if (c != kEof) {
          const auto end = run_end(p, kQueryEnd);
          percent::encode(r_.query, between(p, end),
                          r_.special ? percent::Set::special_query : percent::Set::query);
          p = end - 1;
        }
        break;

      case State::fragment:
        if (c != kEof) {
          // A further "#" has no meaning here, so the rest is taken in one go; n - 1 lets the next
          // pass end the loop.
          percent::encode(r_.fragment, from(p), percent::Set::fragment);
          p = n - 1;
        }
        break;
    }
    if (p >= n) break;
  }
  return serialize();
}

Url Builder::serialize() const {
  Url url;
  std::string& href = url.href_;
  // The extra 16 covers delimiters and port, at most 13 characters: ":", "//", ":", "@", ":" with
  // five digits, "?" and "#".
  href.reserve(r_.scheme.size() + r_.username.size() + r_.password.size() + r_.host.size() +
               r_.path.size() + r_.query.size() + r_.fragment.size() + 16);
  href += r_.scheme;
  url.scheme_end_ = href.size();
  href += ':';
  if (r_.host_kind != HostKind::none) {
    href += "//";
    url.username_begin_ = href.size();
    href += r_.username;
    // Without a password its range is empty and sits at the end of the username.
    url.username_end_ = url.password_begin_ = url.password_end_ = href.size();
    if (!r_.password.empty()) {
      href += ':';
      url.password_begin_ = href.size();
      href += r_.password;
      url.password_end_ = href.size();
    }
    if (!r_.username.empty() || !r_.password.empty()) href += '@';
    url.host_begin_ = href.size();
    href += r_.host;
    url.host_end_ = href.size();
    if (r_.port) {
      href += ':';
      href += std::to_string(*r_.port);
    }
  } else {
    url.username_begin_ = url.username_end_ = url.password_begin_ = url.password_end_ =
        url.host_begin_ = url.host_end_ = href.size();
    // Without "/." a path starting with an empty segment would read back as a host.
    if (!r_.opaque_path && r_.path.starts_with("//")) href += "/.";
  }
  // Taken after a possible "/.", which therefore lies outside the path's range.
  url.path_begin_ = href.size();
  href += r_.path;
  url.path_end_ = href.size();
  if (r_.has_query) {
    url.query_begin_ = href.size();
    href += '?';
    href += r_.query;
  }
  if (r_.has_fragment) {
    url.fragment_begin_ = href.size();
    href += '#';
    href += r_.fragment;
  }
  url.port_ = r_.port;
  url.host_kind_ = r_.host_kind;
  url.special_ = r_.special != nullptr;
  url.opaque_path_ = r_.opaque_path;
  return url;
}

Result<Url> Builder::parse(std::string_view input, const Url* base) {
  thread_local Scratch scratch;
  Builder builder(scratch, base);
  auto url = builder.run(builder.preprocess(input));
  // The cleaned input may be a view into the scratch buffers, so trimming has to wait until run is
  // done.
  scratch.trim();
  return url;
}

// "/a//b" gives "a", "" and "b"; "/" gives one empty segment, and an opaque path gives none. The
// results are views and do not outlive the text they point into.
std::vector<std::string_view> Url::path_segments() const {
  std::vector<std::string_view> segments;
  if (opaque_path_) return segments;
  std::string_view rest = path();
  while (!rest.empty()) {
    rest.remove_prefix(1);  // the "/" before each segment
    const std::size_t end = std::min(rest.find('/'), rest.size());
    segments.push_back(rest.substr(0, end));
    rest.remove_prefix(end);
  }
  return segments;
}

// An offset of npos means no query, while a bare "?" gives an empty view.
std::optional<std::string_view> Url::query() const {
  if (query_begin_ == std::string::npos) return std::nullopt;
  const std::size_t end = fragment_begin_ == std::string::npos ? href_.size() : fragment_begin_;
  return slice(query_begin_ + 1, end);
}

std::optional<std::string_view> Url::fragment() const {
  if (fragment_begin_ == std::string::npos) return std::nullopt;
  return slice(fragment_begin_ + 1, href_.size());
}

void Url::replace_query(std::string_view text) {
  const std::size_t begin = path_end_;
  const std::size_t end = fragment_begin_ == std::string::npos ? href_.size() : fragment_begin_;
  href_.replace(begin, end - begin, text);
  query_begin_ = text.empty() ? std::string::npos : begin;
  if (fragment_begin_ != std::string::npos) fragment_begin_ = begin + text.size();
}

// An empty query leaves a bare "?", while nullopt removes it. The new text is complete before
// href_ changes, so query may be a view into this URL.
void Url::set_query(std::optional<std::string_view> query) {
  std::string text;
  if (query) {
    text += '?';
    percent::encode(text, *query, special_ ? percent::Set::special_query : percent::Set::query);
  }
  replace_query(text);
  // With nothing after it, an opaque path's trailing spaces would be trimmed off when the
  // URL is read again, as the standard's setter trims them.
  if (!query && opaque_path_ && fragment_begin_ == std::string::npos) {
    while (path_end_ > path_begin_ && href_[path_end_ - 1] == ' ') --path_end_;
    // With neither query nor fragment the path ends the string, so this cuts off nothing but the
    // spaces.
    href_.resize(path_end_);
  }
}

// Adds a form-encoded pair after the existing query, which is kept as it is: "?a=1" with b and 2
// becomes "?a=1&b=2".
void Url::append_form_pair(std::string_view name, std::string_view value) {
  std::string fragment;
  if (fragment_begin_ != std::string::npos) {
    // The fragment is set aside, "#" included, so the pair can be appended at the end of href_
    // before the fragment is put back at its new offset.
    fragment = href_.substr(fragment_begin_);
    href_.resize(fragment_begin_);
  }
  if (query_begin_ == std::string::npos) {
    query_begin_ = href_.size();
    href_ += '?';
  } else if (href_.size() > query_begin_ + 1) {
    // A bare "?" takes its first pair without a separator.
    href_ += '&';
  }
  form::append_encoded(href_, name);
  href_ += '=';
  form::append_encoded(href_, value);
  if (!fragment.empty()) {
    fragment_begin_ = href_.size();
    href_ += fragment;
  }
}

Result<Url> parse(std::string_view input) { return Builder::parse(input, nullptr); }

Result<Url> parse(std::string_view input, const Url& base) { return Builder::parse(input, &base); }

}  // namespace ventrel::url
