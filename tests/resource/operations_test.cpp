/*
 * Drives the resource operations against a running NATS server. The fixture tests send form fields
 * straight to an operation's handler and compare status and body as one string, so lookup, access
 * rules, fetching and filtering run together without an HTTP connection. The KvListing tests go
 * one layer lower and call the fetch functions, with and without a `Listings` object that keeps
 * work between calls, and require the same answers from both. Tests in the fixture share one
 * bucket that is filled once and then only read, while the KvListing tests create their own
 * buckets because most of them write between reads.
 */
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "support/nats_server.hpp"
#include "ventrel/content/catalogue.hpp"
#include "ventrel/content/yaml_readers.hpp"
#include "ventrel/nats/key_value.hpp"
#include "ventrel/resource/fetch.hpp"
#include "ventrel/resource/listing.hpp"
#include "ventrel/server/registry.hpp"
#include "ventrel/url/form.hpp"

namespace {

using namespace ventrel;
using ventrel::testing::NatsServer;

// A session holding a fixed "user" value, or failing, and counting reads.
class FakeSession : public server::Session {
 public:
  explicit FakeSession(std::optional<json::Value> user, bool broken = false)
      : user_(std::move(user)), broken_(broken) {}
  // Three outcomes have to stay apart: an error (the store failed), a success holding nothing (no
  // such key, or nobody signed in) and a success holding the user. The counter goes up before the
  // failure check, so a failed read counts as well.
  Result<std::optional<json::Value>> get(std::string_view key) override {
    ++reads;
    if (broken_) return fail("session store unreachable");
    if (key != "user") return std::optional<json::Value>();
    return user_;
  }
  int reads = 0;

 private:
  std::optional<json::Value> user_;
  bool broken_;
};

// Group names are stored exactly as given, case included, which lets a test build a member of
// "Staff" who is not in "staff".
json::Value user_in(std::initializer_list<const char*> groups) {
  json::Value list = json::Value::array();
  for (const auto* g : groups) list.push_back(g);
  return {{"sub", "u1"}, {"username", "ada"}, {"display_name", "Ada"}, {"groups", list}};
}

class ResourceOperations : public ::testing::Test {
 protected:
  // Runs once for the whole suite. The name is allocated before the first assertion, so the
  // teardown has a valid pointer to delete even when an assertion returns early from here.
  static void SetUpTestSuite() {
    bucket_ = new std::string(ventrel::testing::unique_name("res_stock"));
    const auto& nats = NatsServer::shared().client();
    const auto bucket = nats::create_bucket(nats, *bucket_);
    ASSERT_TRUE(bucket) << bucket.error().message;
    // One entry for each situation a listing meets: two that parse, one that is not JSON, and one
    // that is deleted again below. Both `item-1` and `item-3` parse, so a full listing has two
    // values.
    for (const auto& [key, value] :
         {std::pair{"item-1", R"({"n":1,"name":"one"})"}, std::pair{"item-2", "not json"},
          std::pair{"item-3", R"({"n":3,"name":"three"})"}, std::pair{"gone", R"({"n":9})"}})
      ASSERT_TRUE(nats::put_value(*bucket, key, value));
    // Deleting after a write leaves a delete marker in the key's history, which is a different
    // state from a key that was never written. The `Gone` feature reads this key.
    ASSERT_EQ(kvStore_Delete(bucket->store(), "gone"), NATS_OK);
  }
  // Frees the string with the name; the bucket itself is not removed from the server here.
  static void TearDownTestSuite() { delete bucket_; }

  // Builds a new catalogue and state for each test from YAML text, so tests share nothing but the
  // bucket. The bucket name is known only at run time, which is why the source mapping is spliced
  // into the text.
  void SetUp() override {
    const std::string kv = "{kind: kv, bucket: " + *bucket_ + "}";
    // Some names are repeated on purpose. The two `Dup` features read `item-1` and `item-3`, and
    // the two `pick` requirements read a filtered listing and a single key, so an answer shows
    // which of the two was picked. `Hidden` has neither `public` nor `requires_group`, and
    // `PublicStaff` has both.
    const std::string shop = R"(name: Shop
description: Things.
alternatives:
  - name: Order
    features:
      - name: One
        resource: {source: )" +
                             kv + R"(, key: item-1, public: true}
      - name: All
        resource: {source: )" +
                             kv + R"(, public: true}
      - name: Names
        resource: {source: )" +
                             kv + R"(, public: true, jq: '.[] | .name'}
      - name: Gone
        resource: {source: )" +
                             kv + R"(, key: gone, public: true}
      - name: Broken
        resource: {source: )" +
                             kv + R"(, key: item-2, public: true}
      - name: NoBucketKey
        resource: {source: {kind: kv, bucket: no_such_bucket}, key: x, public: true}
      - name: NoBucket
        resource: {source: {kind: kv, bucket: no_such_bucket}, public: true, jq: 'length'}
      - name: BadBucket
        resource: {source: {kind: kv, bucket: 'not a bucket'}, public: true, jq: 'length'}
      - name: Staff
        resource: {source: )" +
                             kv + R"(, key: item-1, requires_group: staff}
      - name: PublicStaff
        resource: {source: )" +
                             kv + R"(, key: item-1, requires_group: staff, public: true}
      - name: Hidden
        resource: {source: )" +
                             kv + R"(, key: item-1}
      - name: Plain
        description: no resource
      - name: Dup
        resource: {source: )" +
                             kv + R"(, key: item-1, public: true}
      - name: Dup
        resource: {source: )" +
                             kv + R"(, key: item-3, public: true}
      - name: Form
        requirements:
          - name: pick
            resource: {source: )" +
                             kv + R"(, public: true, jq: '.[] | .n'}
          - name: bound
            bind:
              field: pick
              resource: {source: )" +
                             kv + R"(, key: item-3, public: true}
          - name: pick
            resource: {source: )" +
                             kv + R"(, key: item-3, public: true}
)";
    // The key is quoted because a bare `{` would start a YAML mapping. The file name below carries
    // `[slug]`, and that is where the value for `{slug}` comes from.
    const std::string item = R"(name: Item
description: One item.
alternatives:
  - name: Show
    features:
      - name: Stock
        resource: {source: )" +
                             kv + R"(, key: '{slug}', public: true}
)";
    // Each pair is a file name and its text. The tests then address the questions by path without
    // the extension: `shop.yaml` becomes `/shop`.
    auto catalogue = content::build_questions({{"shop.yaml", shop}, {"items/[slug].yaml", item}});
    ASSERT_TRUE(catalogue) << catalogue.error().message;
    // The members are given by position, so this list must follow the order in which `AppState`
    // declares them.
    state_.emplace(
        server::AppState{NatsServer::shared().client(),
                         std::make_shared<server::Replaceable<content::Catalogue>>(
                             std::make_shared<const content::Catalogue>(std::move(*catalogue))),
                         nullptr, nullptr, "", "", ""});
  }

  // "{status} {body}" of one call.
  std::string call(const std::string& path, const form::Pairs& fields,
                   server::Session* session = nullptr) {
    // A null session is passed on as it is and stands for a server without a session layer, which
    // is not the same as a visitor who is not signed in.
    const server::Context context{*state_, session};
    const auto* operation = server::find_operation(path);
    // An unknown path comes back as text that matches no expected answer, so a mistyped path shows
    // up in the failed comparison instead of dereferencing null.
    if (operation == nullptr) return "no operation " + path;
    const auto response = operation->handler(
        server::Request{"POST", path, {{"accept", "application/json"}}, form::serialize(fields)},
        context);
    return std::to_string(response.status) + " " + response.body;
  }
  std::string feature(const std::string& name, server::Session* session = nullptr) {
    return call("/api/get_resource",
                {{"question_id", "/shop"}, {"alternative", "Order"}, {"feature_name", name}},
                session);
  }

  static std::string* bucket_;
  // Optional because the state needs the finished catalogue, which exists only once `SetUp` has
  // run.
  std::optional<server::AppState> state_;
};

std::string* ResourceOperations::bucket_ = nullptr;

// Covers single keys, whole listings and filters through public features, so that no access rule
// gets in the way.
TEST_F(ResourceOperations, KvValues) {
  struct Case {
    const char* feature;
    const char* answer;
  };
  // `All` drops the entry that is not JSON and the deleted one, whereas `Broken` asks for that
  // same bad entry by key and fails. Filter outputs are collected in an array: `length` over the
  // empty listing of a missing bucket gives 0, hence `[0]`. The same missing bucket read by key is
  // an error. `Dup` shows that the first feature of a name wins.
  const Case cases[] = {
      {"One", R"(200 {"n":1,"name":"one"})"},
      {"All", R"(200 [{"n":1,"name":"one"},{"n":3,"name":"three"}])"},
      {"Names", R"(200 ["one","three"])"},
      {"Gone", "500 ServerError|resource key not found"},
      {"Broken", "500 ServerError|"},
      {"NoBucketKey", "500 ServerError|resource key not found"},
      {"NoBucket", "200 [0]"},
      // A bucket that cannot be looked up is a failure, not an empty list.
      {"BadBucket", "500 ServerError|"},
      {"Dup", R"(200 {"n":1,"name":"one"})"},
      {"Plain", "500 ServerError|feature has no resource"},
      {"Nope", "500 ServerError|unknown feature"},
  };
  // Only the start is compared, since some rows leave out the text after `ServerError|`. The
  // second call to `feature` sits in the failure message and runs only when the check fails.
  for (const auto& c : cases)
    EXPECT_TRUE(feature(c.feature).starts_with(c.answer))
        << c.feature << ": " << feature(c.feature);
}

TEST_F(ResourceOperations, LookupFailuresComeBeforeAccess) {
  // `Hidden` is refused to everyone, so if access were checked first these calls would say
  // "resource is not accessible". Naming the question or alternative instead proves that the
  // lookup came first.
  EXPECT_EQ(
      call("/api/get_resource",
           {{"question_id", "/nowhere"}, {"alternative", "Order"}, {"feature_name", "Hidden"}}),
      "500 ServerError|unknown question");
  // The lower-case "order" does not match "Order": alternative names are compared with their case.
  EXPECT_EQ(call("/api/get_resource",
                 {{"question_id", "/shop"}, {"alternative", "order"}, {"feature_name", "Hidden"}}),
            "500 ServerError|unknown alternative");
  // A field missing from the form is reported under `Args` rather than `ServerError`, before any
  // lookup takes place.
  EXPECT_EQ(call("/api/get_resource", {{"question_id", "/shop"}, {"alternative", "Order"}}),
            "500 Args|missing field `feature_name`");
}

TEST_F(ResourceOperations, AccessRule) {
  // The visitor's session can be read but holds no user, while the broken one fails on reading.
  // The two must lead to different messages.
  FakeSession visitor(std::nullopt);
  FakeSession member(user_in({"member", "Staff"}));
  FakeSession staff(user_in({"staff"}));
  FakeSession broken(std::nullopt, true);
  const std::string value = R"(200 {"n":1,"name":"one"})";
  struct Case {
    const char* feature;
    server::Session* session;
    std::string answer;
  };
  // `public` wins over `requires_group`, so a visitor gets `PublicStaff`. With neither setting the
  // resource is refused even to staff. For a group resource the failures are told apart: no
  // session layer, a store that fails, no user, and a user without the group. The member has
  // "Staff", which does not satisfy "staff".
  const Case cases[] = {
      {"One", nullptr, value},
      {"One", &broken, value},
      {"PublicStaff", &visitor, value},
      {"Hidden", &staff, "500 ServerError|resource is not accessible"},
      {"Hidden", nullptr, "500 ServerError|resource is not accessible"},
      {"Staff", &visitor, "500 ServerError|not signed in"},
      {"Staff", &member, "500 ServerError|not authorized"},
      {"Staff", &staff, value},
      {"Staff", &broken, "500 ServerError|session store unreachable"},
      {"Staff", nullptr, "500 ServerError|no session layer is installed"},
  };
  for (const auto& c : cases) EXPECT_EQ(feature(c.feature, c.session), c.answer) << c.feature;
  // Public resources never touch the session.
  EXPECT_EQ(broken.reads, 1);
}

TEST_F(ResourceOperations, Requirements) {
  // The same four fields suit both operations; only the path decides whether the requirement's own
  // resource or its binding is read.
  const auto requirement = [&](const std::string& path, const std::string& name) {
    return call(path, {{"question_id", "/shop"},
                       {"alternative", "Order"},
                       {"feature_name", "Form"},
                       {"requirement_name", name}});
  };
  // The first `pick` is used: its filter takes `.n` from `item-1` and `item-3`, giving 1 and 3.
  // The second `pick` would have answered with the whole `item-3` object.
  EXPECT_EQ(requirement("/api/get_requirement_options", "pick"), "200 [1,3]");
  // A resource inside `bind` does not count as the requirement's own resource, and the reverse
  // holds for `pick` below. Neither operation falls back to the other.
  EXPECT_EQ(requirement("/api/get_requirement_options", "bound"),
            "500 ServerError|requirement has no resource");
  EXPECT_EQ(requirement("/api/get_requirement_binding", "bound"), R"(200 {"n":3,"name":"three"})");
  EXPECT_EQ(requirement("/api/get_requirement_binding", "pick"),
            "500 ServerError|requirement has no binding");
  EXPECT_EQ(requirement("/api/get_requirement_options", "nope"),
            "500 ServerError|unknown requirement");
}

TEST_F(ResourceOperations, DynamicPageFillsTheKey) {
  // The path matches `items/[slug].yaml` with slug = `item-3`, and that value replaces `{slug}` in
  // the key before the bucket is read.
  EXPECT_EQ(
      call("/api/get_resource",
           {{"question_id", "/items/item-3"}, {"alternative", "Show"}, {"feature_name", "Stock"}}),
      R"(200 {"n":3,"name":"three"})");
}

// What a listing answered when it listed the keys and then got each value: the values that
// parse, in listing order, each written out from its parsed form.
std::string keys_then_values(const nats::Bucket& bucket) {
  json::Value values = json::Value::array();
  const auto keys = nats::list_keys(bucket);
  // The error is returned as text, so a failed listing makes the comparison in the caller fail
  // with the reason visible.
  if (!keys) return "listing failed: " + keys.error().message;
  for (const auto& key : *keys) {
    const auto value = nats::get_value(bucket, key);
    // Skips both a read that failed and a key without a value, so the second dereference below is
    // valid.
    if (!value || !*value) continue;
    if (auto parsed = json::parse(**value)) values.push_back(std::move(*parsed));
  }
  return json::dump(values);
}

// A bucket read in one pass, and read again from what the previous listing kept, answers
// byte for byte what reading it key by key did, also after entries changed in between.
TEST(KvListing, AnswersAsReadingEveryKeyDid) {
  const auto& client = NatsServer::shared().client();
  const auto name = ventrel::testing::unique_name("res_listing");
  const auto bucket = nats::create_bucket(client, name);
  ASSERT_TRUE(bucket) << bucket.error().message;
  // Values whose written form is easy to change by accident: object keys out of order, 2.0 next to
  // 1, negative zero, escapes with a surrogate pair, and 12345678901234567890, which exceeds a
  // signed 64-bit integer but fits an unsigned one. The keys are not written in sorted order
  // either, and `z2` begins with another key's name.
  const std::pair<const char*, const char*> written[] = {
      {"z", R"({"b":2,"a":1,"c":{"y":[1,2.0,3.25],"x":null}})"},
      {"y", "not json"},
      {"x", R"("caf\u00e9 \ud83d\ude00 \"quoted\"")"},
      {"w", "1e20"},
      {"v", R"([true,false,-0.0,12345678901234567890,1.5e-7])"},
      {"u", R"({"gone":true})"},
      {"z2", "{}"},
  };
  for (const auto& [key, value] : written) ASSERT_TRUE(nats::put_value(*bucket, key, value));
  ASSERT_EQ(kvStore_Delete(bucket->store(), "u"), NATS_OK);
  auto spec = yaml::read_document<content::ResourceSpec>("{source: {kind: kv, bucket: " + name +
                                                         "}, public: true}");
  ASSERT_TRUE(spec) << spec.error().message;
  // The two states differ only in `listings`: `kept` carries work from one call to the next, and
  // `fresh`, copied and then cleared, has nothing to reuse.
  auto kept = server::AppState{client, nullptr, nullptr, nullptr, "", "", ""};
  kept.resources.listings = std::make_shared<resource::Listings>();
  auto fresh = kept;
  fresh.resources.listings = nullptr;

  // The expected text is read from the bucket again on every call, so the same check serves before
  // and after the changes. Both the JSON text and the value form are compared, as each has its own
  // fetch function.
  const auto check = [&](const char* when) {
    const auto expected = keys_then_values(*bucket);
    for (const auto* state : {&fresh, &kept}) {
      const auto answered = resource::fetch_resource_json(*state, *spec, {});
      const char* which = state == &kept ? ", kept" : ", fresh";
      // The message after `<<` is evaluated only on failure, so `error()` is not called on a
      // success. `EXPECT` lets the other state still be checked, which is why the dereference
      // below needs its own guard.
      EXPECT_TRUE(answered) << when << which << ": " << answered.error().message;
      if (answered) {
        EXPECT_EQ(*answered, expected) << when << which;
      }
      const auto value = resource::fetch_resource_value(*state, *spec, {});
      EXPECT_TRUE(value) << when << which << ": " << value.error().message;
      if (value) {
        EXPECT_EQ(json::dump(*value), expected) << when << which;
      }
    }
  };
  check("first listing");
  // The second round is the one where `kept` already has a listing to start from.
  check("nothing changed");
  // One change of each kind: `x` gets another value, `y` turns from unparsable into JSON and so
  // joins the answer, `t` is new and `w` goes away. The answer grows from five values to six.
  ASSERT_TRUE(nats::put_value(*bucket, "x", R"({"now":"an object"})"));
  ASSERT_TRUE(nats::put_value(*bucket, "y", "[\"parses now\"]"));
  ASSERT_TRUE(nats::put_value(*bucket, "t", "7"));
  ASSERT_EQ(kvStore_Delete(bucket->store(), "w"), NATS_OK);
  check("after changes");
}

// A filtered listing shaped once is given again while the bucket is unchanged, and shaped
// afresh as soon as any entry changed, as a host keeping nothing would answer.
TEST(KvListing, AShapedListingFollowsItsBucket) {
  const auto& client = NatsServer::shared().client();
  const auto name = ventrel::testing::unique_name("res_listing_shaped");
  const auto bucket = nats::create_bucket(client, name);
  ASSERT_TRUE(bucket) << bucket.error().message;
  for (const auto& [key, value] : {std::pair{"a", R"({"state":"open","n":1})"},
                                   std::pair{"b", R"({"state":"shipped","n":2})"}})
    ASSERT_TRUE(nats::put_value(*bucket, key, value));
  // The filter drops an entry by its content, so a change to one entry can alter how many values
  // come out and not just what they are.
  auto spec = yaml::read_document<content::ResourceSpec>(
      "{source: {kind: kv, bucket: " + name +
      "}, public: true, jq: '.[] | select(.state != \"shipped\") | .n'}");
  ASSERT_TRUE(spec) << spec.error().message;
  auto kept = server::AppState{client, nullptr, nullptr, nullptr, "", "", ""};
  kept.resources.listings = std::make_shared<resource::Listings>();
  // Steps run in order on one bucket and build on each other. A null key means that nothing is
  // written before the fetch. Moving `b` from shipped to open takes the answer from `[1]` to
  // `[1,2]`, and adding `c` makes it `[1,2,3]`.
  const struct {
    const char* when;
    const char* key;
    const char* value;
    const char* expected;
  } steps[] = {
      {"first listing", nullptr, nullptr, "[1]"},
      {"nothing changed", nullptr, nullptr, "[1]"},
      {"an entry moved", "b", R"({"state":"open","n":2})", "[1,2]"},
      {"nothing changed since", nullptr, nullptr, "[1,2]"},
      {"an entry added", "c", R"({"state":"open","n":3})", "[1,2,3]"},
  };
  for (const auto& step : steps) {
    if (step.key != nullptr) {
      ASSERT_TRUE(nats::put_value(*bucket, step.key, step.value));
    }
    EXPECT_EQ(resource::fetch_resource_json(kept, *spec, {}).value_or("failed"), step.expected)
        << step.when;
  }
  // A filter that may read the clock is shaped every time.
  resource::Listings listings;
  listings.keep_shaped(".[] | now", "[1]", "[5]");
  EXPECT_FALSE(listings.shaped(".[] | now", "[1]"));
  listings.keep_shaped(".[]", "[1]", "[1]");
  EXPECT_EQ(listings.shaped(".[]", "[1]").value_or("none"), "[1]");
  // The listing text is part of the lookup: the same filter over `[2]` must not be given the
  // output kept for `[1]`.
  EXPECT_FALSE(listings.shaped(".[]", "[2]"));
}

// Filters of the form `.[] | …` are shaped entry by entry, keeping each entry's outputs by
// revision; whatever the filter, the answer is byte for byte what one run over the whole
// listing gives, before and after entries change, appear and go.
TEST(KvListing, FiltersShapedEntryByEntryAnswerAsOneRunDoes) {
  const auto& client = NatsServer::shared().client();
  const auto name = ventrel::testing::unique_name("res_listing_each");
  const auto bucket = nats::create_bucket(client, name);
  ASSERT_TRUE(bucket) << bucket.error().message;
  // `ASSERT_TRUE` in a lambda returns from the lambda only, so after a failed write the test goes
  // on.
  const auto put = [&](const char* key, const char* value) {
    ASSERT_TRUE(nats::put_value(*bucket, key, value));
  };
  put("a", R"({"state":"open","n":1,"tags":["x","y"]})");
  put("b", R"({"state":"shipped","n":2,"tags":[]})");
  put("c", "not json");
  put("d", R"({"state":"open","n":4,"tags":["z"]})");
  // Shapes that could go wrong when a filter is split after `.[] |`: missing or extra spaces,
  // several outputs per entry, none at all, a trailing comment that would swallow anything
  // appended on its line, and a variable binding. For example, `.n, .n * 10` over n = 1, 2, 4 has
  // to give 1, 10, 2, 20, 4, 40, grouped by entry.
  const char* filters[] = {
      ".[] | select(.state != \"shipped\")",
      " .[]|.tags[]",
      ".[] | .n, .n * 10",
      ".[] | empty",
      ".[] | select(.n > 1) # a comment to the end",
      ".[] | .n as $n | {n: $n, open: (.state == \"open\")}",
  };
  auto kept = server::AppState{client, nullptr, nullptr, nullptr, "", "", ""};
  kept.resources.listings = std::make_shared<resource::Listings>();
  auto fresh = kept;
  fresh.resources.listings = nullptr;
  const auto check = [&](const char* when) {
    for (const char* filter : filters) {
      auto spec = yaml::read_document<content::ResourceSpec>(
          "{source: {kind: kv, bucket: " + name + "}, public: true, jq: '" + filter + "'}");
      EXPECT_TRUE(spec) << filter << ": " << spec.error().message;
      if (!spec) continue;
      // The state without `listings` supplies the expected text, so no answers are written out by
      // hand and filters can be added to the list freely.
      const auto expected = resource::fetch_resource_json(fresh, *spec, {});
      const auto answered = resource::fetch_resource_json(kept, *spec, {});
      EXPECT_TRUE(expected) << when << ", " << filter << ": " << expected.error().message;
      EXPECT_TRUE(answered) << when << ", " << filter << ": " << answered.error().message;
      if (expected && answered) {
        EXPECT_EQ(*answered, *expected) << when << ", " << filter;
      }
    }
  };
  check("first listing");
  check("nothing changed");
  // `b` now passes the first filter and gains a tag, `e` is new and `a` disappears, so outputs
  // kept for `a` and for the old `b` must no longer appear.
  put("b", R"({"state":"open","n":2,"tags":["w"]})");
  put("e", R"({"state":"open","n":5,"tags":[]})");
  ASSERT_EQ(kvStore_Delete(bucket->store(), "a"), NATS_OK);
  check("after changes");

  // A run-time failure of one entry fails the listing, as one run over it does.
  put("f", R"({"state":"open","n":"six","tags":[]})");
  auto spec = yaml::read_document<content::ResourceSpec>("{source: {kind: kv, bucket: " + name +
                                                         "}, public: true, jq: '.[] | .n + 10'}");
  ASSERT_TRUE(spec);
  const auto failed = resource::fetch_resource_json(kept, *spec, {});
  const auto failed_once = resource::fetch_resource_json(fresh, *spec, {});
  // Both must have failed before their messages are read in the comparison below.
  ASSERT_FALSE(failed);
  ASSERT_FALSE(failed_once);
  EXPECT_EQ(failed.error().message, failed_once.error().message);
}

TEST(KvListing, ABucketBeyondTheLimitsIsRefused) {
  const auto& client = NatsServer::shared().client();
  const auto name = ventrel::testing::unique_name("res_listing_limits");
  const auto bucket = nats::create_bucket(client, name);
  ASSERT_TRUE(bucket) << bucket.error().message;
  for (const char* key : {"a", "b", "c"}) ASSERT_TRUE(nats::put_value(*bucket, key, "[1]"));
  auto spec = yaml::read_document<content::ResourceSpec>("{source: {kind: kv, bucket: " + name +
                                                         "}, public: true}");
  ASSERT_TRUE(spec);
  auto state = server::AppState{client, nullptr, nullptr, nullptr, "", "", ""};
  // Three entries against a limit of two: the listing is refused with an error that names the
  // bucket and the limit, rather than cut short. With the limit at three the same bucket is read
  // in full, so the limit itself is still allowed.
  state.resources.list.max_entries = 2;
  const auto refused = resource::fetch_resource_json(state, *spec, {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message,
            "bucket " + name + " holds more than 2 entries, the most one listing reads");
  state.resources.list.max_entries = 3;
  EXPECT_EQ(resource::fetch_resource_json(state, *spec, {}).value_or("failed"), "[[1],[1],[1]]");
}

}  // namespace
