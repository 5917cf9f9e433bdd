/*
 * Feeds short YAML texts to read_document and compares what comes back as a string: the JSON of
 * the value when the text reads, or the error message, usually with line and column, when it does
 * not. The texts cover questions, resource specifications, binds, requirements and site settings.
 * Most cases sit in tables inside their test, and a loop puts a fixed prefix before each value, so
 * the expected columns depend on that prefix and change with it. The last two tests parse with the
 * key hint: one holds a hinted read to the result of a plain one, the other counts the nodes that
 * were built.
 */
#include "ventrel/content/yaml_readers.hpp"

#include <gtest/gtest.h>

#include "ventrel/content/json_writers.hpp"

namespace {

using namespace ventrel::content;
using ventrel::yaml::read_document;

// Reads a question document and answers its JSON form, or the reader's message.
std::string outcome(const std::string& text) {
  auto q = read_document<Question>(text);
  return q ? to_json(*q) : "error: " + q.error().message;
}

// Gives "no error" for a text that reads, so that a table of messages can also hold a row that
// must succeed.
std::string error_of(const std::string& text) {
  auto q = read_document<Question>(text);
  return q ? "no error" : q.error().message;
}

// Shows which absent fields are told apart from empty ones. Plain text such as `id` becomes "" and
// lists become [], while `qualifies`, `event` and the like stay null; `followup` too is null
// rather than false when it is not given.
TEST(QuestionYaml, OnlyNameGivesDefaults) {
  EXPECT_EQ(outcome("name: Hello\n"),
            R"({"id":"","name":"Hello","description":"","qualifies":null,"requires_chain":null,)"
            R"("alternatives":[],"responsible":null,"followup":null,"event":null})");
}

// The keys are deliberately out of order in places, with description before name and contact
// before name, while the JSON keeps one fixed order. The text also mixes the two ways to write a
// source, a mapping with `kind` and a sequence that starts with the kind.
TEST(QuestionYaml, FullDocumentToJsonInDeclarationOrder) {
  const std::string text = R"(# a page
description: Pick one
name: Spring fair
id: /events/spring
qualifies: staff
requires_chain: ../intro
followup: false
responsible: {contact: ana@example.org, name: Ana}
event:
  starts: 2024-05-01T18:00:00+02:00
  duration: 2h
  place: Hall
alternatives:
  - name: Go
    action: next
    disabled: True
    consequence: [a, b]
    images: []
    record_as: orders
    self_transition: {bucket: orders, to: cancelled, label: Cancel}
    features:
      - name: Desk
        color: red
        resource:
          source: {kind: kv, bucket: orders}
          public: TRUE
          transitions:
            - {to: done, label: Done}
            - {from: "", to: open, label: Reopen}
        requirements:
          - name: email
          - name: pick
            type: select
            optional: true
            resource: {source: [gitea_releases, acme, "tool"], key: "{slug}"}
            bind: {field: email, resource: {source: {kind: url, url: "https://x.example/{a}"}}}
)";
  // Some values here do not stand in the text. The first transition has no `from` and gets "open",
  // while the second gives "" and keeps it. `encouragements` is absent and becomes [], and an
  // absent requirement type becomes "text". The sequence [gitea_releases, acme, "tool"] fills
  // owner and then repo, and `starts` stays the text as written, offset included.
  EXPECT_EQ(
      outcome(text),
      R"({"id":"/events/spring","name":"Spring fair","description":"Pick one","qualifies":"staff",)"
      R"("requires_chain":"../intro","alternatives":[{"name":"Go","description":"","action":"next",)"
      R"("disabled":true,"consequence":["a","b"],"encouragements":[],"images":[],"features":[{)"
      R"("name":"Desk","description":"","color":"red","icon":null,"requirements":[{"name":"email",)"
      R"("label":null,"placeholder":null,"type":"text","optional":false,"multiple":false,)"
      R"("accept":null,"resource":null,"id_field":null,"bind":null,"value":null,"relay":null},)"
      R"({"name":"pick","label":null,"placeholder":null,"type":"select","optional":true,)"
      R"("multiple":false,"accept":null,"resource":{"source":{"kind":"gitea_releases",)"
      R"("owner":"acme","repo":"tool"},"key":"{slug}","requires_group":null,"public":false,)"
      R"("transitions":[],"jq":null,"empty":null},"id_field":null,"bind":{"field":"email",)"
      R"("param":null,"resource":{"source":{"kind":"url","url":"https://x.example/{a}"},"key":null,)"
      R"("requires_group":null,"public":false,"transitions":[],"jq":null,"empty":null}},)"
      R"("value":null,"relay":null}],"resource":{"source":{"kind":"kv","bucket":"orders"},)"
      R"("key":null,"requires_group":null,"public":true,"transitions":[{"from":"open","to":"done",)"
      R"("label":"Done"},{"from":"","to":"open","label":"Reopen"}],"jq":null,"empty":null}}],)"
      R"("record_as":"orders","self_transition":{"bucket":"orders","to":"cancelled",)"
      R"("label":"Cancel"}}],"responsible":{"name":"Ana","contact":"ana@example.org"},)"
      R"("followup":false,"event":{"starts":"2024-05-01T18:00:00+02:00","duration":"2h",)"
      R"("place":"Hall"}})");
}

// `name` is a required text field, so the expected type decides and the look of the scalar does
// not. `~` and `null` are kept as those very characters here, where an optional field would take
// them as absent.
TEST(QuestionYaml, TextKeepsAnyScalarAsWritten) {
  struct Case {
    const char* value;
    const char* name;
  };
  // 0x1F stays 0x1F and does not become 31, and 1.50 keeps its last zero. An empty value and a
  // bare !!null tag both give "", quotes are removed, and the block scalar keeps its final
  // newline.
  const Case cases[] = {
      {"2024", "2024"}, {"true", "true"},
      {"~", "~"},       {"null", "null"},
      {"", ""},         {"'quoted'", "quoted"},
      {"0x1F", "0x1F"}, {"1.50", "1.50"},
      {"!!null", ""},   {"|\n  block\n", "block\n"},
  };
  for (const auto& c : cases) {
    auto q = read_document<Question>(std::string("name: ") + c.value + "\n");
    // The streamed message is evaluated only when the check fails, so error() is not called on a
    // good result. The check is not fatal: the loop goes on to the next row after a failure, and
    // the line below keeps a failed result from being dereferenced.
    EXPECT_TRUE(q) << c.value << ": " << q.error().message;
    if (!q) continue;
    EXPECT_EQ(q->name, c.name) << c.value;
  }
}

// Optional text has three outcomes to tell apart: absent, present but empty, and present. An empty
// value is absent while '' is an empty string.
TEST(QuestionYaml, OptionalTextIsAbsentOnlyForUnquotedNull) {
  struct Case {
    const char* value;
    std::optional<std::string> expected;
  };
  // Quotes turn ~ and null into text, and an explicit tag outweighs the content: `!!null x` is
  // absent although x is a word, and `!!str null` is the text null. Of the plain spellings, nULL
  // is not one of those that mean null, so it stays text.
  const Case cases[] = {
      {"~", std::nullopt},    {"null", std::nullopt}, {"Null", std::nullopt},
      {"NULL", std::nullopt}, {"", std::nullopt},     {"!!null x", std::nullopt},
      {"'~'", "~"},           {"\"null\"", "null"},   {"''", ""},
      {"nULL", "nULL"},       {"2024", "2024"},       {"!!str null", "null"},
  };
  for (const auto& c : cases) {
    auto q = read_document<Question>(std::string("name: n\nqualifies: ") + c.value + "\n");
    EXPECT_TRUE(q) << c.value << ": " << q.error().message;
    if (!q) continue;
    EXPECT_EQ(q->qualifies, c.expected) << c.value;
  }
}

TEST(QuestionYaml, FlagsTakeExactlySixSpellings) {
  // `followup` is optional, so comparing with true also rules out a flag that was read as absent.
  for (const char* yes : {"true", "True", "TRUE"})
    EXPECT_EQ(read_document<Question>(std::string("name: n\nfollowup: ") + yes)->followup, true);
  for (const char* no : {"false", "False", "FALSE"})
    EXPECT_EQ(read_document<Question>(std::string("name: n\nfollowup: ") + no)->followup, false);
  struct Case {
    const char* value;
    const char* message;
  };
  const Case faults[] = {
      {"yes", "invalid type: string \"yes\", expected a boolean at line 2 column 36"},
      {"on", "invalid type: string \"on\", expected a boolean at line 2 column 36"},
      {"1", "invalid type: integer `1`, expected a boolean at line 2 column 36"},
      {"0", "invalid type: integer `0`, expected a boolean at line 2 column 36"},
      {"'true'", "invalid type: string \"true\", expected a boolean at line 2 column 36"},
      {"tRUE", "invalid type: string \"tRUE\", expected a boolean at line 2 column 36"},
      {"~", "invalid type: unit value, expected a boolean at line 2 column 36"},
      {"[]", "invalid type: sequence, expected a boolean at line 2 column 36"},
  };
  for (const auto& c : faults)
    EXPECT_EQ(
        error_of(std::string("name: n\nalternatives: [{name: a, disabled: ") + c.value + "}]"),
        c.message)
        << c.value;
}

TEST(QuestionYaml, StructuralFaultsNameFieldAndPosition) {
  struct Case {
    const char* text;
    const char* message;
  };
  // Nothing, `~` and no document at all are three different inputs. An empty value reads as a
  // mapping without keys, so `---` and a lone `-` complain of a missing `name`; `~` is a unit
  // value of the wrong type; an empty text or one with just a comment has no value to read. The
  // last row shows that unknown keys, misspelt ones included, are ignored.
  const Case cases[] = {
      {"description: x\n", "missing field `name` at line 1 column 1"},
      {"name: a\nname: b\n", "duplicate field `name` at line 2 column 1"},
      {"name: a\nalternatives:\n  - description: x\n", "missing field `name` at line 3 column 5"},
      {"name: a\nalternatives:\n  -\n", "missing field `name` at line 3 column 4"},
      {"name: a\nalternatives:\n  - ~\n",
       "invalid type: unit value, expected struct Alternative at line 3 column 5"},
      {"name: a\nalternatives: ~\n",
       "invalid type: unit value, expected a sequence at line 2 column 15"},
      {"name: a\nalternatives: {}\n", "invalid type: map, expected a sequence at line 2 column 15"},
      {"name: [a]\n", "invalid type: sequence, expected a string at line 1 column 7"},
      {"name: {a: b}\n", "invalid type: map, expected a string at line 1 column 7"},
      {"name: a\nqualifies: [x]\n",
       "invalid type: sequence, expected a string at line 2 column 12"},
      {"- a\n", "invalid type: sequence, expected struct Question at line 1 column 1"},
      {"just text\n",
       "invalid type: string \"just text\", expected struct Question at line 1 column 1"},
      {"~\n", "invalid type: unit value, expected struct Question at line 1 column 1"},
      {"name: a\nevent:\n  starts: x\n", "missing field `duration` at line 3 column 3"},
      {"name: a\nevent: ''\n",
       "invalid type: string \"\", expected struct EventConfig at line 2 column 8"},
      {"name: a\nresponsible: {name: x}\n", "missing field `contact` at line 2 column 14"},
      {"name: a\n? [k]\n: v\n",
       "invalid type: sequence, expected field identifier at line 2 column 3"},
      {"", "EOF while parsing a value"},
      {"# only a comment\n", "EOF while parsing a value"},
      {"name: a\n---\nname: b\n",
       "deserializing from YAML containing more than one document is not supported"},
      {"---\n", "missing field `name` at line 2 column 1"},
      {"name: a\nnam: b\ndescripton: c\n", "no error"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.text), c.message) << c.text;
}

// Both faults are present and the one inside the first document wins. When the first document is
// sound, as in the table above, the message is about the second document instead.
TEST(QuestionYaml, ValueFaultComesBeforeSecondDocument) {
  EXPECT_EQ(error_of("name: [a]\n---\nname: b\n"),
            "invalid type: sequence, expected a string at line 1 column 7");
}

TEST(QuestionYaml, SyntaxErrorsCarryLibyamlDescription) {
  // The colon after b is the offending character: two spaces and the b put it in column 4.
  EXPECT_EQ(error_of("name: a\n  b: c\n"),
            "mapping values are not allowed in this context at line 2 column 4");
  EXPECT_EQ(error_of("name: [a\n"),
            "did not find expected ',' or ']' at line 2 column 1, while parsing a flow sequence at "
            "line 1 column 7");
  EXPECT_EQ(error_of("name: *nope\n"), "unknown anchor at line 1 column 7");
}

// Covers an alias to a scalar and one to a whole mapping. The second alternative is nothing but
// `*alt`, so its image can only have come from the anchored mapping.
TEST(QuestionYaml, AnchorsAndAliasesReadAsTheirTarget) {
  auto q = read_document<Question>(
      "name: &n Shared\ndescription: *n\nalternatives:\n  - &alt {name: A, images: [x]}\n  - "
      "*alt\n");
  ASSERT_TRUE(q) << q.error().message;
  EXPECT_EQ(q->description, "Shared");
  ASSERT_EQ(q->alternatives.size(), 2u);
  EXPECT_EQ(q->alternatives[1].images(), std::vector<ventrel::Text>{"x"});
}

// The text is a few hundred characters long but stands for 10 * 10 * 10 * 10 = 10,000 transitions
// once the aliases are followed. The reader has to stop on the amount of repetition, as no single
// alias here is wrong.
TEST(QuestionYaml, AliasExpansionBombIsRefused) {
  const auto ten = [](const char* alias) {
    // The first item goes without a comma, so ten("t") gives [*t, *t, ...] with ten entries.
    std::string list = "[";
    for (int i = 0; i < 10; ++i) list += std::string(i ? ", *" : "*") + alias;
    return list + "]";
  };
  const std::string text =
      "t: &t {to: x, label: y}\n"
      "r: &r {name: r, resource: {source: [kv, b], transitions: " +
      ten("t") +
      "}}\n"
      "f: &f {name: f, requirements: " +
      ten("r") +
      "}\n"
      "a: &a {name: a, features: " +
      ten("f") +
      "}\n"
      "name: n\nalternatives: " +
      ten("a") + "\n";
  // This message carries no line or column, unlike the faults tied to one value.
  EXPECT_EQ(error_of(text), "repetition limit exceeded");
}

// Fields of a source are strict about types, unlike `name` above: 2024, true and 1.5 are refused
// unless quoted or tagged !!str. In a mapping `kind` may stand anywhere and unknown keys are
// ignored, while in a sequence the kind comes first and the fields follow in a fixed order.
TEST(ResourceSourceYaml, KindAndTypedValues) {
  struct Case {
    const char* source;
    const char* outcome;  // JSON of the source, or the error message
  };
  // The messages show the resolved value, so 0x10 is reported as the integer 16. Lengths leave out
  // the kind: [gitea_releases, o] has length 1 where 2 are needed, and [kv, a, b] has length 2
  // where 1 is needed.
  const Case cases[] = {
      {"{kind: kv, bucket: orders}", R"({"kind":"kv","bucket":"orders"})"},
      {"{bucket: orders, kind: kv, extra: [1]}", R"({"kind":"kv","bucket":"orders"})"},
      {"{kind: gitea_starred, username: bob}", R"({"kind":"gitea_starred","username":"bob"})"},
      {"{kind: gitea_org_repos, org: '2024'}", R"({"kind":"gitea_org_repos","org":"2024"})"},
      {"{kind: gitea_releases, repo: r, owner: o}",
       R"({"kind":"gitea_releases","owner":"o","repo":"r"})"},
      {"{kind: url, url: 'https://a.example/x'}", R"({"kind":"url","url":"https://a.example/x"})"},
      {"[kv, orders]", R"({"kind":"kv","bucket":"orders"})"},
      {"[gitea_releases, o, r]", R"({"kind":"gitea_releases","owner":"o","repo":"r"})"},
      {"{kind: gitea_releases, owner: o}", "missing field `repo` at line 1 column 9"},
      {"{bucket: b}", "missing field `kind` at line 1 column 9"},
      {"", "missing field `kind` at line 1 column 8"},
      {"[]", "missing field `kind` at line 1 column 9"},
      {"{kind: kv, kind: kv, bucket: b}", "duplicate field `kind` at line 1 column 20"},
      {"{kind: kv, bucket: a, bucket: b}", "duplicate field `bucket` at line 1 column 31"},
      {"{kind: s3, bucket: b}",
       "unknown variant `s3`, expected one of `kv`, `gitea_starred`, `gitea_org_repos`, "
       "`gitea_releases`, `url` at line 1 column 16"},
      {"{kind: gitea_org_repos, org: 2024}",
       "invalid type: integer `2024`, expected a string at line 1 column 38"},
      {"{kind: gitea_org_repos, org: true}",
       "invalid type: boolean `true`, expected a string at line 1 column 38"},
      {"{kind: gitea_org_repos, org: ~}",
       "invalid type: unit value, expected a string at line 1 column 38"},
      {"{kind: gitea_org_repos, org: 1.5}",
       "invalid type: floating point `1.5`, expected a string at line 1 column 38"},
      {"{kind: gitea_org_repos, org: 0x10}",
       "invalid type: integer `16`, expected a string at line 1 column 38"},
      {"{kind: gitea_org_repos, org: !!str 2024}", R"({"kind":"gitea_org_repos","org":"2024"})"},
      {"{kind: kv, bucket: [a]}", "invalid type: sequence, expected a string at line 1 column 28"},
      {"[gitea_releases, o]",
       "invalid length 1, expected struct variant ResourceSource::GiteaReleases with 2 elements at "
       "line 1 column 9"},
      {"[kv, a, b]", "invalid length 2, expected 1 element in sequence at line 1 column 9"},
      {"kv",
       "invalid type: string \"kv\", expected internally tagged enum ResourceSource at line 1 "
       "column 9"},
      {"{kind: 5, bucket: b}",
       "invalid type: integer `5`, expected variant identifier at line 1 column 16"},
  };
  for (const auto& c : cases) {
    // Each source is read inside a ResourceSpec, so `source: ` shifts it by eight characters and a
    // value starts in column 9. A field inside adds its own offset: `org` has its value 29
    // characters further on, in column 38. The empty source is placed right after the colon, in
    // column 8.
    auto spec = read_document<ResourceSpec>(std::string("source: ") + c.source + "\n");
    const std::string got = spec ? to_json(spec->source) : spec.error().message;
    EXPECT_EQ(got, c.outcome) << c.source;
  }
}

TEST(ResourceSpecYaml, DefaultsAndRequiredParts) {
  auto spec = read_document<ResourceSpec>("source: [kv, b]\n");
  ASSERT_TRUE(spec);
  EXPECT_FALSE(spec->is_public);
  EXPECT_TRUE(spec->transitions.empty());
  EXPECT_EQ(read_document<ResourceSpec>("key: x\n").error().message,
            "missing field `source` at line 1 column 1");
  EXPECT_EQ(read_document<Bind>("field: x\n").error().message,
            "missing field `resource` at line 1 column 1");
  // The key is there with nothing after it, which reads as an empty mapping. So the complaint is
  // about the missing `source` inside, right after the colon in column 10, and not about a missing
  // `resource` as in the check before.
  EXPECT_EQ(read_document<Bind>("field: x\nresource:\n").error().message,
            "missing field `source` at line 2 column 10");
  // A name alone makes a whole requirement: the type falls back to "text" and both flags to false.
  auto req = read_document<Requirement>("name: only\n");
  ASSERT_TRUE(req);
  EXPECT_EQ(to_json(*req),
            R"({"name":"only","label":null,"placeholder":null,"type":"text","optional":false,)"
            R"("multiple":false,"accept":null,"resource":null,"id_field":null,"bind":null,)"
            R"("value":null,"relay":null})");
}

// None of the site's fields is required, so a text with just a title or just an empty `hero:`
// reads. A document with no value at all is still refused, and so is `hero: ~`.
TEST(SiteYaml, DefaultsAndHeroBlock) {
  struct Case {
    const char* text;
    const char* outcome;
  };
  const Case cases[] = {
      {"title: Fair\n",
       R"({"title":"Fair","wordmark":null,"hero":{"kind":"plain","module":null}})"},
      {"hero:\n", R"({"title":null,"wordmark":null,"hero":{"kind":"plain","module":null}})"},
      {"hero: {module: h.js}\n",
       R"({"title":null,"wordmark":null,"hero":{"kind":"plain","module":"h.js"}})"},
      {"hero: {kind: module, module: h.js}\nwordmark: W\n",
       R"({"title":null,"wordmark":"W","hero":{"kind":"module","module":"h.js"}})"},
      {"hero: ~\n", "invalid type: unit value, expected struct HeroConfig at line 1 column 7"},
      {"[1]\n", "invalid type: sequence, expected struct SiteConfig at line 1 column 1"},
      {"", "EOF while parsing a value"},
  };
  for (const auto& c : cases) {
    // Reads without calling validate(), so the hero is shown as it stands in the text: a module
    // without a kind keeps the kind "plain".
    auto site = read_document<SiteConfig>(c.text);
    EXPECT_EQ(site ? to_json(*site) : site.error().message, c.outcome) << c.text;
  }
  // A default-constructed value has to give the same JSON as one read from `hero:`, so the
  // defaults of the type and those of the reader cannot drift apart unnoticed.
  EXPECT_EQ(to_json(SiteConfig{}),
            R"({"title":null,"wordmark":null,"hero":{"kind":"plain","module":null}})");
}

// Reading a question document with the readers' key hint skips unknown keys' values unbuilt;
// whatever the document holds, the outcome is that of reading it whole: the same question,
// or the same failure.
TEST(QuestionYaml, SkippingUnknownKeysReadsAsReadingWhole) {
  struct Case {
    const char* name;
    const char* text;
  };
  // The hard rows are those where an alias crosses between skipped and kept parts. An anchor
  // inside a skipped value can still be needed by a kept key, as in `extra: &n Named` followed by
  // `name: *n`. A mapping may also be read as two types: `contact` is unknown to an alternative,
  // yet `responsible: *alt` needs it from the same mapping. And a second `&a` replaces the first,
  // so `*a` must give Q and not the skipped text.
  const Case cases[] = {
      {"unknown keys at every hinted level",
       "zz: {deep: [1, {x: 2}]}\nname: Q\nnotes: [a, b]\nalternatives:\n"
       "  - name: A\n    junk: {a: 1}\n    features:\n      - name: F\n        extra: [1, 2]\n"
       "        resource: {source: {kind: kv, bucket: b, stray: 1}, public: true}\n"},
      {"only unknown keys", "a: 1\nb: [2]\n"},
      {"an alias to an anchor inside a skipped value", "extra: &n Named\nname: *n\n"},
      {"an alias in a skipped value to a kept anchor", "name: &n Q\nextra: [*n, *n]\n"},
      {"an alias in a skipped value to an anchor skipped before", "x: &a [1]\ny: *a\nname: Q\n"},
      {"an unknown anchor inside a skipped value", "name: Q\nextra: [*nowhere]\n"},
      {"an anchor skipped, then defined again where kept",
       "x: &a skipped\nname: &a Q\ndescription: *a\n"},
      {"a known field read from a mapping built as an alternative",
       "name: Q\nalternatives:\n  - &alt {name: A, contact: c, junk: 1}\n"
       "responsible: *alt\n"},
      {"an alternative read from a mapping whose keys were skipped as a question's",
       "name: Q\nalternatives: [*root]\n"},
      {"a key given twice, known", "name: Q\nname: R\n"},
      {"a key given twice, unknown", "name: Q\nzz: 1\nzz: 2\n"},
      {"an unknown key that is no scalar", "name: Q\n? [a]\n: 1\n"},
      {"a skipped value nested too deep",
       "name: Q\nextra: "
       "[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[["
       "]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]\n"},
      {"a syntax error after skipped values", "name: Q\nextra: [1, 2\n"},
      {"a missing required field beside unknown ones", "extra: 1\ndescription: d\n"},
      {"an empty document", ""},
      {"a second document after", "name: Q\nextra: 1\n---\nname: R\n"},
  };
  for (const auto& c : cases) {
    // The plain read serves as the reference, so the table needs no expected results and a change
    // in the reader's wording does not touch it.
    const auto whole = read_document<Question>(c.text);
    const auto hinted = read_document<Question>(c.text, &question_hint());
    const auto shown = [](const ventrel::Result<Question>& q) {
      return q ? to_json(*q) : "failed: " + q.error().message;
    };
    // Failures are compared by their full message, so a position that moved because of skipping
    // shows up as a difference.
    EXPECT_EQ(shown(hinted), shown(whole)) << c.name;
  }
  // The depth limit in a skipped value is the one a whole build applies.
  std::string deep = "name: Q\nextra: ";
  for (std::size_t i = 0; i < ventrel::yaml::Document::kMaxDepth + 1; ++i) deep += "- ";
  deep += "x\n";
  const auto whole = read_document<Question>(deep);
  const auto hinted = read_document<Question>(deep, &question_hint());
  ASSERT_FALSE(whole);
  ASSERT_FALSE(hinted);
  EXPECT_EQ(hinted.error().message, whole.error().message);
}

// What the unknown keys held is never built: a document of many unknown keys builds only the
// nodes of its known ones.
TEST(QuestionYaml, UnknownKeysAreNotBuilt) {
  std::string text = "name: Q\n";
  for (int i = 0; i < 1000; ++i) text += "k" + std::to_string(i) + ": {a: [1, 2, 3]}\n";
  // Parses without reading into a Question, because the counts belong to the document. size()
  // counts what was built, and source_nodes() counts the skipped nodes too: 3 against 7,003 here.
  const auto doc = ventrel::yaml::Document::parse(text, &question_hint());
  ASSERT_TRUE(doc) << doc.error().message;
  EXPECT_EQ(doc->size(), 3u);                       // the root mapping, "name" and "Q"
  EXPECT_EQ(doc->source_nodes(), 3u + 1000u * 7u);  // key, mapping, a, sequence, 1, 2, 3
}

}  // namespace
