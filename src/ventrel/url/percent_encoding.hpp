#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace ventrel::percent {

// The URL Standard's percent-encode sets; each one contains the ones before it,
// except that the special-query set adds "'" to the query set only.
enum class Set : std::uint8_t {
  c0_control = 1 << 0,
  fragment = 1 << 1,
  query = 1 << 2,
  special_query = 1 << 3,
  path = 1 << 4,
  userinfo = 1 << 5,
  component = 1 << 6,
  form = 1 << 7,  // application/x-www-form-urlencoded
};

// Whether the byte is written percent-encoded in the set; every byte from 0x7F up is.
[[nodiscard]] bool contains(Set set, unsigned char byte);

// Appends "%XX" (upper-case hex) for the byte.
void append_escape(std::string& out, unsigned char byte);

// Appends the bytes, each byte for which `escaped(byte)` holds written by `write(out, byte)`
// and the runs between them copied whole.
template <class Escaped, class Write>
void encode_runs(std::string& out, std::string_view bytes, Escaped escaped, Write write) {
  std::size_t run = 0;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const auto b = static_cast<unsigned char>(bytes[i]);
    if (!escaped(b)) continue;
    out.append(bytes.substr(run, i - run));
    write(out, b);
    run = i + 1;
  }
  out.append(bytes.substr(run));
}

// Appends the bytes with each byte for which `escaped(byte)` holds written as "%XX".
template <class Escaped>
void encode_where(std::string& out, std::string_view bytes, Escaped escaped) {
  encode_runs(out, bytes, escaped, [](std::string& o, unsigned char b) { append_escape(o, b); });
}

// Appends the bytes with each byte of the set written as "%XX" (upper-case hex). The
// bytes are taken to be UTF-8 already.
void encode(std::string& out, std::string_view bytes, Set set);

// Appends the bytes with every byte outside RFC 3986's unreserved set (ASCII letters and
// digits, "-", ".", "_", "~") written as "%XX" (upper-case hex): a value that stays one
// piece of whatever part of a URL it is put into.
void encode_unreserved(std::string& out, std::string_view bytes);

// Appends the bytes with every "%" followed by two hex digits replaced by the byte it
// names; any other "%" stays as it is.
void decode(std::string& out, std::string_view text);

}  // namespace ventrel::percent
