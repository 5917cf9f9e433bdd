#include "ventrel/support/base64.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "ventrel/support/ascii.hpp"
#include "ventrel/support/version.hpp"

namespace ventrel::base64 {

std::string url(std::string_view bytes, Padding padding) {
  // Four characters per started group of three bytes, plus the NUL that EVP_EncodeBlock appends: 4
  // bytes need 8 + 1.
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

namespace {

// The bytes `text` encodes, with its padding or without, in the alphabet whose last two
// characters are `c62` and `c63`.
std::optional<std::string> decode(std::string_view text, char c62, char c63) {
  // Padding only at the end, and only to a whole group; without it a group of one
  // character cannot stand for a byte.
  std::size_t padding = 0;
  while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
  const auto body = text.substr(0, text.size() - padding);
  if (padding > 0 && text.size() % 4 != 0) return std::nullopt;
  if (body.size() % 4 == 1) return std::nullopt;
  std::string standard(body);
  for (char& c : standard) {
    if (c == c62)
      c = '+';
    else if (c == c63)
      c = '/';
    else if (!ascii::is_alnum(c))
      return std::nullopt;
  }
  while (standard.size() % 4 != 0) standard += '=';
  std::string out(standard.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(standard.data()),
                                static_cast<int>(standard.size()));
  if (n < 0) return std::nullopt;
  // EVP_DecodeBlock counts the bytes the padding stands for.
  out.resize(static_cast<std::size_t>(n) - (standard.size() - body.size()));
  return out;
}

}  // namespace

std::optional<std::string> from_url(std::string_view text) { return decode(text, '-', '_'); }

std::optional<std::string> from_standard(std::string_view text) { return decode(text, '+', '/'); }

}  // namespace ventrel::base64

namespace ventrel::support {

std::string openssl_version() { return OpenSSL_version(OPENSSL_VERSION); }

}  // namespace ventrel::support
