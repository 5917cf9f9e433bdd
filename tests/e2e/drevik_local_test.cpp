/*
 * Runs the drevik program as a separate process on small content trees in local mode and compares
 * its exit status and both output streams word for word. Each test writes files into a temporary
 * tree, passes the questions directory with --path and hands the result to a shared check. The
 * statuses follow one scheme: 2 for a bad command line, 1 for content that cannot be loaded or
 * breaks a rule, 0 for a valid site even when warnings are printed. Load failures begin with
 * "Error:", broken rules with "FAIL:" and advisories with "WARN:", all on standard error, while
 * the "OK:" line goes to standard output.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>

#include "support/content_tree.hpp"
#include "support/paths.hpp"
#include "support/process.hpp"

namespace {

namespace fs = std::filesystem;
using ventrel::testing::drevik_path;
using ventrel::testing::RunResult;

// Printed on standard error with status 2 when the arguments name no source, or when --path comes
// last without a value.
constexpr const char* kUsage =
    "usage: drevik --repo <gitea-url> [--branch main] [--subdir questions] | --path <local-dir>\n";

using Tree = ventrel::testing::ContentTree;

// The program's path goes in front as the first element of the command. The arguments are taken by
// value, so a caller's list is left as it was.
RunResult drevik(std::vector<std::string> args, const fs::path& cwd = {}) {
  args.insert(args.begin(), drevik_path().string());
  return ventrel::testing::run(args, cwd);
}

// Both streams are compared whole, so a stray extra line fails a test just as a missing one does.
void expect(const RunResult& r, int status, const std::string& out, const std::string& err) {
  EXPECT_EQ(r.status, status);
  EXPECT_EQ(r.out, out);
  EXPECT_EQ(r.err, err);
}

TEST(DrevikCommandLine, UsageAndUnknownArguments) {
  Tree t;
  // Nothing has been added to the tree, yet one aggregate is counted; the expected totals below
  // all include it.
  const std::string ok = "OK: 0 question(s), 1 aggregate(s) valid\n";
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out, err;
  };
  // An unknown argument is reported even when a usable --path follows it. With several --path
  // options the last one counts, and --path wins over --repo in either order, so the malformed
  // address is never parsed. An option takes the next word whatever it looks like: in the last
  // case --repo swallows "--path", --branch takes "x", and the final --path supplies the
  // directory. A trailing --branch without a value is let through.
  const Case cases[] = {
      {{}, 2, "", kUsage},
      {{"--path"}, 2, "", kUsage},
      {{"--branch", "dev"}, 2, "", kUsage},
      {{"-h"}, 2, "", "unknown argument: -h\n"},
      {{"--help"}, 2, "", "unknown argument: --help\n"},
      {{"--path=" + t.questions()}, 2, "", "unknown argument: --path=" + t.questions() + "\n"},
      {{"questions"}, 2, "", "unknown argument: questions\n"},
      {{"--path", t.questions(), ""}, 2, "", "unknown argument: \n"},
      {{"--bogus", "--path", t.questions()}, 2, "", "unknown argument: --bogus\n"},
      {{"--path", t.questions()}, 0, ok, ""},
      {{"--path", t.questions(), "--repo", "::not a url::"}, 0, ok, ""},
      {{"--repo", "::not a url::", "--path", t.questions()}, 0, ok, ""},
      {{"--path", "/nonexistent", "--path", t.questions()}, 0, ok, ""},
      {{"--path", t.questions(), "--branch"}, 0, ok, ""},
      {{"--repo", "--path", "--branch", "x", "--path", t.questions()}, 0, ok, ""},
  };
  for (const auto& c : cases) {
    // expect() reports failures at its own lines, so the trace is what tells which argument list
    // was running.
    SCOPED_TRACE(::testing::PrintToString(c.args));
    expect(drevik(c.args), c.status, c.out, c.err);
  }
}

TEST(DrevikLocal, ExampleSitePasses) {
  const auto r =
      drevik({"--path", (ventrel::testing::source_dir() / "examples/site/questions").string()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // Only the start of the line is checked, so pages can be added to the example site without
  // changing this test.
  EXPECT_TRUE(r.out.starts_with("OK: ")) << r.out;
}

TEST(DrevikLocal, LoaderFailuresAreErrorLines) {
  {
    const auto r = drevik({"--path", "/nonexistent/questions"});
    expect(r, 1, "", "Error: No such file or directory\n");
  }
  {
    Tree t;
    // A page is named relative to the questions directory, whereas the site.yaml cases below
    // expect the full path.
    t.file("questions/a.yaml", "description: no name\n");
    expect(drevik({"--path", t.questions()}), 1, "",
           "Error: parsing a.yaml: missing field `name` at line 1 column 1\n");
  }
  {
    Tree t;
    // The page is valid, so the message can only come from site.yaml. Column 7 is the opening
    // bracket, after the six characters of "hero: ".
    t.file("questions/x/y/b.yaml", "name: B\n").file("site.yaml", "hero: [1]\n");
    expect(drevik({"--path", t.questions()}), 1, "",
           "Error: parsing " + (t.root() / "site.yaml").string() +
               ": invalid type: sequence, expected struct HeroConfig at line 1 column 7\n");
  }
  {
    Tree t;
    // An empty site.yaml is an error, unlike an absent one, which other tests here pass without.
    t.file("site.yaml", "");
    expect(drevik({"--path", t.questions()}), 1, "",
           "Error: parsing " + (t.root() / "site.yaml").string() + ": EOF while parsing a value\n");
  }
  {
    Tree t;
    // The document parses, but its initial state "b" is missing from the empty states map, so it
    // is still reported as a loading error and not as a FAIL line.
    t.file("aggregates.yaml", "aggregates: [{bucket: a, initial: b, states: {}}]\n");
    expect(drevik({"--path", t.questions()}), 1, "",
           "Error: aggregates.yaml: bucket \"a\": initial state \"b\" is not declared in states\n");
  }
}

TEST(DrevikLocal, RejectionsAreFailLines) {
  {
    Tree t;
    t.file("site.yaml", "hero: {kind: Module}\n")
        .file("questions/a.yaml", "name: a\nrequires_chain: /none\n");
    // The site is checked first; the content rules do not run.
    expect(drevik({"--path", t.questions()}), 1, "",
           "FAIL: site.yaml: hero.kind \"Module\" is not one of plain | module\n");
  }
  {
    Tree t;
    // The same page as in the case above without the bad site.yaml, which shows that its broken
    // chain is reported once nothing stops the run earlier.
    t.file("questions/a.yaml", "name: a\nrequires_chain: /none\n");
    expect(drevik({"--path", t.questions()}), 1, "",
           "FAIL: question \"/a\": requires_chain \"/none\" does not match any declared question "
           "id\n");
  }
}

TEST(DrevikLocal, EventDeskWarning) {
  const std::string event_page =
      "name: Fair\nevent: {starts: '2024-05-01T18:00:00+02:00', duration: 2h}\n";
  const std::string warning =
      "WARN: pages carry `event:` but no kv resource reads bucket \"ventrel_events\" - add a desk "
      "so "
      "summaries get posted\n";
  {
    Tree t;
    t.file("questions/fair.yaml", event_page);
    expect(drevik({"--path", t.questions()}), 0, "OK: 1 question(s), 1 aggregate(s) valid\n",
           warning);
  }
  {
    Tree t;
    // The bucket is read here, but only to fill a select field of the form. That does not count as
    // a desk, so the warning stays.
    t.file("questions/fair.yaml", event_page)
        .file("questions/desk.yaml",
              "name: Desk\nalternatives:\n  - name: a\n    features:\n      - name: f\n"
              "        requirements: [{name: r, type: select, resource: {source: [kv, "
              "ventrel_events]}}]\n");
    expect(drevik({"--path", t.questions()}), 0, "OK: 2 question(s), 1 aggregate(s) valid\n",
           warning);
  }
  {
    Tree t;
    // Now the feature's own resource reads the bucket, and the warning goes away.
    t.file("questions/fair.yaml", event_page)
        .file("questions/desk.yaml",
              "name: Desk\nalternatives:\n  - name: a\n    features:\n      - name: f\n"
              "        resource: {source: {kind: kv, bucket: ventrel_events}}\n");
    expect(drevik({"--path", t.questions()}), 0, "OK: 2 question(s), 1 aggregate(s) valid\n", "");
  }
}

// An advisory like the event-desk one: printed on standard error, the status stays 0.
TEST(DrevikLocal, PublicAnswerReadWarning) {
  Tree t;
  // One page records its answers in "rsvps" and the other shows that bucket to everyone. The
  // warning needs both, and it names the page that reads.
  t.file("questions/fair.yaml",
         "name: Fair\nalternatives:\n  - name: Count me in\n    record_as: rsvps\n")
      .file("questions/list.yaml",
            "name: List\nalternatives:\n  - name: See\n    features:\n      - name: Who\n"
            "        resource: {source: [kv, rsvps], public: true}\n");
  expect(drevik({"--path", t.questions()}), 0, "OK: 2 question(s), 1 aggregate(s) valid\n",
         "WARN: question \"/list\" alternative \"See\" feature \"Who\": public kv resource "
         "without jq reads bucket \"rsvps\", where answers are recorded - every visitor sees the "
         "stored answers; set requires_group or shape it with jq\n");
  // Writing the same path again replaces the page. The bucket is as public as before, but jq now
  // reduces the answers to their number, so nothing is reported.
  t.file("questions/list.yaml",
         "name: List\nalternatives:\n  - name: See\n    features:\n      - name: Who\n"
         "        resource: {source: [kv, rsvps], public: true, jq: 'length'}\n");
  expect(drevik({"--path", t.questions()}), 0, "OK: 2 question(s), 1 aggregate(s) valid\n", "");
}

TEST(DrevikLocal, WalkCollectsYamlFilesOnly) {
  Tree t;
  // The files that must be skipped hold an unclosed list, so reading any of them would end the run
  // with a parse error instead of a wrong count.
  t.file("questions/a.yaml", "name: a\n")
      .file("questions/x/y/b.yaml", "name: b\n")
      .file("questions/c.yml", "not: [read")
      .file("questions/d.YAML", "not: [read")
      .file("questions/.yaml", "not: [read")
      .file("questions/notes.txt", "not: [read")
      .file("questions/.hidden.yaml", "name: h\n")
      .file("questions/.drafts/e.yaml", "name: e\n")
      .file("questions/dir.yaml/f.yaml", "name: f\n")
      .file("questions/a\\b.yaml", "name: g\n")
      .file("questions/_section.yaml", "qualifies: members\n");
  // The six are a, x/y/b, .hidden, .drafts/e, dir.yaml/f and the name with the backslash. Hidden
  // names count, a bare ".yaml" does not, and _section.yaml is no question of its own.
  const auto r = drevik({"--path", t.questions()});
  expect(r, 0, "OK: 6 question(s), 1 aggregate(s) valid\n", "");
  // The backslash becomes "/", so this file claims the route of a/b.yaml below.
  t.file("questions/a/b.yaml", "name: clash\n");
  expect(drevik({"--path", t.questions()}), 1, "",
         "Error: a/b.yaml: id \"/a/b\" is already declared by another file\n");
}

TEST(DrevikLocal, SymlinksAreFollowedButCyclesAreNot) {
  Tree t;
  t.file("shared/s.yaml", "name: s\n").file("questions/q.yaml", "name: q\n");
  fs::create_directory_symlink(t.root() / "shared", t.root() / "questions" / "linked");
  // This link points back at the directory that holds it, so following it without a check would
  // never end. The two questions are q and the s reached through "linked".
  fs::create_directory_symlink(t.root() / "questions", t.root() / "questions" / "loop");
  const auto r = drevik({"--path", t.questions()});
  expect(r, 0, "OK: 2 question(s), 1 aggregate(s) valid\n", "");
}

TEST(DrevikLocal, RelativeQuestionsDirReadsSiteFromWorkingDirectory) {
  Tree t;
  // The bad hero kind serves as proof that site.yaml was found: if the lookup missed the file, the
  // run would end with OK. A trailing slash on the directory must not shift that lookup into
  // questions itself.
  t.file("questions/a.yaml", "name: a\n").file("site.yaml", "hero: {kind: nope}\n");
  expect(drevik({"--path", "questions"}, t.root()), 1, "",
         "FAIL: site.yaml: hero.kind \"nope\" is not one of plain | module\n");
  expect(drevik({"--path", "questions/"}, t.root()), 1, "",
         "FAIL: site.yaml: hero.kind \"nope\" is not one of plain | module\n");
}

TEST(DrevikLocal, DocumentThatIsNotTextNamesItsPath) {
  Tree t;
  // The bytes 0xFF and 0xFE never occur in UTF-8. The failure is therefore one of reading, with
  // the full path, and not one of parsing.
  t.file("questions/ok.yaml", "name: a\n").file("questions/bad.yaml", "name: \xff\xfe\n");
  expect(drevik({"--path", t.questions()}), 1, "",
         "Error: reading " + t.questions() + "/bad.yaml: stream did not contain valid UTF-8\n");
}

TEST(DrevikLocal, UnreadableDocumentNamesItsPath) {
  // Permission bits do not stop root, so the file would be read and the expected error would never
  // appear.
  if (geteuid() == 0) GTEST_SKIP() << "root reads every file";
  Tree t;
  t.file("questions/locked.yaml", "name: a\n");
  // Deleting a file needs write permission on its directory and not on the file, so the tree can
  // still be removed afterwards.
  fs::permissions(t.root() / "questions/locked.yaml", fs::perms::none);
  expect(drevik({"--path", t.questions()}), 1, "",
         "Error: reading " + t.questions() + "/locked.yaml: Permission denied\n");
}

TEST(DrevikLocal, OnlyRegularFilesWithinTheSizeLimitAreRead) {
  // An empty error marks a case that must load. Otherwise the text is the part of the message
  // after the questions path.
  struct Case {
    const char* what;
    std::function<void(Tree&)> make;
    std::vector<std::string> extra_args;
    std::string error;  // after "Error: reading {questions}/"
  };
  // The limit is inclusive. "name: " takes 6 bytes and the newline 1, so 93 letters make exactly
  // 100 and pass, while 100 letters make 107 and fail.
  const Case cases[] = {
      {"a FIFO would block forever",
       [](Tree& t) { ASSERT_EQ(mkfifo((t.root() / "questions/pipe.yaml").c_str(), 0600), 0); },
       {},
       "pipe.yaml: not a regular file"},
      {"a link to an endless device",
       [](Tree& t) { fs::create_symlink("/dev/zero", t.root() / "questions/zero.yaml"); },
       {},
       "zero.yaml: not a regular file"},
      {"a file over the limit",
       [](Tree& t) { t.file("questions/big.yaml", "name: " + std::string(100, 'x') + "\n"); },
       {"--max-file-bytes", "100"},
       "big.yaml: file is larger than the limit of 100 bytes"},
      {"a file just at the limit is read",
       [](Tree& t) { t.file("questions/big.yaml", "name: " + std::string(93, 'x') + "\n"); },
       {"--max-file-bytes", "100"},
       ""},
  };
  for (const auto& c : cases) {
    Tree t;
    // A valid 8-byte page stands beside each special file, so a run that passes counts two
    // questions.
    t.file("questions/a.yaml", "name: a\n");
    // An ASSERT inside the lambda leaves only the lambda, not this test, so the run below still
    // takes place after a failed setup.
    c.make(t);
    std::vector<std::string> args{"--path", t.questions()};
    args.insert(args.end(), c.extra_args.begin(), c.extra_args.end());
    if (c.error.empty())
      expect(drevik(args), 0, "OK: 2 question(s), 1 aggregate(s) valid\n", "");
    else
      expect(drevik(args), 1, "", "Error: reading " + t.questions() + "/" + c.error + "\n");
  }
  // site.yaml and aggregates.yaml beside the questions are held to the same rule.
  Tree t;
  ASSERT_EQ(mkfifo((t.root() / "site.yaml").c_str(), 0600), 0);
  expect(drevik({"--path", t.questions()}), 1, "",
         "Error: reading " + (t.root() / "site.yaml").string() + ": not a regular file\n");
}

TEST(DrevikCommandLine, SettingsTakePositiveNumbers) {
  Tree t;
  // The whole value has to be a number: "8x" is refused as firmly as "ten", and an empty value is
  // invalid, not a request for the default.
  for (const char* option : {"--max-file-bytes", "--fetches", "--threads"})
    for (const char* value : {"0", "-1", "ten", "8x", ""})
      expect(drevik({"--path", t.questions(), option, value}), 2, "",
             "invalid value for " + std::string(option) + ": " + value +
                 " (expected a positive whole number)\n");
  // --fetches is accepted with a local directory too, and the limit of 10 bytes has no file here
  // to act on.
  expect(drevik({"--path", t.questions(), "--fetches", "3", "--max-file-bytes", "10"}), 0,
         "OK: 0 question(s), 1 aggregate(s) valid\n", "");
}

}  // namespace
