/*
 * Finds a user's seed in a file and derives the matching public key as text. read_user_seed picks
 * out the line and passes it through user_public_key, which decodes the base32, checks length, CRC
 * and prefix, and lets OpenSSL compute the Ed25519 public key. encode_key then adds a fresh CRC
 * and encodes the result. The functions share constants but no changing state.
 */
#include "ventrel/nats/nkey.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <fstream>
#include <optional>
#include <utility>
#include <vector>

namespace ventrel::nats {

namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
// The value sits in the top five bits of the byte, which is what the first base32 character
// encodes: index 18 of the alphabet is S, index 20 is U.
constexpr std::uint8_t kSeedPrefix = 18 << 3;  // "S"
constexpr std::uint8_t kUserPrefix = 20 << 3;  // "U"
constexpr std::size_t kKeyBytes = 32;
constexpr std::size_t kMaxFileBytes = 16384;

// CRC-16/XMODEM, as nkeys check their bytes.
std::uint16_t crc16(const std::uint8_t* data, std::size_t size) {
  std::uint16_t crc = 0;
  for (std::size_t i = 0; i < size; ++i) {
    crc = static_cast<std::uint16_t>(crc ^ (data[i] << 8));
    for (int bit = 0; bit < 8; ++bit)
      crc = static_cast<std::uint16_t>((crc & 0x8000) != 0 ? (crc << 1) ^ 0x1021 : crc << 1);
  }
  return crc;
}

std::optional<std::vector<std::uint8_t>> base32_decode(std::string_view text) {
  std::vector<std::uint8_t> out;
  std::uint32_t buffer = 0;
  int bits = 0;
  for (const char c : text) {
    const auto at = kAlphabet.find(c);
    if (at == std::string_view::npos) return std::nullopt;
    // Older bits run off the top of the 32-bit buffer harmlessly, since only the lowest `bits` of
    // them are still wanted.
    buffer = (buffer << 5) | static_cast<std::uint32_t>(at);
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      // For "SU" the buffer is 18 * 32 + 20 = 596 with ten bits; shifting by two yields the byte
      // 149 and leaves two bits for the next one.
      out.push_back(static_cast<std::uint8_t>(buffer >> bits));
    }
  }
  // Leftover bits are dropped: a 36-byte seed takes 58 characters, or 290 bits, of which two are
  // padding.
  return out;
}

std::string base32_encode(const std::vector<std::uint8_t>& bytes) {
  std::string out;
  std::uint32_t buffer = 0;
  int bits = 0;
  for (const auto byte : bytes) {
    buffer = (buffer << 8) | byte;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      out += kAlphabet[(buffer >> bits) & 31];
    }
  }
  // Pads the last group with zero bits on the right. The 35 bytes of a public key make exactly 56
  // characters and skip this.
  if (bits > 0) out += kAlphabet[(buffer << (5 - bits)) & 31];
  return out;
}

}  // namespace

std::string encode_key(std::vector<std::uint8_t> bytes) {
  const auto sum = crc16(bytes.data(), bytes.size());
  // Low byte first, the order in which user_public_key reads it back: a sum of 0x1234 is stored as
  // 34 12.
  bytes.push_back(static_cast<std::uint8_t>(sum & 0xff));
  bytes.push_back(static_cast<std::uint8_t>(sum >> 8));
  return base32_encode(bytes);
}

Result<std::string> user_public_key(std::string_view seed) {
  const auto raw = base32_decode(seed);
  // Two prefix bytes, the key and two check bytes make 36; the fixed indexes below rely on this
  // test.
  if (!raw || raw->size() != 2 + kKeyBytes + 2) return fail("not an nkey seed");
  const std::uint16_t check = static_cast<std::uint16_t>((*raw)[34] | ((*raw)[35] << 8));
  if (crc16(raw->data(), 34) != check) return fail("not an nkey seed: its check does not match");
  // A seed's kind straddles two bytes, three bits in the first and five in the second. For "SU"
  // the first byte is 149: its top five bits give 144, the seed prefix, and its low three, 5,
  // become 160, the user prefix, when the second byte adds nothing.
  const auto kind = static_cast<std::uint8_t>((((*raw)[0] & 7) << 5) | (((*raw)[1] & 0xf8) >> 3));
  if (((*raw)[0] & 0xf8) != kSeedPrefix || kind != kUserPrefix)
    return fail("not a user's nkey seed (one that starts with SU)");

  EVP_PKEY* key =
      EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, raw->data() + 2, kKeyBytes);
  if (key == nullptr) return fail("the nkey seed is not an Ed25519 key");
  // The key is written from index 1 on, leaving the first byte for the prefix.
  std::vector<std::uint8_t> public_key(1 + kKeyBytes);
  std::size_t size = kKeyBytes;
  const bool got = EVP_PKEY_get_raw_public_key(key, public_key.data() + 1, &size) == 1;
  EVP_PKEY_free(key);
  if (!got || size != kKeyBytes) return fail("the nkey seed is not an Ed25519 key");
  public_key[0] = kUserPrefix;
  return encode_key(std::move(public_key));
}

Result<std::string> read_user_seed(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail("cannot read " + path);
  // One byte more than the limit, so a file that is too large shows itself without being read
  // whole.
  std::string text(kMaxFileBytes + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  // A file shorter than the buffer sets the end and fail flags, which is normal here; only bad
  // means a read error.
  if (in.bad()) return fail("cannot read " + path);
  text.resize(static_cast<std::size_t>(in.gcount()));
  if (text.size() > kMaxFileBytes) return fail(path + " is too large for an nkey seed file");
  std::optional<std::string> seed;
  std::size_t at = 0;
  while (at < text.size()) {
    auto end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + at, end - at);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t'))
      line.remove_suffix(1);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    if (line.starts_with("SU")) {
      if (seed) return fail(path + " holds more than one user nkey seed");
      seed = std::string(line);
    }
    at = end + 1;
  }
  OPENSSL_cleanse(text.data(), text.size());
  if (!seed) return fail(path + " holds no user nkey seed (a line starting with SU)");
  // The derived key is discarded; the call is made for its checks, so a mistyped seed fails here
  // with the path in the message.
  if (auto checked = user_public_key(*seed); !checked)
    return fail_with(path + ": ", checked.error());
  return std::move(*seed);
}

}  // namespace ventrel::nats
