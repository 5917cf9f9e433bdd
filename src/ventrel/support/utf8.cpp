#include "ventrel/support/utf8.hpp"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace ventrel::utf8 {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the well-formed sequence starting at `pos`, or 0 when the bytes there
// start no well-formed sequence; `invalid_length` is then how many bytes form the
// maximal subpart to replace by one U+FFFD.
std::size_t sequence_length(std::string_view bytes, std::size_t pos, std::size_t& invalid_length) {
  const auto lead = static_cast<unsigned char>(bytes[pos]);
  invalid_length = 1;
  if (lead < 0x80) return 1;
  std::size_t needed;
  unsigned char lower = 0x80, upper = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    needed = 1;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    needed = 2;
    if (lead == 0xE0) lower = 0xA0;
    if (lead == 0xED) upper = 0x9F;  // surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    needed = 3;
    if (lead == 0xF0) lower = 0x90;
    if (lead == 0xF4) upper = 0x8F;  // above U+10FFFF
  } else {
    return 0;
  }
  for (std::size_t i = 1; i <= needed; ++i) {
    if (pos + i >= bytes.size()) return 0;
    const auto b = static_cast<unsigned char>(bytes[pos + i]);
    if (b < lower || b > upper) return 0;
    lower = 0x80;
    upper = 0xBF;
    invalid_length = i + 1;
  }
  return needed + 1;
}

}  // namespace

bool is_valid(std::string_view bytes) {
  std::size_t pos = 0;
  // Most text is ASCII: skip it eight bytes at a time.
  for (std::uint64_t word; pos + 8 <= bytes.size(); pos += 8) {
    std::memcpy(&word, bytes.data() + pos, 8);
    if (word & 0x8080808080808080u) break;
  }
  while (pos < bytes.size()) {
    if (static_cast<unsigned char>(bytes[pos]) < 0x80) {
      ++pos;
      continue;
    }
    std::size_t invalid_length;
    const std::size_t length = sequence_length(bytes, pos, invalid_length);
    if (length == 0) return false;
    pos += length;
  }
  return true;
}

void append_replacing_invalid(std::string& out, std::string_view bytes) {
  std::size_t pos = 0, run = 0;  // [run, pos) is well-formed and not yet copied
  while (pos < bytes.size()) {
    if (static_cast<unsigned char>(bytes[pos]) < 0x80) {
      ++pos;
      continue;
    }
    std::size_t invalid_length;
    const std::size_t length = sequence_length(bytes, pos, invalid_length);
    if (length != 0) {
      pos += length;
      continue;
    }
    out.append(bytes.substr(run, pos - run));
    out += kReplacement;
    pos += invalid_length;
    run = pos;
  }
  out.append(bytes.substr(run));
}

std::uint32_t next_code_point(std::string_view bytes, std::size_t& pos) {
  std::size_t invalid_length;
  const std::size_t length = sequence_length(bytes, pos, invalid_length);
  if (length == 0) {
    pos += invalid_length;
    return 0xFFFD;
  }
  const auto lead = static_cast<unsigned char>(bytes[pos]);
  std::uint32_t cp = length == 1 ? lead : lead & (0xFFu >> (length + 1));
  for (std::size_t i = 1; i < length; ++i)
    cp = (cp << 6) | (static_cast<unsigned char>(bytes[pos + i]) & 0x3Fu);
  pos += length;
  return cp;
}

}  // namespace ventrel::utf8
