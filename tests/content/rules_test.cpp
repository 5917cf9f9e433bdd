#include "ventrel/content/rules.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "ventrel/aggregates/schema.hpp"
#include "ventrel/content/builtin_aggregates.hpp"
#include "ventrel/support/time.hpp"

namespace {

using namespace ventrel::content;
using ventrel::aggregates::AggregateSchemas;

// A parse failure is recorded with EXPECT, which does not leave the function, so the caller still
// gets a usable map holding just the built-in aggregates. The message is streamed only on failure,
// so error() is not called on a successful result.
AggregateSchemas schemas_of(const std::string& yaml) {
  auto s = ventrel::aggregates::parse_aggregates_yaml(yaml);
  EXPECT_TRUE(s) << s.error().message;
  return with_builtin_aggregates(s ? std::move(*s) : AggregateSchemas{});
}

// The build prefix keeps a failure to assemble the catalogue apart from a broken rule, so a case
// shows which stage refused its documents.
std::string check(const DocumentList& docs, const AggregateSchemas& schemas) {
  auto c = build_questions(docs);
  if (!c) return "build: " + c.error().message;
  auto s = validate_questions(*c, schemas);
  return s ? "ok" : s.error().message;
}

TEST(Durations, SumsTokensAndRejectsBadOnes) {
  struct Case {
    const char* text;
    std::variant<std::int64_t, const char*> outcome;
  };
  const Case cases[] = {
      {"90m", 5400000},
      {"1h 30m", 5400000},
      {"1d", 86400000},
      {"2h -30m", 5400000},
      {"+1h", 3600000},
      {"1h\u00a0\u300030m", 5400000},
      {"-1h", "bad duration \"-1h\": must be positive"},
      {"0m", "bad duration \"0m\": must be positive"},
      {"", "bad duration \"\": must be positive"},
      {"   ", "bad duration \"   \": must be positive"},
      {"1.5h", "bad duration \"1.5h\": \"1.5h\""},
      {"5", "bad duration \"5\": unit \"\" (use m, h, d)"},
      {"10H", "bad duration \"10H\": unit \"H\" (use m, h, d)"},
      {"5min", "bad duration \"5min\": unit \"min\" (use m, h, d)"},
      {"5 M", "bad duration \"5 M\": unit \"\" (use m, h, d)"},
      {"h", "bad duration \"h\": \"h\""},
      {"99999999999999999999m",
       "bad duration \"99999999999999999999m\": \"99999999999999999999m\""},
      {"9223372036854775807d", "bad duration \"9223372036854775807d\": \"9223372036854775807d\""},
  };
  for (const auto& c : cases) {
    auto got = parse_duration_ms(c.text);
    if (std::holds_alternative<std::int64_t>(c.outcome)) {
      EXPECT_TRUE(got) << c.text << ": " << got.error().message;
      if (!got) continue;
      EXPECT_EQ(*got, std::get<std::int64_t>(c.outcome)) << c.text;
    } else {
      EXPECT_FALSE(got) << c.text;
      if (got) continue;
      EXPECT_EQ(got.error().message, std::get<const char*>(c.outcome)) << c.text;
    }
  }
}

TEST(EventWindow, StartsAsRfc3339WithOffset) {
  EventConfig e{"2024-05-01T18:00:00+02:00", "2h", std::nullopt};
  auto w = e.window_ms();
  ASSERT_TRUE(w) << w.error().message;
  EXPECT_EQ(w->first, 1714579200000);  // 2024-05-01T16:00:00Z
  EXPECT_EQ(w->second, 1714579200000 + 7200000);

  struct Case {
    const char* starts;
    const char* error;  // nullptr: parses
  };
  const Case cases[] = {
      {"2024-05-01T18:00:00", "premature end of input"},
      {"2024-05-01T18:00:00Z", nullptr},
      {"2024-05-01t18:00:00.999z", nullptr},
      {"2024-05-01 18:00:00-00:30", nullptr},
      {"2024-05-01T18:00:00+0200", "input contains invalid characters"},
      {"2024-13-01T18:00:00Z", "input is out of range"},
      {"2023-02-29T18:00:00Z", "input is out of range"},
      {"2024-02-29T18:00:00Z", nullptr},
      {"2024-05-01T18:00:00Z junk", "trailing input"},
      {"2024-5-01T18:00:00Z", "input contains invalid characters"},
      {"2024-05-01", "premature end of input"},
      {"", "premature end of input"},
      {"tomorrow", "input contains invalid characters"},
  };
  for (const auto& c : cases) {
    auto r = EventConfig{c.starts, "1h", std::nullopt}.window_ms();
    if (!c.error) {
      EXPECT_TRUE(r) << c.starts << ": " << r.error().message;
    } else {
      EXPECT_FALSE(r) << c.starts;
      if (r) continue;
      EXPECT_EQ(r.error().message, "bad starts \"" + std::string(c.starts) + "\": " + c.error +
                                       " (RFC 3339 with offset)");
    }
  }
  EXPECT_EQ(*ventrel::time::parse_rfc3339_ms("1970-01-01T00:00:00.0019Z"), 1);
  EXPECT_EQ(*ventrel::time::parse_rfc3339_ms("1969-12-31T23:59:59.9999Z"), -1);
  EXPECT_EQ(EventConfig({"2024-05-01T18:00:00Z", "0m", {}}).window_ms().error().message,
            "bad duration \"0m\": must be positive");
}

TEST(RelayUrls, SchemeMustBeWebSocket) {
  EXPECT_TRUE(validate_relay_url("wss://relay.example/x"));
  EXPECT_TRUE(validate_relay_url("WSS://relay.example/x"));
  EXPECT_TRUE(validate_relay_url("ws://127.0.0.1:9000"));
  EXPECT_EQ(validate_relay_url("https://relay.example/").error().message,
            "relay \"https://relay.example/\" must use the ws:// or wss:// scheme");
  // Text with no scheme already fails URL parsing, so it gets the parser's reason and not the
  // scheme rule's message.
  EXPECT_EQ(validate_relay_url("relay.example/x").error().message,
            "relay \"relay.example/x\" is not a valid URL: relative URL without a base");
}

TEST(ValidateQuestions, EachRuleWithItsMessage) {
  // The buckets differ in what they declare: orders has a single edge, open to done; bare has
  // states but no transitions; mailer names an attended_by, which satisfies the record_as rule
  // without a page reading the bucket. Cases that need a bucket with no schema use other names,
  // such as elsewhere and free.
  const auto schemas = schemas_of(R"(aggregates:
  - bucket: orders
    initial: open
    states: {open: {event: placed}, done: {event: finished}, void: {event: voided}}
    transitions: {open: [done]}
  - bucket: bare
    initial: a
    states: {a: {event: e}, b: {event: f}}
  - bucket: mailer
    initial: a
    attended_by: cron
    states: {a: {event: e}}
)");
  // Ends inside the feature, so a case continues it by appending lines indented eight spaces; six
  // spaces and a dash start a second feature, as the bind case with G does.
  const std::string feature = "alternatives:\n  - name: Alt\n    features:\n      - name: F\n";
  struct Case {
    const char* what;
    DocumentList docs;
    std::string outcome;
  };
  // Relative targets in the YAML appear resolved in messages, so b becomes /b. A bind may name a
  // requirement in another feature of the same alternative, but not itself. State rules apply
  // where the bucket has a schema: free and elsewhere pass with undeclared states. An omitted from
  // stands for open, so the transition to row fails on nope. States are checked before edges: done
  // to open uses two declared states and fails for want of an edge, and a to a shows that staying
  // in a state needs a declared edge too.
  const Case cases[] = {
      {"dynamic event",
       {{"events/[slug].yaml", "name: e\nevent: {starts: '2024-05-01T18:00:00Z', duration: 1h}"}},
       "question \"/events/[slug]\": a dynamic page can't carry an event"},
      {"bad event",
       {{"e.yaml", "name: e\nevent: {starts: x, duration: 1h}"}},
       "question \"/e\": event: bad starts \"x\": input contains invalid characters (RFC 3339 with "
       "offset)"},
      {"chain",
       {{"a.yaml", "name: a\nrequires_chain: b"}},
       "question \"/a\": requires_chain \"/b\" does not match any declared question id"},
      {"templated ok",
       {{"events/[slug].yaml", "name: d"},
        {"a.yaml", "name: a\nalternatives: [{name: go, action: '/events/{answer.slug}'}]"}},
       "ok"},
      {"templated bad",
       {{"a.yaml", "name: a\nalternatives: [{name: go, action: '/events/{answer.slug}'}]"}},
       "question \"/a\" alternative \"go\": templated action \"/events/{answer.slug}\" must land "
       "on a dynamic page ([name].yaml)"},
      {"unknown action",
       {{"a.yaml", "name: a\nalternatives: [{name: go, action: nowhere}]"}},
       "question \"/a\" alternative \"go\": action \"/nowhere\" does not match any declared "
       "question id"},
      {"dynamic action",
       {{"events/[slug].yaml", "name: d"},
        {"a.yaml", "name: a\nalternatives: [{name: go, action: '/events/[slug]'}]"}},
       "question \"/a\" alternative \"go\": action \"/events/[slug]\" targets a dynamic page - "
       "actions must name a concrete question"},
      {"self transition",
       {{"a.yaml",
         "name: a\nalternatives: [{name: go, self_transition: {bucket: orders, to: gone, label: "
         "l}}]"}},
       "question \"/a\" alternative \"go\": self_transition.to \"gone\" is not a declared state "
       "for bucket \"orders\""},
      {"self transition unknown bucket",
       {{"a.yaml",
         "name: a\nalternatives: [{name: go, self_transition: {bucket: elsewhere, to: gone, label: "
         "l}}]"}},
       "ok"},
      {"select",
       {{"a.yaml", "name: a\n" + feature + "        requirements: [{name: r, type: select}]"}},
       "question \"/a\" alternative \"Alt\" feature \"F\": requirement \"r\" is type: select but "
       "declares no resource to select from"},
      {"relay type",
       {{"a.yaml", "name: a\n" + feature + "        requirements: [{name: r, relay: 'wss://x'}]"}},
       "question \"/a\" alternative \"Alt\" feature \"F\": requirement \"r\" declares relay but is "
       "type \"text\" - relay only makes sense on type: gesture or voice"},
      {"relay url",
       {{"a.yaml", "name: a\n" + feature +
                       "        requirements: [{name: r, type: voice, relay: 'https://x'}]"}},
       "question \"/a\" alternative \"Alt\" feature \"F\": requirement \"r\": relay \"https://x\" "
       "must use the ws:// or wss:// scheme"},
      {"gesture relay",
       {{"a.yaml", "name: a\n" + feature +
                       "        requirements: [{name: r, type: gesture, relay: 'wss://x'}]"}},
       "ok"},
      {"gesture resource",
       {{"a.yaml",
         "name: a\n" + feature +
             "        requirements: [{name: r, type: gesture, resource: {source: [kv, orders]}}]"}},
       "question \"/a\" alternative \"Alt\" feature \"F\": requirement \"r\" is type: gesture - it "
       "draws its value, it can't also load one from a resource or bind"},
      {"bind self",
       {{"a.yaml",
         "name: a\n" + feature +
             "        requirements: [{name: r, bind: {field: r, resource: {source: [kv, b]}}}]"}},
       "question \"/a\" alternative \"Alt\" feature \"F\": requirement \"r\" binds to \"r\", which "
       "is not another requirement on this alternative"},
      {"bind other feature",
       {{"a.yaml", "name: a\n" + feature +
                       "        requirements: [{name: r, bind: {field: s, resource: {source: [kv, "
                       "b]}}}]\n      - name: G\n        requirements: [{name: s}]"}},
       "ok"},
      {"transition from",
       {{"a.yaml", "name: a\n" + feature +
                       "        resource: {source: [kv, orders], transitions: [{from: nope, to: "
                       "done, label: l}]}"}},
       "question \"/a\" alternative \"Alt\" feature \"F\": transition.from \"nope\" is not a "
       "declared state for bucket \"orders\""},
      {"transition to",
       {{"a.yaml",
         "name: a\n" + feature +
             "        resource: {source: [kv, orders], transitions: [{to: nope, label: l}]}"}},
       "question \"/a\" alternative \"Alt\" feature \"F\": transition.to \"nope\" is not a "
       "declared state for bucket \"orders\""},
      {"transition edge",
       {{"a.yaml", "name: a\n" + feature +
                       "        resource: {source: [kv, orders], transitions: [{from: done, to: "
                       "open, label: l}]}"}},
       "question \"/a\" alternative \"Alt\" feature \"F\": transition \"done\" -> \"open\" is not "
       "a declared edge for bucket \"orders\""},
      {"no edges at all",
       {{"a.yaml",
         "name: a\n" + feature +
             "        resource: {source: [kv, bare], transitions: [{from: a, to: a, label: l}]}"}},
       "question \"/a\" alternative \"Alt\" feature \"F\": transition \"a\" -> \"a\" is not a "
       "declared edge for bucket \"bare\""},
      {"kv without schema",
       {{"a.yaml",
         "name: a\n" + feature +
             "        resource: {source: [kv, free], transitions: [{from: x, to: y, label: l}]}"}},
       "ok"},
      {"unattended",
       {{"a.yaml", "name: a\nalternatives: [{name: go, record_as: orders}]"}},
       "question \"/a\" alternative \"go\": record_as \"orders\" is unattended - no page reads "
       "that bucket back, and aggregates.yaml declares no attended_by for it. Add a desk/listing "
       "resource over it, or annotate the automation that consumes it."},
      {"attended by schema",
       {{"a.yaml", "name: a\nalternatives: [{name: go, record_as: mailer}]"}},
       "ok"},
      {"attended through bind",
       {{"a.yaml",
         "name: a\nalternatives:\n  - name: go\n    record_as: orders\n    features:\n      - "
         "name: F\n        requirements: [{name: r}, {name: s, bind: {field: r, resource: {source: "
         "[kv, orders]}}}]"}},
       "ok"},
      {"first failure in id order",
       {{"b.yaml", "name: b\nrequires_chain: /x"}, {"a.yaml", "name: a\nrequires_chain: /y"}},
       "question \"/a\": requires_chain \"/y\" does not match any declared question id"},
  };
  for (const auto& c : cases) EXPECT_EQ(check(c.docs, schemas), c.outcome) << c.what;
}

TEST(ValidateQuestions, EmptySchemaMapSkipsStateRules) {
  const DocumentList docs = {{"a.yaml",
                              "name: a\nalternatives:\n  - name: go\n    self_transition: {bucket: "
                              "orders, to: x, label: l}\n"
                              "    features:\n      - name: F\n        resource: {source: [kv, "
                              "orders], transitions: [{from: q, to: z, label: l}]}\n"}};
  // The braces pass a map with nothing in it, not even the built-in aggregates, so the undeclared
  // states x, q and z go unchallenged. With a schema for orders, such states fail in the test
  // above.
  EXPECT_EQ(check(docs, {}), "ok");
}

// A feature's own resource makes its bucket count as read; a requirement's resource, as with
// only_req, does not. A resource inside a bind is a separate case: the attended through bind row
// above passes with one.
TEST(BucketIsRead, OnlyFeatureResourcesCount) {
  auto c = build_questions(
      {{"a.yaml",
        "name: a\nalternatives:\n  - name: go\n    features:\n      - name: F\n"
        "        resource: {source: {kind: kv, bucket: desk}}\n"
        "        requirements: [{name: r, resource: {source: [kv, only_req]}}]\n"}});
  ASSERT_TRUE(c);
  EXPECT_TRUE(bucket_is_read(*c, "desk"));
  EXPECT_FALSE(bucket_is_read(*c, "only_req"));
  EXPECT_FALSE(bucket_is_read(*c, "Desk"));
}

// A public resource without jq over a bucket answers are recorded in shows those answers to
// everyone; a group, a jq filter, another bucket or another kind is not reported.
TEST(PublicAnswerReads, NamesEachResourceThatPublishesStoredAnswers) {
  const std::string recorder = "name: r\nalternatives:\n  - name: rsvp\n    record_as: rsvps\n";
  struct Case {
    std::string name, resource;
    std::vector<std::string> expected;
  };
  const std::string where = "question \"/a\" alternative \"go\" feature \"F\"";
  const std::string tail =
      ": public kv resource without jq reads bucket \"rsvps\", where answers are recorded - "
      "every visitor sees the stored answers; set requires_group or shape it with jq";
  const Case cases[] = {
      {"feature resource",
       "        resource: {source: [kv, rsvps], public: true}\n",
       {where + tail}},
      {"requirement resource",
       "        requirements: [{name: pick, type: select, resource: {source: [kv, rsvps], "
       "public: true}}]\n",
       {where + " requirement \"pick\"" + tail}},
      {"bind resource",
       "        requirements: [{name: x}, {name: y, bind: {field: x, resource: {source: [kv, "
       "rsvps], public: true}}}]\n",
       {where + " requirement \"y\" bind" + tail}},
      {"public with a group too",
       "        resource: {source: [kv, rsvps], public: true, requires_group: staff}\n",
       {where + tail}},
      {"shaped by jq",
       "        resource: {source: [kv, rsvps], public: true, jq: '.[] | .id'}\n",
       {}},
      {"not public", "        resource: {source: [kv, rsvps], requires_group: staff}\n", {}},
      {"a bucket nothing records into",
       "        resource: {source: [kv, kits], public: true}\n",
       {}},
      {"bucket named in another case",
       "        resource: {source: [kv, RSVPs], public: true}\n",
       {}},
      {"another kind",
       "        resource: {source: {kind: url, url: 'https://x.example/rsvps'}, "
       "public: true}\n",
       {}},
  };
  for (const auto& c : cases) {
    auto catalogue = build_questions(
        {{"a.yaml",
          "name: a\nalternatives:\n  - name: go\n    features:\n      - name: F\n" + c.resource},
         {"r.yaml", recorder}});
    EXPECT_TRUE(catalogue) << c.name << ": " << catalogue.error().message;
    if (!catalogue) continue;
    EXPECT_EQ(public_answer_reads(*catalogue), c.expected) << c.name;
  }
}

}  // namespace

// Pages are checked on several threads; whichever thread meets a failure first, the one
// reported is that of the first failing page in byte order of ids.
TEST(Rules, ALargeSiteReportsItsFirstFailingPageInIdOrder) {
  const auto schemas = with_builtin_aggregates(AggregateSchemas{});
  // Builds 3000 pages and replaces the whole text of those listed by number. An unlisted page is
  // valid by itself, because its one action names its own id, so a failure has to come from a
  // replaced page.
  const auto site = [](std::initializer_list<std::pair<int, const char*>> broken) {
    DocumentList docs;
    for (int i = 0; i < 3000; ++i) {
      std::string text =
          "name: p\nalternatives: [{name: go, action: /p" + std::to_string(i) + "}]\n";
      for (const auto& [page, body] : broken)
        if (page == i) text = body;
      // Documents are added in numeric order, which is not id order: page 300 goes in before 2999
      // although /p2999 sorts first.
      docs.emplace_back("p" + std::to_string(i) + ".yaml", std::move(text));
    }
    return docs;
  };
  const char* kNoTarget = "name: p\nalternatives: [{name: go, action: /nowhere}]\n";
  const char* kBadEvent = "name: p\nevent: {starts: soon, duration: 1h}\n";
  const char* kBadBind =
      "name: p\nalternatives: [{name: go, features: [{name: f, requirements: "
      "[{name: a, bind: {field: b, resource: {source: {kind: kv, bucket: k}}}}]}]}]\n";
  // Ids sort as text: /p2999 comes before /p300, and /p1000 before /p11.
  EXPECT_EQ(check(site({{2999, kNoTarget}, {300, kBadEvent}, {11, kBadBind}}), schemas),
            "question \"/p11\" alternative \"go\" feature \"f\": requirement \"a\" binds to "
            "\"b\", which is not another requirement on this alternative");
  EXPECT_EQ(check(site({{2999, kNoTarget}, {300, kBadEvent}}), schemas),
            "question \"/p2999\" alternative \"go\": action \"/nowhere\" does not match any "
            "declared question id");
  // Both pages break the same rule, so the id alone tells them apart, and /p1999 wins because 1
  // sorts before 3. The first 32 characters reach just far enough to show the id and the start of
  // the event message.
  EXPECT_EQ(check(site({{300, kBadEvent}, {1999, kBadEvent}}), schemas).substr(0, 32),
            "question \"/p1999\": event: bad st");
  EXPECT_EQ(check(site({}), schemas), "ok");
}

// The whole-site passes run on several threads over runs of pages: what one page records
// into, a page far from it in another run may read back, and the warnings still come in
// byte order of ids.
TEST(Rules, ALargeSiteIsJudgedWholeAcrossThreads) {
  const auto site = [](int reader, std::initializer_list<int> publishers) {
    DocumentList docs;
    for (int i = 0; i < 3000; ++i) {
      std::string text = "name: p\nalternatives:\n  - name: go\n";
      if (i == 5) text += "    record_as: rsvps\n";
      if (i == reader || std::find(publishers.begin(), publishers.end(), i) != publishers.end())
        text += std::string(
                    "    features:\n      - name: F\n        resource: {source: [kv, "
                    "rsvps]") +
                (i == reader ? ", requires_group: staff" : ", public: true") + "}\n";
      docs.emplace_back("p" + std::to_string(i) + ".yaml", std::move(text));
    }
    auto catalogue = build_questions(docs);
    EXPECT_TRUE(catalogue) << catalogue.error().message;
    return catalogue ? std::move(*catalogue) : Catalogue{};
  };
  const auto schemas = with_builtin_aggregates(AggregateSchemas{});
  const auto outcome = [&](const Catalogue& catalogue) {
    const auto s = validate_questions(catalogue, schemas);
    return s ? std::string("ok") : s.error().message.substr(0, 42);
  };
  EXPECT_EQ(outcome(site(2987, {})), "ok") << "read back on a page far from the one recording";
  EXPECT_EQ(outcome(site(-1, {})), "question \"/p5\" alternative \"go\": record_as")
      << "read back nowhere";
  const std::string tail =
      "\" alternative \"go\" feature \"F\": public kv resource without jq reads bucket \"rsvps\", "
      "where answers are recorded - every visitor sees the stored answers; set requires_group "
      "or shape it with jq";
  // Ids sort as text: /p1000 before /p2999 before /p7.
  EXPECT_EQ(public_answer_reads(site(-1, {7, 2999, 1000})),
            (std::vector<std::string>{"question \"/p1000" + tail, "question \"/p2999" + tail,
                                      "question \"/p7" + tail}));
}
