#include "ventrel/support/base64.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "ventrel/support/version.hpp"

namespace ventrel::base64 {

std::string url(std::string_view bytes, Padding padding) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()),
                                static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  if (padding == Padding::Drop) {
    while (!out.empty() && out.back() == '=') out.pop_back();
  }
  for (char& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return out;
}

}  // namespace ventrel::base64

namespace ventrel::support {

std::string openssl_version() { return OpenSSL_version(OPENSSL_VERSION); }

}  // namespace ventrel::support
