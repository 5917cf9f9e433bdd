/*
 * Exercises two compact string types, Text and OptionalText, whose storage depends on length.
 * Samples on both sides of the inline limit go through copies, moves and assignments, paired so
 * that a target changes from one storage kind to the other in both directions. Further tests cover
 * assignment from a text's own bytes, mixing with standard strings, and the difference between
 * absent and empty. The object sizes are pinned as well.
 */
#include "ventrel/support/text.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

namespace {

using ventrel::OptionalText;
using ventrel::Text;

// Lengths around the inline limit (15 bytes), where the storage changes.
const std::vector<std::string> kSamples = {
    "",
    "a",
    std::string(14, 'x'),
    std::string(15, 'y'),
    std::string(16, 'z'),
    std::string(1000, 'w'),
    std::string("nul\0inside", 10),
};

TEST(Text, KeepsBytesThroughCopiesMovesAndAssignments) {
  for (const auto& sample : kSamples) {
    SCOPED_TRACE(sample.size());
    Text original(sample);
    EXPECT_EQ(original.view(), sample);
    EXPECT_EQ(original.size(), sample.size());
    // The terminator must follow the last byte in either storage; for the sample with an inner
    // NUL, size() and not the terminator tells where the text ends.
    EXPECT_EQ(original.c_str()[sample.size()], '\0');

    Text copy(original);
    EXPECT_EQ(copy.view(), sample);
    EXPECT_EQ(original.view(), sample);
    if (!sample.empty()) {
      EXPECT_NE(copy.data(), original.data());  // owns its own bytes
    }

    Text moved(std::move(copy));
    EXPECT_EQ(moved.view(), sample);
    EXPECT_TRUE(copy.empty());  // NOLINT(bugprone-use-after-move): moved-from is empty

    // Each sample is assigned over each other one and over an equal one, so the target has to give
    // up or take on separate storage as the lengths demand. The move then lands on a target that
    // has already been assigned once.
    for (const auto& other : kSamples) {
      Text target(other);
      target = original;
      EXPECT_EQ(target.view(), sample);
      Text from(other);
      target = std::move(from);
      EXPECT_EQ(target.view(), other);
    }
  }
}

TEST(Text, AssignsFromAViewIntoItself) {
  for (const auto& sample : kSamples) {
    Text text(sample);
    // The source points into the target's own bytes, so they must be read before they are
    // overwritten or released. The 16-byte sample shrinks to 15 here and crosses the inline limit
    // during the assignment.
    text = text.substr(sample.empty() ? 0 : 1);
    EXPECT_EQ(text.view(), std::string_view(sample).substr(sample.empty() ? 0 : 1));
    Text& same = text;
    // Self-assignment must leave the bytes as they are.
    text = same;
    EXPECT_EQ(text.view(), std::string_view(sample).substr(sample.empty() ? 0 : 1));
  }
}

TEST(Text, ComparesAndConcatenatesAsAString) {
  // One operand lies below the inline limit and the other, at 20 bytes, above it, so comparison
  // and sorting meet both storage kinds.
  const Text a("abc"), b(std::string(20, 'b'));
  EXPECT_TRUE(a == "abc");
  EXPECT_TRUE(a == std::string("abc"));
  EXPECT_TRUE(std::string_view("abc") == a);
  EXPECT_TRUE(a < b);
  EXPECT_EQ("<" + a + ">", "<abc>");
  EXPECT_EQ(std::string("x") + b, "x" + std::string(20, 'b'));
  std::vector<Text> texts = {b, a};
  std::sort(texts.begin(), texts.end());
  EXPECT_EQ(texts.front(), a);
  const std::vector<std::string> names = {"q", "abc"};
  EXPECT_NE(std::ranges::find(names, a), names.end());
}

// The cases are absent, empty, short and long. Absent and empty both have no bytes, so has_value()
// is compared besides equality.
TEST(OptionalText, TellsAbsentFromEmptyThroughCopiesAndMoves) {
  const std::vector<OptionalText> cases = {OptionalText(), OptionalText(""),
                                           OptionalText(std::string(3, 's')),
                                           OptionalText(std::string(40, 'l'))};
  for (const auto& c : cases) {
    OptionalText copy(c);
    EXPECT_EQ(copy.has_value(), c.has_value());
    EXPECT_TRUE(copy == c);
    OptionalText moved(std::move(copy));
    EXPECT_TRUE(moved == c);
    EXPECT_FALSE(copy.has_value());  // NOLINT(bugprone-use-after-move): moved-from is absent
    // All pairs are assigned, so an absent value also replaces a long one and the reverse.
    for (const auto& other : cases) {
      OptionalText target(other);
      target = c;
      EXPECT_TRUE(target == c);
      OptionalText from(other);
      target = std::move(from);
      EXPECT_TRUE(target == other);
    }
  }
  OptionalText text;
  // An absent text differs even from the empty string.
  EXPECT_FALSE(text == "");
  EXPECT_EQ(text.value_or("fallback"), "fallback");
  text = std::string(30, 'v');
  EXPECT_EQ(text->size(), 30u);
  text = std::nullopt;
  EXPECT_FALSE(text);
  // Absence has to be recorded within the same 16 bytes that Text takes; a separate flag would
  // enlarge the object.
  EXPECT_EQ(sizeof(OptionalText), 16u);
  EXPECT_EQ(sizeof(Text), 16u);
}

}  // namespace
