/*
 * Checks how host::visitor_failure turns the message of a failed operation into what a visitor
 * reads. Messages it knows give a fitting sentence, sometimes the field concerned, and no
 * reference. Others give one fixed apology and a fresh reference, whose form is_reference checks.
 */
#include "host/pages.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

bool is_reference(const std::string& text) {
  // Exactly eight lower-case hex digits pass, such as 0a1b2c3d; the same text in capitals fails,
  // and so does an empty one.
  if (text.size() != 8) return false;
  for (const char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// Refusals a visitor can act on read as plain sentences about what they concern; nothing
// else an operation says reaches a visitor, who gets a reference the log holds it under.
TEST(VisitorFailure, RefusalsInPlainWordsAndEverythingElseByReference) {
  struct Known {
    std::string message, starts, concerns;
  };
  const Known known[] = {
      {"this answer is missing what the next page needs", "Please choose this", "next"},
      {"not found", "No open answer has this receipt and e-mail address.", "receipt"},
      {"already processed", "This has already been handled", "receipt"},
      {"unknown alternative", "This choice is no longer offered.", ""},
      {"not authorized for this question", "This page is for members only", ""},
      {"not signed in", "Please sign in first.", ""},
  };
  for (const auto& c : known) {
    const auto failure = host::visitor_failure("/api/submit_answer", c.message);
    EXPECT_TRUE(failure.text.starts_with(c.starts)) << c.message << ": " << failure.text;
    EXPECT_EQ(failure.concerns, c.concerns) << c.message;
    EXPECT_EQ(failure.reference, "") << c.message;
  }
  // "not found: with more words" belongs here although "not found" is a known message: a known
  // message counts only when it matches in full, not as a prefix.
  const std::string internal[] = {
      "resolving resource host api.harbour-makers.example: Name or service not known",
      "failed to index chain node: Timeout",
      "47ec: error running server function: no transition to \"open\" from this item's current "
      "state \"confirmed\"",
      "invalid responses: unexpected end of input",
      "not found: with more words",
      "",
  };
  // Each reference is compared with the one just before it. The empty start lets the first row
  // pass, since a valid reference is never empty.
  std::string previous;
  for (const auto& message : internal) {
    const auto failure = host::visitor_failure("/api/transition_answers", message);
    EXPECT_EQ(failure.text,
              "Sorry, this could not be done right now. Please try again in a moment.")
        << message;
    EXPECT_EQ(failure.concerns, "") << message;
    EXPECT_TRUE(is_reference(failure.reference)) << message << ": " << failure.reference;
    EXPECT_NE(failure.reference, previous) << message;
    previous = failure.reference;
  }
}

}  // namespace
