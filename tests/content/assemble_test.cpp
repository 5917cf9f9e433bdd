/*
 * Runs build_questions on small in-memory lists of path and YAML text, then checks either the
 * catalogue or the exact error message. Successful cases go through build and refused ones through
 * failure. Together they cover how a path becomes an id, how relative references resolve, what
 * _section.yaml files pass down to pages, and which clashes stop the build.
 */
#include <gtest/gtest.h>

#include "ventrel/content/catalogue.hpp"
#include "ventrel/support/log.hpp"

namespace {

using namespace ventrel::content;

Catalogue build(const DocumentList& docs) {
  auto c = build_questions(docs);
  EXPECT_TRUE(c) << c.error().message;
  return c ? std::move(*c) : Catalogue{};
}

std::string failure(const DocumentList& docs) {
  auto c = build_questions(docs);
  // The placeholder makes an unexpected success show up as a message mismatch, and error() is read
  // only when there is one.
  return c ? "no failure" : c.error().message;
}

TEST(BuildQuestions, IdsRoutesFollowupsAndReferences) {
  const auto c = build({
      {"index.yaml", "name: Home\nalternatives: [{name: a, action: events}]"},
      {"about.yaml", "name: About"},
      {"events/index.yaml",
       "name: Events\nalternatives: [{name: a, action: ../about}, {name: b, action: next}, {name: "
       "c, action: /x}]"},
      {"events/spring.yaml", "name: Spring\nrequires_chain: ../about"},
      {"events/fixed.yaml", "name: Fixed\nfollowup: false"},
  });
  ASSERT_EQ(c.size(), 5u);
  EXPECT_EQ(c.find("/")->alternatives[0].action, "/events");
  const auto* events = c.find("/events");
  EXPECT_EQ(events->alternatives[0].action, "/about");
  EXPECT_EQ(events->alternatives[1].action, "/events/next");
  EXPECT_EQ(events->alternatives[2].action, "/x");
  EXPECT_EQ(c.find("/events/spring")->requires_chain, "/about");
  // /about and /events are targets of actions, declare no followup and get false. /events/spring
  // is no action's target and gets true; the false declared by /events/fixed is kept.
  EXPECT_EQ(c.find("/about")->followup, false);
  EXPECT_EQ(events->followup, false);
  EXPECT_EQ(c.find("/events/spring")->followup, true);
  EXPECT_EQ(c.find("/events/fixed")->followup, false);
  std::vector<std::string> order;
  for (const auto* q : c.ordered()) order.push_back(q->id);
  // Sorted by id, not in input order: fixed was passed after spring but comes first.
  EXPECT_EQ(order, (std::vector<std::string>{"/", "/about", "/events", "/events/fixed",
                                             "/events/spring"}));
}

TEST(BuildQuestions, DeclaredIdWinsWithWarning) {
  std::vector<std::string> warnings;
  ventrel::log::set_sink([&](const ventrel::log::Event& e) {
    warnings.push_back(std::string(ventrel::log::level_name(e.level)) + " " +
                       std::string(e.target) + " " + e.message);
  });
  const auto c =
      build({{"about.yaml", "id: /welcome\nname: About"}, {"x.yaml", "id: /x\nname: X"}});
  // The sink captures the local vector by reference, so it has to be removed before the test ends.
  ventrel::log::set_sink(nullptr);
  EXPECT_TRUE(c.contains("/welcome"));
  EXPECT_FALSE(c.contains("/about"));
  // Exactly one warning: x.yaml also declares an id, but /x matches its path.
  EXPECT_EQ(warnings,
            std::vector<std::string>{
                "warn ventrel::content about.yaml: declared id \"/welcome\" disagrees with its "
                "path (/about) - the declared id wins, but consider moving the file"});
}

TEST(BuildQuestions, SectionsOutermostWinsAndDocumentsKeepTheirs) {
  const auto c = build({
      {"events/2024/spring.yaml", "name: S"},
      {"events/_section.yaml",
       "qualifies: inner\nrequires_chain: intro\nresponsible: {name: E, contact: e}"},
      {"_section.yaml", "qualifies: outer"},
      {"events/2024/own.yaml", "name: O\nqualifies: mine"},
      {"ab/x.yaml", "name: X"},
      {"a/_section.yaml", "responsible: {name: A, contact: a}"},
      {"_drafts.yaml", "not: [valid"},
      {"a/_notes.yaml", ""},
  });
  const auto* spring = c.find("/events/2024/spring");
  // Both the root and the events section set qualifies, and the root's wins; fields the root
  // leaves unset still come from events.
  EXPECT_EQ(spring->qualifies, "outer");
  // "intro" resolves from the section's own directory, /events, not from the page's /events/2024.
  EXPECT_EQ(spring->requires_chain, "/events/intro");
  EXPECT_EQ(spring->responsible->name, "E");
  EXPECT_EQ(c.find("/events/2024/own")->qualifies, "mine");
  // A section covers whole directory names, so the one in a/ does not reach ab/ although the paths
  // share a prefix.
  EXPECT_EQ(c.find("/ab/x")->responsible, std::nullopt);
  EXPECT_EQ(c.find("/ab/x")->qualifies, "outer");
  // Only spring, own and ab/x become pages. The other underscore files do not fail the build,
  // though _drafts.yaml is malformed YAML and _notes.yaml is empty, which is an error for a page.
  EXPECT_EQ(c.size(), 3u);
  EXPECT_TRUE(build({{"_section.yaml", "qualifies: x"}}).empty());
  EXPECT_TRUE(build({}).empty());
}

TEST(BuildQuestions, Failures) {
  struct Case {
    DocumentList docs;
    const char* message;
  };
  // For clashes the message names the file later in the list, not later by name:
  // events/[name].yaml is blamed after events/[slug].yaml. A declared id also clashes with one
  // derived from a path, as /b does, and the two files need not be neighbours, as a.yaml and
  // c.yaml show.
  const Case cases[] = {
      {{{"events/[slug].yaml", "name: a"}, {"events/[name].yaml", "name: b"}},
       "events/[name].yaml: more than one dynamic ([name].yaml) page in /events - matching would "
       "be ambiguous"},
      {{{"a.yaml", "id: /same\nname: a"}, {"b.yaml", "id: /same\nname: b"}},
       "b.yaml: id \"/same\" is already declared by another file"},
      {{{"a.yaml", "id: /b\nname: a"}, {"b.yaml", "name: b"}},
       "b.yaml: id \"/b\" is already declared by another file"},
      {{{"a.yaml", "id: /z\nname: a"}, {"b.yaml", "name: b"}, {"c.yaml", "id: /z\nname: c"}},
       "c.yaml: id \"/z\" is already declared by another file"},
      {{{"events/index.yaml", "name: a"}, {"events.yaml", "name: b"}},
       "events.yaml: id \"/events\" is already declared by another file"},
      {{{"empty.yaml", ""}}, "parsing empty.yaml: EOF while parsing a value"},
      {{{"two.yaml", "name: a\n---\nname: b\n"}},
       "parsing two.yaml: deserializing from YAML containing more than one document is not "
       "supported"},
      {{{"x/_section.yaml", "qualifies: [a]"}},
       "parsing x/_section.yaml: invalid type: sequence, expected a string at line 1 column 12"},
      {{{"noname.yaml", "description: d"}},
       "parsing noname.yaml: missing field `name` at line 1 column 1"},
  };
  // The last document is the one each message blames, so its path labels the failing case.
  for (const auto& c : cases) EXPECT_EQ(failure(c.docs), c.message) << c.docs.back().first;
}

}  // namespace
