#pragma once

// Internal to the URL parser (src/ventrel/url): the record a parse fills, the scratch
// space it reuses, and the builder whose members parser.cpp (the state machine), host.cpp
// (host parsing) and url.cpp (serialization) define.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ventrel/support/ascii.hpp"
#include "ventrel/support/error.hpp"
#include "ventrel/url/url.hpp"

namespace ventrel::url {

inline constexpr int kEof = -1;
inline constexpr std::string_view kEmptyHost = "empty host";

struct Special {
  std::string_view scheme;
  int default_port;  // -1: none
};

inline constexpr Special kSpecialSchemes[] = {
    {"ftp", 21}, {"file", -1}, {"http", 80}, {"https", 443}, {"ws", 80}, {"wss", 443},
};

inline const Special* find_special(std::string_view scheme) {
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

inline constexpr ByteSet kTabOrNewline("\t\n\r");
inline constexpr ByteSet kSpecialPathEnd("/\\?#");
inline constexpr ByteSet kPathEnd("/?#");
inline constexpr ByteSet kOpaquePathEnd("?#");
inline constexpr ByteSet kQueryEnd("#");
inline constexpr ByteSet kAuthorityStops("@/?#\\");
inline constexpr ByteSet kHostStops(":[]/?#\\");

using ascii::hex_value;
using ascii::is_alpha;
using ascii::is_digit;
using ascii::is_hex;

// Scratch space reused by every parse on a thread, so that a parse in steady state
// allocates only the URL it returns.
struct Record {
  std::string scheme, username, password, host, path, query, fragment;
  const Special* special = nullptr;
  HostKind host_kind = HostKind::none;
  std::optional<std::uint16_t> port;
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
  std::string input, sanitized, decoded_host, label;

  // Gives memory back after an unusually long URL rather than keeping it per thread.
  void trim() {
    constexpr std::size_t kKeep = 64 * 1024;
    for (std::string* s :
         {&record.scheme, &record.username, &record.password, &record.host, &record.path,
          &record.query, &record.fragment, &input, &sanitized, &decoded_host, &label}) {
      if (s->capacity() > kKeep) std::string().swap(*s);
    }
  }
};

class Builder {
 public:
  static Result<Url> parse(std::string_view input, const Url* base);

 private:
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
  // "?" starts the query, "#" the fragment: true when `c` was one of them.
  bool starts_query_or_fragment(int c, State& state);
  // The URL's query set to null.
  void drop_query();
  Url serialize() const;

  Scratch& s_;
  Record& r_;
  const Url* base_;
};

}  // namespace ventrel::url
