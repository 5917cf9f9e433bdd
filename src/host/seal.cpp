/*
 * Signs text together with a path using HMAC-SHA256 under one key, and checks such signatures
 * later. The key is either drawn fresh from the system or read from a file, and both ways give an
 * error instead of a Seal when they get no usable key. Checking signs the same path and text
 * again, so a signature holds only under the same key.
 */
#include "host/seal.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <array>
#include <fstream>
#include <iterator>

#include "ventrel/support/base64.hpp"

namespace host {

namespace {

constexpr std::size_t kKeyBytes = 32;
constexpr std::size_t kMaxKeyFileBytes = 4096;

}  // namespace

ventrel::Result<Seal> Seal::random() {
  std::string key(kKeyBytes, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(key.data()), static_cast<int>(key.size())) != 1)
    return ventrel::fail("the system's random source failed");
  return Seal(std::move(key));
}

ventrel::Result<Seal> Seal::from_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return ventrel::fail("cannot read " + path);
  std::string key;
  // One byte more than the limit is asked for: a file of exactly 4096 bytes passes, while a longer
  // one fills all 4097 and is refused without being read whole.
  key.resize(kMaxKeyFileBytes + 1);
  in.read(key.data(), static_cast<std::streamsize>(key.size()));
  // A file shorter than the buffer sets the end and fail bits, which is normal here; only the bad
  // bit means a read error.
  if (in.bad()) return ventrel::fail("cannot read " + path);
  key.resize(static_cast<std::size_t>(in.gcount()));
  if (key.size() > kMaxKeyFileBytes)
    return ventrel::fail(path + " is larger than " + std::to_string(kMaxKeyFileBytes) + " bytes");
  // The newline goes first, so that the carriage return of a "\r\n" ending is then last and goes
  // too. The minimum length is checked after this: 31 characters and a newline are too few.
  if (key.ends_with('\n')) key.pop_back();
  if (key.ends_with('\r')) key.pop_back();
  if (key.size() < kKeyBytes)
    return ventrel::fail(path + " holds fewer than " + std::to_string(kKeyBytes) +
                         " bytes: make one with `openssl rand -hex 32`");
  return Seal(std::move(key));
}

std::string Seal::sign(std::string_view path, std::string_view text) const {
  // The path's length first, so that no other split of the same bytes signs alike.
  std::string message = std::to_string(path.size()) + ":";
  message += path;
  message += text;
  std::array<unsigned char, EVP_MAX_MD_SIZE> mac{};
  unsigned int size = 0;
  HMAC(EVP_sha256(), key_.data(), static_cast<int>(key_.size()),
       reinterpret_cast<const unsigned char*>(message.data()), message.size(), mac.data(), &size);
  return ventrel::base64::url(std::string_view(reinterpret_cast<const char*>(mac.data()), size),
                              ventrel::base64::Padding::Drop);
}

bool Seal::verify(std::string_view path, std::string_view text, std::string_view signature) const {
  const auto expected = sign(path, text);
  // The sizes must match first, because CRYPTO_memcmp reads the same number of bytes from both
  // sides.
  return signature.size() == expected.size() &&
         CRYPTO_memcmp(signature.data(), expected.data(), expected.size()) == 0;
}

}  // namespace host
