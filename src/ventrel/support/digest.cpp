/*
 * Turns raw bytes into printable text: digests pass through the hex writer, random bytes through
 * the URL-safe base64 encoder.
 */
#include "ventrel/support/digest.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdlib>
#include <vector>

#include "ventrel/support/base64.hpp"

namespace ventrel::digest {

std::string lower_hex(std::span<const unsigned char> bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const unsigned char byte : bytes) {
    // The high half comes first: 0xAF picks kHex[10], then kHex[15], giving "af".
    out += kHex[byte >> 4];
    out += kHex[byte & 0xF];
  }
  return out;
}

std::string sha256_hex(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  // SHA-256 over memory cannot fail short of the process running out of memory.
  EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha256(), nullptr);
  // SHA-256 sets size to 32, so the unused rest of the buffer stays out.
  return lower_hex({digest, size});
}

std::string random_token(std::size_t bytes) {
  std::vector<unsigned char> random(bytes);
  if (RAND_bytes(random.data(), static_cast<int>(random.size())) != 1) std::abort();
  // For 32 bytes, dropping the one padding character leaves 43 of 44.
  return base64::url({reinterpret_cast<const char*>(random.data()), random.size()},
                     base64::Padding::Drop);
}

}  // namespace ventrel::digest
