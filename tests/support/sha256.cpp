/*
 * Hashes a string with OpenSSL's one-shot SHA256 and spells each digest byte high nibble first, so
 * 0x0a comes out as "0a".
 */
#include "support/sha256.hpp"

#include <openssl/sha.h>

namespace ventrel::testing {

std::string sha256_hex(const std::string& text) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  std::string out;
  for (const unsigned char byte : digest) {
    static constexpr char kHex[] = "0123456789abcdef";
    out += kHex[byte >> 4];
    out += kHex[byte & 0xF];
  }
  return out;
}

}  // namespace ventrel::testing
