/*
 * Escapes bytes as "%XX" and turns such escapes back into bytes. A table built at compile time
 * holds one mask per byte value, with a bit for each set that must escape it, so encode tests a
 * byte with one lookup and one AND. Encoding and decoding append to the caller's string and leave
 * what it already holds in place.
 */
#include "ventrel/url/percent_encoding.hpp"

#include <array>
#include <cstddef>

#include "ventrel/support/ascii.hpp"

namespace ventrel::percent {

namespace {

constexpr std::uint8_t bits(Set set) { return static_cast<std::uint8_t>(set); }

// For each byte, the sets that encode it.
constexpr std::array<std::uint8_t, 256> kTable = [] {
  std::array<std::uint8_t, 256> table{};
  const auto add = [&](std::string_view bytes, std::uint8_t sets) {
    for (const char c : bytes) table[static_cast<unsigned char>(c)] |= sets;
  };
  // The sets nest: c0_control within fragment within query within path within
  // userinfo within component within form; special_query is query plus "'".
  constexpr std::uint8_t from_c0 = 0xFF;
  constexpr std::uint8_t from_fragment = 0xFF & ~bits(Set::c0_control);
  constexpr std::uint8_t from_query = bits(Set::query) | bits(Set::special_query) |
                                      bits(Set::path) | bits(Set::userinfo) | bits(Set::component) |
                                      bits(Set::form);
  constexpr std::uint8_t from_path =
      bits(Set::path) | bits(Set::userinfo) | bits(Set::component) | bits(Set::form);
  constexpr std::uint8_t from_userinfo =
      bits(Set::userinfo) | bits(Set::component) | bits(Set::form);
  constexpr std::uint8_t from_component = bits(Set::component) | bits(Set::form);
  for (std::size_t b = 0; b < 0x20; ++b) table[b] = from_c0;
  for (std::size_t b = 0x7F; b < 0x100; ++b) table[b] = from_c0;
  add(" \"<>`", from_fragment);
  // The exception to the nesting: "`" is encoded in fragments and paths but not in queries. This
  // must follow the add call above, which sets the bits cleared here.
  table['`'] &= static_cast<std::uint8_t>(~(bits(Set::query) | bits(Set::special_query)));
  add("#", from_query);
  add("'", bits(Set::special_query));
  add("?{}", from_path);
  add("/:;=@[\\]^|", from_userinfo);
  add("$%&+,", from_component);
  add("!'()~", bits(Set::form));
  return table;
}();

constexpr char kHex[] = "0123456789ABCDEF";

}  // namespace

bool contains(Set set, unsigned char byte) { return (kTable[byte] & bits(set)) != 0; }

void append_escape(std::string& out, unsigned char byte) {
  const char escaped[3] = {'%', kHex[byte >> 4], kHex[byte & 0xF]};
  out.append(escaped, 3);
}

// "%" is in the component and form sets alone, so the others keep existing escapes, while
// component turns "%41" into "%2541".
void encode(std::string& out, std::string_view bytes, Set set) {
  const std::uint8_t mask = bits(set);
  encode_where(out, bytes, [mask](unsigned char b) { return (kTable[b] & mask) != 0; });
}

void encode_unreserved(std::string& out, std::string_view bytes) {
  encode_where(out, bytes, [](unsigned char b) {
    return !(ascii::is_alnum(b) || b == '-' || b == '.' || b == '_' || b == '~');
  });
}

void decode(std::string& out, std::string_view text) {
  std::size_t run = 0;
  // A "%" with fewer than two characters after it stays as text. Adding to i also avoids size() -
  // 2, which would wrap for short input.
  for (std::size_t i = 0; i + 2 < text.size(); ++i) {
    if (text[i] != '%') continue;
    const int high = ascii::hex_value(text[i + 1]), low = ascii::hex_value(text[i + 2]);
    if (high < 0 || low < 0) continue;
    out.append(text.substr(run, i - run));
    out += static_cast<char>(high * 16 + low);
    // Decoded output is not scanned again: "%2541" gives "%41".
    i += 2;
    run = i + 1;
  }
  out.append(text.substr(run));
}

}  // namespace ventrel::percent
