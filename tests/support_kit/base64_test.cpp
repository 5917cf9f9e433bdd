/*
 * Checks the base64 code from two sides. A round trip encodes with the URL-safe alphabet under
 * both padding modes and decodes again, so it catches a mismatch between the two directions. A
 * table of fixed texts then runs the URL-safe and the standard decoder, which catches an error
 * that both directions share. A refused text gives an empty optional.
 */
#include "ventrel/support/base64.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

namespace {

using ventrel::base64::Padding;

// What the URL-safe encoder writes, padded or not, reads back as the bytes it encoded.
TEST(Base64Url, ReadsBackWhatItWrites) {
  // Lengths 0 to 6 meet each remainder modulo 3, and so each possible count of padding characters.
  // The five-byte sample needs its explicit length because it starts with a NUL; its first three
  // bytes encode to "AP_-", which uses both letters peculiar to the URL-safe alphabet.
  const std::string inputs[] = {"",
                                "f",
                                "fo",
                                "foo",
                                "foob",
                                "fooba",
                                "foobar",
                                std::string("\0\xff\xfe>?", 5),
                                "{\"a\":\"\xC3\xA9\"}"};
  for (const auto& bytes : inputs)
    for (const auto padding : {Padding::Keep, Padding::Drop}) {
      const auto text = ventrel::base64::url(bytes, padding);
      EXPECT_EQ(ventrel::base64::from_url(text), std::optional<std::string>(bytes)) << text;
    }
}

// Each alphabet reads its own encodings and refuses the other's letters, misplaced padding
// and lengths no encoding has; NATS sends stored messages in the standard one, padded.
TEST(Base64, EachAlphabetRefusesWhatIsNotItsEncoding) {
  const auto url = ventrel::base64::from_url;
  const auto standard = ventrel::base64::from_standard;
  // The decoder is a column, so one loop serves both alphabets. "Zm9vY" is refused because its
  // fifth character carries 6 bits, too few for a byte, while empty text decodes to an empty
  // string, not to nothing.
  const struct {
    const char* name;
    std::optional<std::string> (*decode)(std::string_view);
    std::string text;
    std::optional<std::string> bytes;
  } cases[] = {
      {"RFC 4648 vector", url, "Zm9vYmFy", "foobar"},
      {"unpadded", url, "Zm9vYg", "foob"},
      {"padded", url, "Zm9vYg==", "foob"},
      {"URL-safe letters", url, "-_8", "\xfb\xff"},
      {"the standard alphabet's '+'", url, "+_8", std::nullopt},
      {"the standard alphabet's '/'", url, "-/8", std::nullopt},
      {"a character outside both", url, "Zm9v!mFy", std::nullopt},
      {"one character too many", url, "Zm9vY", std::nullopt},
      {"padding in the middle", url, "Zg==Zg==", std::nullopt},
      {"padding short of a group", url, "Zg=", std::nullopt},
      {"three padding characters", url, "Zg===", std::nullopt},
      {"padding alone", url, "==", std::nullopt},
      {"nothing", url, "", ""},
      {"standard: RFC 4648 vector", standard, "Zm9vYmFy", "foobar"},
      {"standard: padded", standard, "Zm9vYg==", "foob"},
      {"standard letters", standard, "+/8=", "\xfb\xff"},
      {"standard: the URL-safe alphabet's '-'", standard, "-/8=", std::nullopt},
      {"standard: the URL-safe alphabet's '_'", standard, "+_8=", std::nullopt},
      {"standard: one character too many", standard, "Zm9vY", std::nullopt},
      {"standard: padding in the middle", standard, "Zg==Zg==", std::nullopt},
      {"standard: nothing", standard, "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(c.decode(c.text), c.bytes) << c.name;
}

}  // namespace
