// The editors' JSON Schemas in schema/ against the readers: the example site and the cases
// of the readers' failure tables (yaml_readers_test, site_test, assemble_test and the
// aggregates schema_test) go to both, and each must accept what the other accepts, but for
// the gaps named here. The schemas are checked by the Debian python3-jsonschema package.

#include "ventrel/aggregates/schema.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "support/paths.hpp"
#include "support/process.hpp"
#include "ventrel/content/yaml_readers.hpp"
#include "ventrel/support/json.hpp"

namespace {

namespace fs = std::filesystem;
using namespace ventrel::content;
using ventrel::testing::source_dir;
using ventrel::yaml::read_document;

// The numeric values matter: schema_of uses them as indexes into its array of schema names. A new
// kind needs its name at the same position there, and a branch in reader_verdict.
enum class Kind { Question, Section, Site, Aggregates };

// One document given to both sides. With a null gap the two verdicts must be the same; with a gap
// set, expect_agreement demands that the reader refuses the text and the schema accepts it.
struct Case {
  Kind kind;
  std::string text;
  // Why the schema accepts what the reader refuses, when it does: a JSON Schema sees the
  // YAML's values, not how they were written, nor other documents or other keys' values.
  const char* gap = nullptr;
};

// Stands for `alternatives: ~`, which the reader refuses as a unit value where it expected a
// sequence.
constexpr const char* kNullAsList =
    "~ where a list is required: both it and an empty value are null to a schema";
// Stands for `hero: ~`. The reader refuses it but takes `hero:` with nothing after it as the
// default hero, and a schema that accepts one null has to accept the other.
constexpr const char* kNullAsRecord =
    "~ where a record without required keys is: both it and an empty value are null to a schema";
// The document concerned is short and well formed once its aliases are followed. What the reader
// objects to is the amount of repetition, which is not a property of the resulting values.
constexpr const char* kAliasBudget = "the reader's bound on alias expansion";
constexpr const char* kCrossReference = "a reference between values of the file";

// Answers exactly "valid" on success, and expect_agreement compares with that whole word. A
// refusal carries the reader's message so that a failed check can print it.
std::string reader_verdict(const Case& c) {
  // Generic because the results have different value types. Each needs a test for success and
  // error().message, which the site's validate() result offers as well.
  const auto verdict = [](const auto& result) {
    return result ? std::string("valid") : "invalid: " + result.error().message;
  };
  switch (c.kind) {
    case Kind::Question:
      return verdict(read_document<Question>(c.text));
    case Kind::Section:
      return verdict(read_document<SectionConfig>(c.text));
    case Kind::Site: {
      // A site passes two gates: it must read, and the value read must then pass validate(). The
      // site schema is held to both together, so a hero that reads but breaks a hero rule counts
      // as refused. The early return keeps validate() from being called on a failed result.
      auto site = read_document<SiteConfig>(c.text);
      if (!site) return verdict(site);
      return verdict(site->validate());
    }
    case Kind::Aggregates:
      return verdict(ventrel::aggregates::parse_aggregates_yaml(c.text));
  }
  // Reached only by a value outside the four enumerators. The text differs from "valid", so it
  // would count as a refusal.
  return "unknown kind";
}

// Kind::Site, for example, has the value 2, picks names[2] and gives schema/site.schema.json under
// the source directory.
fs::path schema_of(Kind kind) {
  const char* names[] = {"question", "section", "site", "aggregates"};
  return source_dir() / "schema" / (std::string(names[static_cast<int>(kind)]) + ".schema.json");
}

// The schema's verdict on every case, from one run of the validator.
std::vector<std::string> schema_verdicts(const std::vector<Case>& cases) {
  // The batch holds one JSON object per line. JSON strings cannot contain raw newlines, so a YAML
  // text of many lines still takes one line here, and the order of the lines is the order of the
  // cases.
  std::string input;
  for (const auto& c : cases) {
    ventrel::json::Writer w;
    w.begin_object().key("schema").string(schema_of(c.kind).string());
    w.key("yaml").string(c.text).end_object();
    input += w.text() + "\n";
  }
  // Has to be a writable array: mkstemp replaces the six X characters in place, and from then on
  // the array holds the real file name used below.
  char pattern[] = "/tmp/schema-cases-XXXXXX";
  const int fd = mkstemp(pattern);
  ::close(fd);
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before the validator is started on it.
  std::ofstream(pattern, std::ios::binary) << input;
  // With sh -c, the first argument after the command string becomes $0 and the next one $1, here
  // the script and the case file. Passing the paths as arguments keeps spaces or quotes in them
  // from being read as shell syntax.
  const auto r = ventrel::testing::run(
      {"/bin/sh", "-c", "/usr/bin/python3 \"$0\" --batch < \"$1\"",
       (source_dir() / "tests/support/validate_json_schema.py").string(), pattern});
  fs::remove(pattern);
  // EXPECT and not ASSERT, because a fatal assertion cannot be used in a function that returns a
  // value. If the run failed and its output is short, the size check in expect_agreement stops the
  // comparison.
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<std::string> verdicts;
  std::size_t start = 0;
  // Each newline ends one verdict, so "valid\nbad\n" gives two entries. Text after the last
  // newline is dropped, so the script must end its final verdict with one.
  for (std::size_t end; (end = r.out.find('\n', start)) != std::string::npos; start = end + 1)
    verdicts.push_back(r.out.substr(start, end - start));
  return verdicts;
}

// Reads the bytes unchanged. A file that cannot be opened gives an empty string, which the
// question and site readers refuse.
std::string text_of(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Reads the whole example site from disk, so a page added to it is checked without a change here.
// The iterator throws if the questions directory is missing.
std::vector<Case> example_site() {
  std::vector<Case> cases;
  const fs::path root = source_dir() / "examples/site";
  cases.push_back({Kind::Site, text_of(root / "site.yaml")});
  cases.push_back({Kind::Aggregates, text_of(root / "aggregates.yaml")});
  for (const auto& entry : fs::recursive_directory_iterator(root / "questions")) {
    if (!entry.is_regular_file() || entry.path().extension() != ".yaml") continue;
    // The file name alone decides the kind: _section.yaml goes to the section reader and schema,
    // other .yaml files to those of questions.
    const bool section = entry.path().filename() == "_section.yaml";
    cases.push_back({section ? Kind::Section : Kind::Question, text_of(entry.path())});
  }
  return cases;
}

// The documents of the readers' tables, each as a whole document of its kind.
std::vector<Case> reader_table_cases() {
  // These texts are written out again rather than shared with the readers' tests. A row added to
  // one of those tables reaches the schemas only when it is added here too.
  std::vector<Case> cases;
  const auto question = [&](std::string text, const char* gap = nullptr) {
    cases.push_back({Kind::Question, std::move(text), gap});
  };
  // QuestionYaml.TextKeepsAnyScalarAsWritten
  for (const char* v :
       {"2024", "true", "~", "null", "", "'quoted'", "0x1F", "1.50", "!!null", "|\n  block\n"})
    question(std::string("name: ") + v + "\n");
  // QuestionYaml.OptionalTextIsAbsentOnlyForUnquotedNull
  for (const char* v : {"~", "null", "Null", "NULL", "", "!!null x", "'~'", "\"null\"", "''",
                        "nULL", "2024", "!!str null"})
    question(std::string("name: n\nqualifies: ") + v + "\n");
  // QuestionYaml.FlagsTakeExactlySixSpellings
  for (const char* v : {"true", "True", "TRUE", "false", "False", "FALSE"})
    question(std::string("name: n\nfollowup: ") + v + "\n");
  // `yes` and `on` are booleans in YAML 1.1 but strings to the reader. Whatever loads the YAML for
  // the schema has to leave them strings too, or a boolean field would accept them.
  for (const char* v : {"yes", "on", "1", "0", "'true'", "tRUE", "~", "[]"})
    question(std::string("name: n\nalternatives: [{name: a, disabled: ") + v + "}]");
  // QuestionYaml.StructuralFaultsNameFieldAndPosition
  for (const char* text : {"description: x\n",
                           "name: a\nname: b\n",
                           "name: a\nalternatives:\n  - description: x\n",
                           "name: a\nalternatives:\n  -\n",
                           "name: a\nalternatives:\n  - ~\n",
                           "name: a\nalternatives: {}\n",
                           "name: [a]\n",
                           "name: {a: b}\n",
                           "name: a\nqualifies: [x]\n",
                           "- a\n",
                           "just text\n",
                           "~\n",
                           "name: a\nevent:\n  starts: x\n",
                           "name: a\nevent: ''\n",
                           "name: a\nresponsible: {name: x}\n",
                           "name: a\n? [k]\n: v\n",
                           "",
                           "# only a comment\n",
                           "name: a\n---\nname: b\n",
                           "---\n",
                           "name: a\nnam: b\ndescripton: c\n"})
    question(text);
  // Kept out of the loop above because it needs a gap, while the rows there must get equal
  // verdicts.
  question("name: a\nalternatives: ~\n", kNullAsList);
  // QuestionYaml.ValueFaultComesBeforeSecondDocument, SyntaxErrorsCarryLibyamlDescription,
  // AnchorsAndAliasesReadAsTheirTarget
  for (const char* text :
       {"name: [a]\n---\nname: b\n", "name: a\n  b: c\n", "name: [a\n", "name: *nope\n",
        "name: &n Shared\ndescription: *n\nalternatives:\n  - &alt {name: A, "
        "images: [x]}\n  - *alt\n"})
    question(text);
  // QuestionYaml.AliasExpansionBombIsRefused
  {
    // ten("t") gives a flow sequence that names the alias *t ten times.
    const auto ten = [](const char* alias) {
      std::string list = "[";
      for (int i = 0; i < 10; ++i) list += std::string(i ? ", *" : "*") + alias;
      return list + "]";
    };
    // Four levels of ten: 10 alternatives, 100 features, 1,000 requirements and 10,000 transitions
    // once the aliases are followed. The anchors sit under the unknown keys t, r, f and a, each
    // defined before the first alias to it.
    question("t: &t {to: x, label: y}\nr: &r {name: r, resource: {source: [kv, b], transitions: " +
                 ten("t") + "}}\nf: &f {name: f, requirements: " + ten("r") +
                 "}\na: &a {name: a, features: " + ten("f") +
                 "}\nname: n\nalternatives: " + ten("a") + "\n",
             kAliasBudget);
  }
  // ResourceSourceYaml.KindAndTypedValues, as a feature's resource
  const std::string feature =
      "name: n\nalternatives:\n  - name: a\n    features:\n      - name: f\n        resource:\n";
  // The shared prefix ends in `resource:` indented by eight spaces, so the ten spaces added below
  // put `source` inside it. Values in a source are typed: `org: 2024` is refused as an integer
  // although `name: 2024` reads as text, so the schema cannot treat all text fields alike.
  for (const char* source : {"{kind: kv, bucket: orders}",
                             "{bucket: orders, kind: kv, extra: [1]}",
                             "{kind: gitea_starred, username: bob}",
                             "{kind: gitea_org_repos, org: '2024'}",
                             "{kind: gitea_releases, repo: r, owner: o}",
                             "{kind: url, url: 'https://a.example/x'}",
                             "[kv, orders]",
                             "[gitea_releases, o, r]",
                             "{kind: gitea_releases, owner: o}",
                             "{bucket: b}",
                             "",
                             "[]",
                             "{kind: kv, kind: kv, bucket: b}",
                             "{kind: kv, bucket: a, bucket: b}",
                             "{kind: s3, bucket: b}",
                             "{kind: gitea_org_repos, org: 2024}",
                             "{kind: gitea_org_repos, org: true}",
                             "{kind: gitea_org_repos, org: ~}",
                             "{kind: gitea_org_repos, org: 1.5}",
                             "{kind: gitea_org_repos, org: 0x10}",
                             "{kind: gitea_org_repos, org: !!str 2024}",
                             "{kind: kv, bucket: [a]}",
                             "[gitea_releases, o]",
                             "[kv, a, b]",
                             "kv",
                             "{kind: 5, bucket: b}"})
    question(feature + "          source: " + source + "\n");
  // ResourceSpecYaml.DefaultsAndRequiredParts
  question(feature + "          source: [kv, b]\n");
  question(feature + "          key: x\n");
  const std::string requirement =
      "name: n\nalternatives:\n  - name: a\n    features:\n"
      "      - name: f\n        requirements:\n          - name: r\n";
  // This bind lacks its resource, and the next has an empty one, which lacks a source; both are
  // refused. The bare requirement after them reads with defaults.
  question(requirement + "            bind: {field: x}\n");
  question(requirement + "            bind:\n              field: x\n              resource:\n");
  question(requirement);

  const auto site = [&](std::string text, const char* gap = nullptr) {
    cases.push_back({Kind::Site, std::move(text), gap});
  };
  // SiteYaml.DefaultsAndHeroBlock
  for (const char* text : {"title: Fair\n", "hero:\n", "hero: {module: h.js}\n",
                           "hero: {kind: module, module: h.js}\nwordmark: W\n", "[1]\n", ""})
    site(text);
  site("hero: ~\n", kNullAsRecord);
  // SiteConfig.HeroRules
  for (const char* hero :
       {"{kind: plain}", "{kind: plain, module: hero.js}", "{kind: module}",
        "{kind: module, module: hero.js}", "{kind: module, module: assets/hero-main.js}",
        "{kind: module, module: ./hero.js}", "{kind: module, module: /hero.js}",
        "{kind: module, module: 'a\"b'}", "{kind: Module}", "{kind: 'module ', module: hero.js}",
        "{kind: ''}", "{kind: module, module: ../hero.js}", "{kind: module, module: assets//h.js}",
        "{kind: module, module: assets/}", "{kind: module, module: 'https://x.example/h.js'}",
        "{kind: module, module: hero js}", "{kind: module, module: héro.js}",
        "{kind: module, module: .../h.js}"})
    site(std::string("hero: ") + hero + "\n");

  // BuildQuestions.Failures: the cases of one document (the others are across documents)
  question("");
  question("name: a\n---\nname: b\n");
  cases.push_back({Kind::Section, "qualifies: [a]"});
  cases.push_back({Kind::Section, "responsible: {name: x}\n"});
  cases.push_back({Kind::Section, "qualifies: staff\nrequires_chain: ../intro\n"});
  question("description: d");

  // ParseAggregatesYaml (tests/aggregates/schema_test.cpp)
  const auto aggregates = [&](std::string text, const char* gap = nullptr) {
    cases.push_back({Kind::Aggregates, std::move(text), gap});
  };
  for (const char* text :
       {"aggregates: [{bucket: b, initial: a, states: {a: {}}}]",
        "aggregates: [{bucket: b, initial: a, states: {a: {event: e}, a: {event: f}}}]",
        "other: 1\n", "", "aggregates: []\n",
        "aggregates: [{bucket: b, initial: a, states: {a: {event: e}}, note: x}]"})
    aggregates(text);
  // In the second text, for instance, `initial` is draft while the one state is open. Both are
  // proper strings, and comparing a value with the keys of a sibling mapping is beyond the schema.
  // Each of these must therefore be refused by the reader and accepted by the schema.
  for (const char* text :
       {"aggregates:\n  - {bucket: a, initial: s, states: {s: {event: e}}}\n  - {bucket: a, "
        "initial: nope, states: {}}\n",
        "aggregates: [{bucket: b, initial: draft, states: {open: {event: o}}}]",
        "aggregates: [{bucket: b, initial: x, states: {}}]",
        "aggregates: [{bucket: b, initial: a, states: {a: {event: closed}, c: {event: closed}}}]",
        "aggregates: [{bucket: b, initial: a, states: {a: {event: e}}, transitions: {z: [a]}}]",
        "aggregates: [{bucket: b, initial: a, states: {a: {event: e}}, transitions: {a: [a, q]}}]"})
    aggregates(text, kCrossReference);
  return cases;
}

void expect_agreement(const std::vector<Case>& cases) {
  const auto verdicts = schema_verdicts(cases);
  // Verdicts are matched to cases by position alone, so the counts must agree before anything is
  // indexed.
  ASSERT_EQ(verdicts.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(schema_of(c.kind).filename().string() + " on:\n" + c.text);
    const std::string reader = reader_verdict(c);
    const bool reader_accepts = reader == "valid";
    const bool schema_accepts = verdicts[i] == "valid";
    // Both halves are checked so that a gap cannot outlive its cause: it fails when the reader
    // starts to accept the text and also when the schema starts to refuse it.
    if (c.gap) {
      EXPECT_FALSE(reader_accepts) << "the reader accepts what the gap says it refuses";
      EXPECT_TRUE(schema_accepts) << "the schema refuses (" << verdicts[i] << "): the gap ("
                                  << c.gap << ") is closed, drop it";
    } else {
      // Only agreement is asked for, so a text that both sides refuse passes. Which way a case
      // should go, and with what message, is settled by the readers' own tests.
      EXPECT_EQ(schema_accepts, reader_accepts)
          << "reader: " << reader << "\nschema: " << verdicts[i];
    }
  }
}

TEST(EditorSchemas, AcceptTheExampleSite) {
  const auto cases = example_site();
  // The site and aggregates files are added unconditionally, so this asks for at least nine
  // question or section files. It catches a directory walk that finds next to nothing.
  ASSERT_GT(cases.size(), 10u);
  // Agreement would also hold if both sides refused a file, so the reader's acceptance is asked
  // for on its own first.
  for (const auto& c : cases) EXPECT_EQ(reader_verdict(c), "valid") << c.text;
  expect_agreement(cases);
}

TEST(EditorSchemas, AcceptWhatTheReadersAcceptAndRefuseWhatTheyRefuse) {
  expect_agreement(reader_table_cases());
}

}  // namespace
