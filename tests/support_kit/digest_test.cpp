/*
 * Checks hexadecimal output, SHA-256 and random tokens. The first two are compared with fixed
 * expected text; tokens have no fixed value, so their length, alphabet and distinctness are
 * checked instead.
 */
#include "ventrel/support/digest.hpp"

#include <gtest/gtest.h>

#include <set>

namespace {

using namespace ventrel::digest;

// 0x00 and 0x0a would lose a digit without zero filling, and 0x80 and 0xff would go wrong if bytes
// were widened as signed values.
TEST(Digest, HexIsTwoLowercaseDigitsAByte) {
  const unsigned char bytes[] = {0x00, 0x0a, 0x7f, 0x80, 0xff};
  EXPECT_EQ(lower_hex(bytes), "000a7f80ff");
  EXPECT_EQ(lower_hex({}), "");
}

TEST(Digest, Sha256MatchesThePublishedVectors) {
  // The FIPS 180-2 examples, and a text with a NUL byte (its digest from coreutils' sha256sum).
  const struct {
    std::string text;
    const char* digest;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string("a\0b", 3), "59b271ae1bbcb1d31d41929817f4b16fb439eb4f31520b5ad1d5ce98920a7138"},
  };
  for (const auto& c : cases) EXPECT_EQ(sha256_hex(c.text), c.digest) << c.text.size();
}

// A token's argument counts random bytes, not characters: 16 bytes are 128 bits, which take 22
// characters of 6 bits each.
TEST(Digest, RandomTokensAreUrlSafeOfTheirLengthAndDiffer) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    const auto token = random_token(32);
    EXPECT_EQ(token.size(), 43u) << token;  // 256 bits in base64url without padding
    EXPECT_EQ(token.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                      "0123456789-_"),
              std::string::npos)
        << token;
    seen.insert(token);
  }
  // The set drops duplicates, so a size of 100 means that no two tokens were equal.
  EXPECT_EQ(seen.size(), 100u);
  EXPECT_EQ(random_token(16).size(), 22u);
}

}  // namespace
