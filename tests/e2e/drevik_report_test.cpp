// drevik's report formats and --all, run as a user runs them.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "support/content_tree.hpp"
#include "support/paths.hpp"
#include "support/process.hpp"

namespace {

namespace fs = std::filesystem;
using ventrel::testing::drevik_path;
using ventrel::testing::RunResult;
using ventrel::testing::source_dir;

using Tree = ventrel::testing::ContentTree;

// Takes the arguments by value, so putting the program path in front changes this function's own
// copy and callers pass just the options. Exit status, stdout and stderr come back separately,
// which lets the tests pin down which stream a report goes to.
RunResult drevik(std::vector<std::string> args) {
  args.insert(args.begin(), drevik_path().string());
  return ventrel::testing::run(args);
}

// Checks `input` against a JSON Schema with the Debian python3-jsonschema package;
// the validator's output on failure.
std::string schema_errors(const fs::path& schema, const std::string& input,
                          const std::string& mode = "") {
  // mkstemp overwrites the X's in place, so this has to be a writable array, and the path may be
  // copied from it only after the call.
  char pattern[] = "/tmp/drevik-report-input-XXXXXX";
  const int fd = mkstemp(pattern);
  const fs::path in = pattern;
  ::close(fd);
  // The stream is a temporary, destroyed at the end of this statement. That flushes and closes the
  // file before the validator opens it; a named stream could leave part of the input in its
  // buffer.
  std::ofstream(in, std::ios::binary) << input;
  // With `sh -c`, the words after the script become $0, $1, $2 and $3: validator, schema, mode and
  // input file. `$2` is left unquoted on purpose, so that an empty mode vanishes instead of
  // reaching the validator as an empty argument. The paths are quoted and survive spaces.
  std::vector<std::string> args = {
      "/bin/sh",
      "-c",
      "/usr/bin/python3 \"$0\" \"$1\" $2 < \"$3\"",
      (source_dir() / "tests/support/validate_json_schema.py").string(),
      schema.string(),
      mode,
      in.string()};
  const auto r = ventrel::testing::run(args);
  fs::remove(in);
  // Success takes both exit status 0 and exactly "valid\n" on stdout.
  return r.status == 0 && r.out == "valid\n" ? "" : r.out + r.err;
}

fs::path sarif_schema() { return source_dir() / "tests/data/sarif-2.1.0-subset.schema.json"; }

// A site with faults of every stage: two documents that do not read, a rejected site
// configuration and two rule failures on one page.
void faulty_site(Tree& t) {
  t.file("questions/a.yaml",
         "name: a\nrequires_chain: /none\nalternatives:\n  - name: go\n    action: /nowhere\n")
      .file("questions/b.yaml", "description: x\n")
      .file("questions/x/c.yaml", "name: [1\n")
      .file("site.yaml", "hero: {kind: Module}\n");
}

TEST(DrevikAll, ReportsEveryIndependentFailureInTheOrderARunMeetsThem) {
  Tree t;
  faulty_site(t);
  // Listed in the order a run meets them: documents that do not parse, then the site
  // configuration, then the rules. The order matters, because the plain runs below index into this
  // array.
  const std::string lines[] = {
      "Error: parsing b.yaml: missing field `name` at line 1 column 1\n",
      "Error: parsing x/c.yaml: did not find expected ',' or ']' at line 2 column 1, while "
      "parsing a flow sequence at line 1 column 7\n",
      "FAIL: site.yaml: hero.kind \"Module\" is not one of plain | module\n",
      "FAIL: question \"/a\": requires_chain \"/none\" does not match any declared question id\n",
      "FAIL: question \"/a\" alternative \"go\": action \"/nowhere\" does not match any declared "
      "question id\n",
  };
  std::string all;
  for (const auto& l : lines) all += l;
  const auto every = drevik({"--path", t.questions(), "--all"});
  EXPECT_EQ(every.status, 1);
  EXPECT_EQ(every.out, "");
  EXPECT_EQ(every.err, all);
  // Without --all, the first one only, as before.
  const auto first = drevik({"--path", t.questions()});
  EXPECT_EQ(first.status, 1);
  EXPECT_EQ(first.out, "");
  EXPECT_EQ(first.err, lines[0]);

  // Each failure fixed in turn, a plain run reports the next one --all listed.
  t.file("questions/b.yaml", "name: b\n");
  EXPECT_EQ(drevik({"--path", t.questions()}).err, lines[1]);
  t.file("questions/x/c.yaml", "name: c\n");
  EXPECT_EQ(drevik({"--path", t.questions()}).err, lines[2]);
  t.file("site.yaml", "title: T\n");
  EXPECT_EQ(drevik({"--path", t.questions()}).err, lines[3]);
  // With the two documents and site.yaml repaired, only a.yaml's faults remain, and --all reports
  // both of them in one run.
  EXPECT_EQ(drevik({"--path", t.questions(), "--all"}).err, lines[3] + lines[4]);
}

TEST(DrevikAll, AssemblyGoesOnPastDuplicatesAndAPassingSiteStillPasses) {
  {
    Tree t;
    // a.yaml declares no id and gets "/a" from its file name, so b.yaml's explicit `id: /a`
    // collides with it. The dangling reference in c.yaml shows that the rules still run after the
    // duplicate is reported.
    t.file("questions/a.yaml", "name: a\n")
        .file("questions/b.yaml", "id: /a\nname: b\n")
        .file("questions/c.yaml", "name: c\nrequires_chain: /gone\n");
    const auto r = drevik({"--path", t.questions(), "--all"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              "Error: b.yaml: id \"/a\" is already declared by another file\n"
              "FAIL: question \"/c\": requires_chain \"/gone\" does not match any declared "
              "question id\n");
  }
  const auto example = (source_dir() / "examples/site/questions").string();
  const auto plain = drevik({"--path", example});
  const auto every = drevik({"--path", example, "--all"});
  EXPECT_EQ(plain.status, 0) << plain.err;
  // On a site without failures --all must make no difference, so status and both streams are
  // compared with the plain run instead of with fixed text.
  EXPECT_EQ(every.status, plain.status);
  EXPECT_EQ(every.out, plain.out);
  EXPECT_EQ(every.err, plain.err);
  const auto json = drevik({"--path", example, "--all", "--format", "json"});
  EXPECT_EQ(json.status, 0);
  EXPECT_EQ(json.err, "");
}

TEST(DrevikFormats, JsonGithubAndSarifCarryFileLineAndColumn) {
  Tree t;
  faulty_site(t);
  // site.yaml lies beside the questions directory, so its expected path is built from the tree's
  // root and not with `t.q`.
  const std::string root = t.root().string();
  const auto json = drevik({"--path", t.questions(), "--all", "--format", "json"});
  EXPECT_EQ(json.status, 1);
  EXPECT_EQ(json.err, "");
  // One object per line, in the same order as the text report. The whole output is compared, so a
  // change to key order, message wording or escaping shows up here.
  EXPECT_EQ(json.out,
            "{\"file\":\"" + t.q("b.yaml") +
                "\",\"line\":1,\"column\":1,\"rule\":\"parse\",\"severity\":\"error\","
                "\"message\":\"parsing b.yaml: missing field `name` at line 1 column 1\"}\n"
                "{\"file\":\"" +
                t.q("x/c.yaml") +
                "\",\"line\":2,\"column\":1,\"rule\":\"parse\",\"severity\":\"error\","
                "\"message\":\"parsing x/c.yaml: did not find expected ',' or ']' at line 2 "
                "column 1, while parsing a flow sequence at line 1 column 7\"}\n"
                "{\"file\":\"" +
                root +
                "/site.yaml\",\"line\":1,\"column\":14,\"rule\":\"site\",\"severity\":\"error\","
                "\"message\":\"site.yaml: hero.kind \\\"Module\\\" is not one of plain | "
                "module\"}\n"
                "{\"file\":\"" +
                t.q("a.yaml") +
                "\",\"line\":2,\"column\":17,\"rule\":\"requires-chain\",\"severity\":\"error\","
                "\"message\":\"question \\\"/a\\\": requires_chain \\\"/none\\\" does not match "
                "any declared question id\"}\n"
                "{\"file\":\"" +
                t.q("a.yaml") +
                "\",\"line\":5,\"column\":13,\"rule\":\"action\",\"severity\":\"error\","
                "\"message\":\"question \\\"/a\\\" alternative \\\"go\\\": action "
                "\\\"/nowhere\\\" does not match any declared question id\"}\n");
  // The output is a series of objects, not a single JSON document, hence the `--lines` mode for
  // the validator.
  EXPECT_EQ(schema_errors(source_dir() / "schema/drevik-finding.schema.json", json.out, "--lines"),
            "");

  const auto first = drevik({"--path", t.questions(), "--format", "json"});
  EXPECT_EQ(first.status, 1);
  // Without --all the output must be exactly the first line of the full report, its newline
  // included, which is why 1 is added to the position found.
  EXPECT_EQ(first.out, json.out.substr(0, json.out.find('\n') + 1));

  const auto github = drevik({"--path", t.questions(), "--all", "--format", "github"});
  EXPECT_EQ(github.status, 1);
  EXPECT_EQ(github.err, "");
  // Only the first command is compared in full; the site finding is then searched for anywhere in
  // the output.
  EXPECT_EQ(github.out.substr(0, github.out.find('\n') + 1),
            "::error file=" + t.q("b.yaml") +
                ",line=1,col=1,title=drevik parse::parsing b.yaml: missing field `name` at line 1 "
                "column 1\n");
  EXPECT_NE(github.out.find("::error file=" + root +
                            "/site.yaml,line=1,col=14,title=drevik site::site.yaml: hero.kind "
                            "\"Module\" is not one of plain | module\n"),
            std::string::npos)
      << github.out;

  const auto sarif = drevik({"--path", t.questions(), "--all", "--format", "sarif"});
  EXPECT_EQ(sarif.status, 1);
  EXPECT_EQ(sarif.err, "");
  EXPECT_EQ(schema_errors(sarif_schema(), sarif.out), "");
  // Matches one complete result object, including `ruleIndex` 3. Inserting a rule ahead of
  // `action` or reordering the rules therefore breaks this expectation even if the finding itself
  // is unchanged.
  EXPECT_NE(
      sarif.out.find("{\"ruleId\":\"action\",\"ruleIndex\":3,\"level\":\"error\","
                     "\"message\":{\"text\":\"question \\\"/a\\\" alternative \\\"go\\\": "
                     "action \\\"/nowhere\\\" does not match any declared question id\"},"
                     "\"locations\":[{\"physicalLocation\":{\"artifactLocation\":{\"uri\":"
                     "\"" +
                     t.q("a.yaml") + "\"},\"region\":{\"startLine\":5,\"startColumn\":13}}}]}"),
      std::string::npos)
      << sarif.out;

  // A passing site: an empty SARIF log that still validates, the success line in text.
  const auto example = (source_dir() / "examples/site/questions").string();
  const auto passing = drevik({"--path", example, "--format", "sarif"});
  EXPECT_EQ(passing.status, 0);
  EXPECT_EQ(schema_errors(sarif_schema(), passing.out), "");
  // The log has to carry an empty `results` array; leaving the key out would not do.
  EXPECT_NE(passing.out.find("\"results\":[]"), std::string::npos) << passing.out;
}

TEST(DrevikFormats, WarningsAreAdvisoryInEveryFormat) {
  Tree t;
  // The page has an event, but the test sets up no kv resource that reads the events bucket. That
  // gives a warning and no error, so every run below must exit with 0.
  t.file("questions/fair.yaml",
         "name: Fair\nevent: {starts: '2024-05-01T18:00:00+02:00', duration: 2h}\n");
  const std::string message =
      "pages carry `event:` but no kv resource reads bucket \"ventrel_events\" - add a desk so "
      "summaries get posted";
  const auto github = drevik({"--path", t.questions(), "--format", "github"});
  EXPECT_EQ(github.status, 0);
  // The warning concerns the site as a whole and has no position, so the command carries a title
  // but no file, line or col. The success line still follows it.
  EXPECT_EQ(github.out, "::warning title=drevik events-desk::" + message +
                            "\nOK: 1 question(s), 1 aggregate(s) valid\n");
  const auto json = drevik({"--path", t.questions(), "--format", "json", "--all"});
  EXPECT_EQ(json.status, 0);
  // The missing position appears as explicit nulls, not as absent keys. The exact comparison also
  // shows that JSON output has no "OK" line, which would not parse as a finding.
  EXPECT_EQ(json.out,
            "{\"file\":null,\"line\":null,\"column\":null,\"rule\":\"events-desk\",\"severity\":"
            "\"warning\",\"message\":\"pages carry `event:` but no kv resource reads bucket "
            "\\\"ventrel_events\\\" - add a desk so summaries get posted\"}\n");
  const auto sarif = drevik({"--path", t.questions(), "--format", "sarif"});
  EXPECT_EQ(sarif.status, 0);
  EXPECT_EQ(schema_errors(sarif_schema(), sarif.out), "");
  EXPECT_NE(sarif.out.find("\"level\":\"warning\""), std::string::npos);
}

TEST(DrevikFormats, GithubCommandsEscapeTheirPropertiesAndMessage) {
  Tree t;
  // The file name holds the three characters that need escaping in a command property: comma,
  // colon and percent sign. The page's id is taken from that name, so the same characters turn up
  // in the message too.
  t.file("questions/a,b:c%.yaml", "name: a\nalternatives:\n  - name: go\n    action: /x%y\n");
  const auto r = drevik({"--path", t.questions(), "--format", "github"});
  EXPECT_EQ(r.status, 1);
  // Properties and message are escaped differently. In the file property `,` becomes %2C, `:`
  // becomes %3A and `%` becomes %25, while in the message only `%` is escaped and the id reads
  // "/a,b:c%25".
  EXPECT_EQ(r.out, "::error file=" + t.questions() +
                       "/a%2Cb%3Ac%25.yaml,line=4,col=13,title=drevik action::question "
                       "\"/a,b:c%25\" alternative \"go\": action \"/x%25y\" does not match any "
                       "declared question id\n");
}

TEST(DrevikFormats, RuleFailuresPointAtTheValueAtFault) {
  // One small site and the position its first finding must have. `files` holds pairs of path and
  // text, with paths relative to the tree's root, and `line` and `column` count from 1.
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> files;
    std::string rule;
    std::string file;  // under the tree's root
    std::size_t line, column;
  };
  // Declares the state `open`, which may move to `done`. The transition case asks for `nope`
  // instead, a state that is not declared here.
  const std::string aggregates =
      "aggregates:\n  - bucket: orders\n    initial: open\n"
      "    states: {open: {event: opened}, done: {event: closed}}\n"
      "    transitions: {open: [done]}\n"
      "    attended_by: robot\n";
  const std::string feature =
      "name: a\nalternatives:\n  - name: go\n    features:\n      - name: f\n";
  const Case cases[] = {
      {"requires_chain",
       {{"questions/a.yaml", "name: a\nrequires_chain: /none\n"}},
       "requires-chain",
       "questions/a.yaml",
       2,
       17},
      {"inherited requires_chain: the page itself",
       {{"questions/_section.yaml", "requires_chain: /none\n"}, {"questions/a.yaml", "name: a\n"}},
       "requires-chain",
       "questions/a.yaml",
       1,
       1},
      {"action",
       {{"questions/a.yaml", "name: a\nalternatives:\n  - name: go\n    action: /no\n"}},
       "action",
       "questions/a.yaml",
       4,
       13},
      {"second alternative's action",
       {{"questions/a.yaml",
         "name: a\nalternatives:\n  - name: ok\n  - name: go\n    action: /no\n"}},
       "action",
       "questions/a.yaml",
       5,
       13},
      {"event duration",
       {{"questions/a.yaml",
         "name: a\nevent:\n  starts: '2024-05-01T18:00:00+02:00'\n  duration: 5min\n"}},
       "event",
       "questions/a.yaml",
       4,
       13},
      {"select without a resource",
       {{"questions/a.yaml",
         feature + "        requirements:\n          - name: r\n            type: select\n"}},
       "requirement",
       "questions/a.yaml",
       8,
       19},
      {"relay in a flow mapping",
       {{"questions/a.yaml", feature + "        requirements:\n          - {name: r, relay: "
                                       "'wss://x'}\n"}},
       "requirement",
       "questions/a.yaml",
       7,
       30},
      {"transition to an undeclared state",
       {{"aggregates.yaml", aggregates},
        {"questions/a.yaml", feature + "        resource:\n          source: {kind: kv, bucket: "
                                       "orders}\n          transitions:\n            - to: nope\n"
                                       "              label: x\n"}},
       "transition",
       "questions/a.yaml",
       9,
       19},
      {"unattended bucket",
       {{"questions/a.yaml", "name: a\nalternatives:\n  - name: go\n    record_as: orders\n"}},
       "record-as",
       "questions/a.yaml",
       4,
       16},
      {"self transition through an alias",
       {{"aggregates.yaml", aggregates},
        {"questions/a.yaml",
         "name: a\nx: &st {bucket: orders, to: gone, label: l}\nalternatives:\n  - name: go\n"
         "    self_transition: *st\n"}},
       "self-transition",
       "questions/a.yaml",
       2,
       29},
      {"site module",
       {{"site.yaml", "hero:\n  kind: module\n  module: /abs.js\n"}},
       "site",
       "site.yaml",
       3,
       11},
      {"syntax error in aggregates.yaml",
       {{"aggregates.yaml", "aggregates: [\n"}},
       "parse",
       "aggregates.yaml",
       2,
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a tree of its own, so files written for one cannot cause findings in the
    // next.
    Tree t;
    for (const auto& [path, text] : c.files) t.file(path, text);
    const auto r = drevik({"--path", t.questions(), "--format", "json"});
    EXPECT_EQ(r.status, 1);
    // Stops before the message, so the cases fix position, rule and severity while the wording
    // stays free to change. Without --all the expected finding must also be the first one printed.
    const std::string expected = "{\"file\":\"" + (t.root() / c.file).string() +
                                 "\",\"line\":" + std::to_string(c.line) +
                                 ",\"column\":" + std::to_string(c.column) + ",\"rule\":\"" +
                                 c.rule + "\",\"severity\":\"error\"";
    EXPECT_TRUE(r.out.starts_with(expected)) << r.out << "\nexpected: " << expected;
  }
}

// Polls a file the program writes until it holds `text`, for at most 20 s.
bool wait_for_text(const fs::path& file, const std::string& text) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    if (ventrel::testing::read_file(file).find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Polls a file the program writes until it ends with `text`, for at most 20 s.
bool wait_for_end(const fs::path& file, const std::string& text) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    if (ventrel::testing::read_file(file).ends_with(text)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST(DrevikWatch, ChecksAgainOnEveryChange) {
  Tree t;
  t.file("questions/a.yaml", "name: a\n");
  const fs::path out = t.root() / "out.txt";
  const fs::path err = t.root() / "err.txt";
  // Output goes to files so that the test can read it again and again while the child is still
  // running. O_CLOEXEC keeps these descriptor numbers from staying open across an exec.
  const int out_fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const int err_fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ventrel::testing::SpawnOptions options;
  options.argv = {
      drevik_path().string(), "--watch", "--path", t.questions(), "--format", "github", "--all"};
  options.stdout_fd = out_fd;
  options.stderr_fd = err_fd;
  auto child = ventrel::testing::spawn(options);
  ::close(out_fd);
  ::close(err_fd);
  // Waits for the first check to finish before changing anything. The waits are ASSERTs because
  // each step starts from the state the previous one reached.
  ASSERT_TRUE(wait_for_text(out, "OK: 1 question(s)")) << ventrel::testing::read_file(out);
  // A new document in a new directory, a fault in the site configuration, and their repair.
  t.file("questions/sub/b.yaml", "description: no name\n");
  ASSERT_TRUE(wait_for_text(out, "::error file=" + t.q("sub/b.yaml") + ",line=1,col=1,"))
      << ventrel::testing::read_file(out);
  t.file("questions/sub/b.yaml", "name: b\n");
  // No earlier check counted two questions, so finding this text anywhere in the file is enough.
  ASSERT_TRUE(wait_for_text(out, "OK: 2 question(s)")) << ventrel::testing::read_file(out);
  // A directory removed and made again (its inode may be reused) is watched again.
  fs::remove_all(t.root() / "questions/sub");
  // "OK: 1 question(s)" has been in the file since the first check, so only its place at the end
  // shows that the removal was noticed. The output ended with the count of 2 before this step.
  ASSERT_TRUE(wait_for_end(out, "OK: 1 question(s), 1 aggregate(s) valid\n"))
      << ventrel::testing::read_file(out);
  t.file("questions/sub/c.yaml", "name: c\n");
  ASSERT_TRUE(wait_for_end(out, "OK: 2 question(s), 1 aggregate(s) valid\n"))
      << ventrel::testing::read_file(out);
  // Editing a file that already exists tests more than noticing the recreated directory: changes
  // inside it must be picked up as well.
  t.file("questions/sub/c.yaml", "description: no name\n");
  ASSERT_TRUE(wait_for_text(out, "::error file=" + t.q("sub/c.yaml")))
      << ventrel::testing::read_file(out);
  // sub/c.yaml is still without a name at this point, and parse errors come before site findings.
  // The site fault is printed only because the child was started with --all.
  t.file("site.yaml", "hero: {kind: x}\n");
  ASSERT_TRUE(wait_for_text(out, "title=drevik site::site.yaml: hero.kind \"x\""))
      << ventrel::testing::read_file(out);
  // An empty poll result means the child is still running, so none of the failed checks ended the
  // watch.
  EXPECT_TRUE(child.poll() == std::nullopt) << "drevik --watch ended";
  // In the github format findings are written to stdout, so stderr stays empty even after several
  // failures.
  EXPECT_EQ(ventrel::testing::read_file(err), "");
  child.stop(SIGTERM);
}

TEST(DrevikWatch, NeedsALocalDirectory) {
  const auto r = drevik({"--repo", "http://127.0.0.1:1/o/r", "--watch"});
  // Status 2 marks a usage error and is distinct from 1, which the tests above expect when a site
  // has failures.
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "--watch needs --path: only a local directory can be watched\n");
}

TEST(DrevikFormats, AnUnknownFormatIsAUsageError) {
  Tree t;
  // The format is rejected as a usage error: nothing reaches stdout, and the message on stderr
  // lists the accepted values, so adding a format means updating this text.
  const auto r = drevik({"--path", t.questions(), "--format", "xml"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "invalid value for --format: xml (expected text, json, github or sarif)\n");
}

}  // namespace
