#include "ventrel/support/base64.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using ventrel::base64::Padding;

// What the URL-safe encoder writes, padded or not, reads back as the bytes it encoded.
TEST(Base64Url, ReadsBackWhatItWrites) {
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

TEST(Base64Url, RefusesWhatIsNotAnEncoding) {
  const struct {
    const char* name;
    std::string text;
    std::optional<std::string> bytes;
  } cases[] = {
      {"RFC 4648 vector", "Zm9vYmFy", "foobar"},
      {"unpadded", "Zm9vYg", "foob"},
      {"padded", "Zm9vYg==", "foob"},
      {"URL-safe letters", "-_8", "\xfb\xff"},
      {"the standard alphabet's '+'", "+_8", std::nullopt},
      {"the standard alphabet's '/'", "-/8", std::nullopt},
      {"a character outside both", "Zm9v!mFy", std::nullopt},
      {"one character too many", "Zm9vY", std::nullopt},
      {"padding in the middle", "Zg==Zg==", std::nullopt},
      {"padding short of a group", "Zg=", std::nullopt},
      {"three padding characters", "Zg===", std::nullopt},
      {"padding alone", "==", std::nullopt},
      {"nothing", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ventrel::base64::from_url(c.text), c.bytes) << c.name;
}

// As NATS sends stored messages: the standard alphabet, padded.
TEST(Base64Standard, ReadsTheStandardAlphabetOnly) {
  const struct {
    const char* name;
    std::string text;
    std::optional<std::string> bytes;
  } cases[] = {
      {"RFC 4648 vector", "Zm9vYmFy", "foobar"},
      {"padded", "Zm9vYg==", "foob"},
      {"standard letters", "+/8=", "\xfb\xff"},
      {"the URL-safe alphabet's '-'", "-/8=", std::nullopt},
      {"the URL-safe alphabet's '_'", "+_8=", std::nullopt},
      {"one character too many", "Zm9vY", std::nullopt},
      {"padding in the middle", "Zg==Zg==", std::nullopt},
      {"nothing", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ventrel::base64::from_standard(c.text), c.bytes) << c.name;
}

}  // namespace
