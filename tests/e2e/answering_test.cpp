// Answering through the running host: submission, its notification, chain node and stored
// answer, the chain gate of pages, and the visitor's lists.

#include <gtest/gtest.h>
#include <nats/nats.h>

#include <algorithm>

#include "support/host_server.hpp"
#include "support/nats_server.hpp"
#include "support/paths.hpp"
#include "support/sha256.hpp"
#include "support/subscriber.hpp"
#include "ventrel/events/store/store.hpp"
#include "ventrel/nats/key_value.hpp"
#include "ventrel/support/json.hpp"
#include "ventrel/url/form.hpp"

namespace {

using ventrel::json::Value;
using ventrel::testing::HostServer;
using ventrel::testing::HttpResponse;
using ventrel::testing::NatsServer;

using ventrel::testing::sha256_hex;

using ventrel::testing::Subscriber;

// Posts forms to a running host and checks the effects in three places: the HTTP reply, the
// message on the NATS subject and the entries in the key-value buckets. The chain hash in a
// successful reply ties these together, since it is the key under which the chain node, the stored
// answer and the answer's events are looked up. The fixture's tests share one host, and both hosts
// use the same NATS server, so entries left by one test are still there for the next. Visitors
// with groups are simulated by writing a session straight into its bucket and sending the matching
// cookie.
std::optional<std::string> stored(const std::string& bucket, const std::string& key) {
  const auto opened = ventrel::nats::open_bucket(NatsServer::shared().client(), bucket);
  if (!opened) return std::nullopt;
  const auto value = ventrel::nats::get_value(*opened, key);
  // A failed read and an absent key both come back as nullopt, as does a bucket that can't be
  // opened. Comparing the result with an expected string therefore fails in all three cases
  // instead of dereferencing nothing.
  return value ? *value : std::nullopt;
}

// One host serves the whole suite, started before its first test and deleted after its last. Tests
// must not rely on empty buckets; they find their own entries by the hash they were given.
class Answering : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new HostServer(
        {"--path", (ventrel::testing::source_dir() / "examples" / "site" / "questions").string(),
         "--nats", NatsServer::shared().url(),
         // Room for an announcement beyond the server's payload limit.
         "--max-response-bytes", "1048576"});
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  static HttpResponse post(const std::string& path, const ventrel::form::Pairs& form,
                           const std::string& cookie = "") {
    // The cookie is the complete name=value text, in the form session_with_groups returns.
    return ventrel::testing::post_form(server_->port(), path, form, cookie);
  }

  // The chain hash of a successful submission.
  static std::string submit(const std::string& question, const std::string& alternative,
                            const std::string& responses = "{}") {
    const auto response = post(
        "/api/submit_answer",
        {{"question_id", question}, {"alternative", alternative}, {"responses_json", responses}});
    // The ASSERT macros need a function returning void, so a failure is only recorded here and the
    // helper goes on.
    EXPECT_EQ(response.status, 200) << response.body;
    const auto body = ventrel::json::parse(response.body);
    // Leaving early with an empty string keeps the lookup below from throwing on an error body.
    // The caller carries on with that value, but the test has already failed on the status.
    if (!body || !body->contains("chain_hash")) return "";
    return (*body)["chain_hash"].get<std::string>();
  }

  // A session holding the user with these groups; the cookie naming it.
  static std::string session_with_groups(const std::string& groups) {
    // The counter gives each call its own key, such as answering-1-0123456789abcdef, so one test
    // can hold several sessions with different groups without overwriting them.
    static int counter = 0;
    const std::string id = "answering-" + std::to_string(++counter) + "-0123456789abcdef";
    const auto bucket =
        ventrel::nats::open_bucket(NatsServer::shared().client(), "ventrel_sessions");
    EXPECT_TRUE(bucket) << bucket.error().message;
    // The groups are pasted in as raw JSON, so callers pass the text of an array, such as
    // ["members"]. The two closing braces end the user object and the session around it.
    EXPECT_TRUE(ventrel::nats::put_value(
        *bucket, id,
        R"({"user":{"sub":"s","username":"u","display_name":"U","groups":)" + groups + "}}"));
    return "ventrel_session=" + id;
  }

  // Static because SetUpTestSuite runs without a fixture object, while gtest builds a new object
  // for every test.
  static HostServer* server_;
};

HostServer* Answering::server_ = nullptr;

TEST_F(Answering, ASubmissionIsHashedAnnouncedIndexedAndStored) {
  // Created before the post, because a plain NATS subscription only receives messages published
  // after it exists.
  Subscriber subscriber("ventrel.answers.submitted");
  const auto response =
      post("/api/submit_answer", {{"question_id", "/about"},
                                  {"alternative", "Leave feedback"},
                                  {"parent_hash", "feedbeef"},
                                  {"responses_json", R"({"sketch":null,"note":"Très \"bien\"",)"
                                                     R"("n":1.50,"big":1e2,"whole":100})"}});
  ASSERT_EQ(response.status, 200) << response.body;
  EXPECT_EQ(response.header("content-type"), "application/json");
  const auto result = ventrel::json::parse(response.body);
  ASSERT_TRUE(result);
  const auto hash = (*result)["chain_hash"].get<std::string>();
  // Compared as text, so the order of the two fields counts. Leaving feedback leads to no further
  // page, hence the null.
  EXPECT_EQ(response.body, R"({"next":null,"chain_hash":")" + hash + R"("})");

  const auto notification = subscriber.next();
  ASSERT_TRUE(notification);
  // The host picks the time, so the test reads it from the announcement and then expects the same
  // millisecond in the hash, the chain node, the stored answer and the event.
  const auto time = ventrel::json::parse(*notification).value()["timestamp_ms"].get<std::int64_t>();
  // The responses as the host rewrites them: keys sorted, 1.50 shortened to 1.5, and 1e2 written
  // as 100.0 while the integer 100 stays 100. This same text has to appear in the announcement,
  // the hashed text and the stored answer.
  const std::string responses =
      R"({"big":100.0,"n":1.5,"note":"Très \"bien\"","sketch":null,"whole":100})";
  const auto stamp = std::to_string(time);
  // The announcement uses other field names than the hashed text below and also carries the
  // alternative, which is not part of the hash.
  EXPECT_EQ(*notification, R"({"chain_hash":")" + hash +
                               R"(","parent_hashes":["feedbeef"],"question_id":"/about",)"
                               R"("alternative":"Leave feedback","responses":)" +
                               responses + R"(,"timestamp_ms":)" + stamp + "}");
  // The hash, recomputed here from the documented text.
  EXPECT_EQ(hash, sha256_hex(R"({"parentHashes":["feedbeef"],"questionId":"/about",)"
                             R"("responses":)" +
                             responses + R"(,"timestamp":)" + stamp + "}"));

  // The chain node holds just the question and the time; the responses are kept only in the
  // answer's own bucket.
  EXPECT_EQ(stored("ventrel_chains", hash),
            R"({"question_id":"/about","timestamp_ms":)" + stamp + "}");
  EXPECT_EQ(stored("feedback", hash),
            R"({"id":")" + hash +
                R"(","question_id":"/about","alternative":"Leave feedback",)"
                R"("responses":)" +
                responses + R"(,"state":"received","submitted_ms":)" + stamp +
                R"(,"decided_ms":null,"decided_by":null})");
  const auto history =
      ventrel::events::store::load_events(NatsServer::shared().client(), "feedback", hash);
  ASSERT_TRUE(history) << history.error().message;
  // A feedback answer starts with one event whose type equals its stored state. The gallery answer
  // in the next test has a state but no events.
  ASSERT_EQ(history->size(), 1u);
  EXPECT_EQ(history->front().event_type, "received");
  EXPECT_EQ(history->front().occurred_at_ms, time);
}

TEST_F(Answering, NextPagesAndBucketsWithoutASchema) {
  const auto photo = post("/api/submit_answer", {{"question_id", "/gallery"},
                                                 {"alternative", "Share a photo"},
                                                 {"responses_json", R"({"caption":"Saws"})"}});
  ASSERT_EQ(photo.status, 200) << photo.body;
  const auto hash = ventrel::json::parse(photo.body).value()["chain_hash"].get<std::string>();
  const auto answer = stored("gallery", hash);
  ASSERT_TRUE(answer);
  // Only this fragment is checked, since the rest of the stored text holds the hash and the time,
  // which differ on every run.
  EXPECT_NE(answer->find(R"("state":"open")"), std::string::npos) << *answer;
  const auto history =
      ventrel::events::store::load_events(NatsServer::shared().client(), "gallery", hash);
  ASSERT_TRUE(history);
  EXPECT_TRUE(history->empty());

  struct Case {
    std::string question;
    std::string alternative;
    std::string responses;
    std::string next;
  };
  // The next pages are written as JSON text, quotes included. In the first case the slug is filled
  // from the responses, with spaces turned into hyphens and capitals kept: "Open Day 2" gives
  // /events/Open-Day-2. The others show that an empty object, an empty array and null are all
  // accepted as responses.
  const Case cases[] = {
      {"/events", "Any event by name", R"({"event":{"slug":"Open Day 2"}})",
       R"("/events/Open-Day-2")"},
      {"/events/winter-swap", "I was there", "{}", R"("/gallery")"},
      {"/events/open-day", "Back to all events", "[]", R"("/events")"},
      {"/", "Come to an event", "null", R"("/events")"},
  };
  for (const auto& c : cases) {
    const auto response = post("/api/submit_answer", {{"question_id", c.question},
                                                      {"alternative", c.alternative},
                                                      {"responses_json", c.responses}});
    EXPECT_EQ(response.status, 200) << response.body;
    // Only the start is compared, because the chain hash that follows changes with the time of
    // submission.
    EXPECT_TRUE(response.body.starts_with(R"({"next":)" + c.next + ",")) << response.body;
  }
}

TEST_F(Answering, EveryFailureHasItsMessageAndWritesNothing) {
  // This session has "Members" with a capital M and is still refused the order page below, so
  // group names are matched case-sensitively. The lower-case "members" session gets past that
  // check.
  const auto staff = session_with_groups(R"(["staff","Members"])");
  const auto members = session_with_groups(R"(["members"])");
  struct Case {
    ventrel::form::Pairs form;
    std::string cookie;
    std::string body;
  };
  // Some cases also fix the order of the checks. "Order prints" is sent with the broken JSON "{"
  // yet reports that the alternative isn't open, so the alternative is judged before the responses
  // are parsed. "not now" against "Not now" shows that alternatives match by exact case.
  const Case cases[] = {
      {{{"question_id", "/nowhere"}, {"alternative", "x"}, {"responses_json", "{}"}},
       "",
       "ServerError|unknown question"},
      {{{"question_id", "/orders/kit"}, {"alternative", "Not now"}, {"responses_json", "{}"}},
       "",
       "ServerError|not authorized for this question"},
      {{{"question_id", "/orders/kit"}, {"alternative", "Not now"}, {"responses_json", "{}"}},
       staff,
       "ServerError|not authorized for this question"},
      {{{"question_id", "/orders/kit"}, {"alternative", "not now"}, {"responses_json", "{}"}},
       members,
       "ServerError|unknown alternative"},
      {{{"question_id", "/gallery"}, {"alternative", "Order prints"}, {"responses_json", "{"}},
       "",
       "ServerError|this alternative isn't open yet"},
      {{{"question_id", "/events"},
        {"alternative", "Any event by name"},
        {"responses_json", R"({"event":{"slug":""}})"}},
       "",
       "ServerError|this answer is missing what the next page needs"},
      {{{"alternative", "x"}, {"responses_json", "{}"}}, "", "Args|missing field `question_id`"},
      // Values are written and hashed recursively: their depth is bounded where they arrive.
      {{{"question_id", "/about"},
        {"alternative", "Back to the start"},
        {"responses_json", std::string(300000, '[')}},
       "",
       "ServerError|invalid responses: nesting deeper than 128 levels"},
  };
  for (const auto& c : cases) {
    const auto response = post("/api/submit_answer", c.form, c.cookie);
    EXPECT_EQ(response.status, 500) << c.body;
    // The failing function's path is repeated in this header, next to the message in the body.
    EXPECT_EQ(response.header("serverfnerror"), "/api/submit_answer");
    EXPECT_EQ(response.body, c.body);
  }

  const auto empty = post(
      "/api/submit_answer",
      {{"question_id", "/about"}, {"alternative", "Back to the start"}, {"responses_json", ""}});
  EXPECT_EQ(empty.status, 500);
  EXPECT_TRUE(empty.body.starts_with("ServerError|invalid responses: ")) << empty.body;
  // The parser's own wording isn't pinned down, only that some reason follows the prefix.
  EXPECT_GT(empty.body.size(), std::string("ServerError|invalid responses: ").size());

  // An announcement above the server's payload limit is refused before anything is written.
  Subscriber subscriber("ventrel.answers.submitted");
  // With its quotes this is 1048478 bytes, 98 below the host's own limit of 1048576, so the
  // responses pass that check. The hash and other fields of the announcement then push the message
  // over the server's payload limit.
  const std::string huge = "\"" + std::string(1048576 - 100, 'x') + "\"";
  const auto too_large = post(
      "/api/submit_answer",
      {{"question_id", "/about"}, {"alternative", "Leave feedback"}, {"responses_json", huge}});
  EXPECT_EQ(too_large.status, 500);
  EXPECT_TRUE(too_large.body.starts_with(
      "ServerError|nats publish failed: Payload size limit of 1048576 exceeded by message size "
      "of "))
      << too_large.body.substr(0, 200);
  // Has to come before the accepted order below, which is announced too and would be taken for
  // this one.
  EXPECT_FALSE(subscriber.next(200));

  // The members' group may answer the page.
  const auto allowed = post("/api/submit_answer",
                            {{"question_id", "/orders/kit"},
                             {"alternative", "Place the order"},
                             {"responses_json", R"({"kit":"v2","email":"a@b.example"})"}},
                            members);
  ASSERT_EQ(allowed.status, 200) << allowed.body;
  const auto hash = ventrel::json::parse(allowed.body).value()["chain_hash"].get<std::string>();
  // A missing entry becomes an empty string, so the search fails as an ordinary expectation.
  EXPECT_NE(stored("orders", hash).value_or("").find(R"("state":"open")"), std::string::npos);
  const auto history =
      ventrel::events::store::load_events(NatsServer::shared().client(), "orders", hash);
  ASSERT_TRUE(history);
  ASSERT_EQ(history->size(), 1u);
  EXPECT_EQ(history->front().event_type, "placed");
}

// Runs outside the fixture because it needs a host with a limit of 64 bytes. That host lives only
// for this test but uses the shared NATS server.
TEST(AnswerSize, AnAnswerBeyondTheBoundIsRefusedNamingItAndNothingIsWritten) {
  const HostServer host(
      {"--path", (ventrel::testing::source_dir() / "examples" / "site" / "questions").string(),
       "--nats", NatsServer::shared().url(), "--max-response-bytes", "64"});
  Subscriber subscriber("ventrel.answers.submitted");
  const auto submit = [&](const std::string& note) {
    return ventrel::testing::http_request(
        host.port(), "POST", "/api/submit_answer",
        ventrel::form::serialize({{"question_id", "/about"},
                                  {"alternative", "Leave feedback"},
                                  {"responses_json", R"({"note":")" + note + R"("})"}}));
  };
  // {"note":"…"} is 11 bytes around the note.
  const auto over = submit(std::string(54, 'x'));
  EXPECT_EQ(over.status, 500);
  EXPECT_EQ(over.body, "ServerError|responses too large: 65 bytes, at most 64 bytes are accepted");
  EXPECT_FALSE(subscriber.next(200));
  // 53 characters plus 11 make exactly 64 bytes, so the limit itself is still accepted. The
  // message received next must belong to this answer, as the refused one left none.
  const auto within = submit(std::string(53, 'x'));
  EXPECT_EQ(within.status, 200) << within.body;
  EXPECT_TRUE(subscriber.next());
}

TEST_F(Answering, ChainGatesOpenOnlyForTheRightChain) {
  const auto gate = [](const std::string& path, const std::optional<std::string>& chain) {
    ventrel::form::Pairs form{{"path", path}};
    // Without a value the field is left out of the form altogether, which is how a visitor with no
    // chain asks.
    if (chain) form.emplace_back("chain", *chain);
    const auto response = post("/api/get_question", form);
    EXPECT_EQ(response.status, 200) << response.body;
    const auto at = response.body.rfind(R"(,"chain_gate":)");
    // The searched text is 14 characters long, so this returns everything after the colon,
    // including the brace that closes the whole reply. That is why the expected values end in "}",
    // as in "null}" for an open gate.
    return at == std::string::npos ? response.body : response.body.substr(at + 14);
  };
  // A closed gate names the page to answer first, as its route or pattern followed by its title.
  const std::string closed_gallery = R"(["/events/[slug]","Event details"]})";
  EXPECT_EQ(gate("/gallery", std::nullopt), closed_gallery);

  // A pattern gate opens for any route it matches, the dynamic page's included.
  EXPECT_EQ(gate("/gallery", submit("/events/spring", "I will come")), "null}");
  EXPECT_EQ(gate("/gallery", submit("/events/open-day", "Show the programme")), "null}");
  // A real chain node is not enough: it must belong to a question the gate matches, and /about
  // does not match /events/[slug].
  EXPECT_EQ(gate("/gallery", submit("/about", "Back to the start")), closed_gallery);
  EXPECT_EQ(gate("/gallery", std::string(64, '0')), closed_gallery);  // no such node
  EXPECT_EQ(gate("/gallery", "not a key!"), closed_gallery);          // refused by the bucket
  EXPECT_EQ(gate("/gallery", ""), closed_gallery);

  // The dynamic page is filled in for its route and gated by the events page.
  const auto page = post("/api/get_question", {{"path", "/events/open-day"}});
  EXPECT_TRUE(
      page.body.starts_with(R"({"question":{"id":"/events/open-day","name":"Event details")"))
      << page.body;
  EXPECT_EQ(gate("/events/open-day", std::nullopt), R"(["/events","Upcoming events"]})");
  EXPECT_EQ(gate("/events/open-day", submit("/events", "Spring fair")), "null}");
  EXPECT_EQ(gate("/about", std::nullopt), "null}");
  // Asking for an unknown page yields a bare null, whereas submitting an answer to one is an
  // error.
  EXPECT_EQ(post("/api/get_question", {{"path", "/nowhere"}}).body, "null");
}

TEST_F(Answering, ListsFollowGroupChainAndClock) {
  const auto list = [](const std::string& path, const ventrel::form::Pairs& form,
                       const std::string& cookie = "") {
    const auto response = post(path, form, cookie);
    EXPECT_EQ(response.status, 200) << response.body;
    // A body that isn't JSON becomes a null value, so the checks on the list fail instead of the
    // helper throwing.
    return ventrel::json::parse(response.body).value_or(Value());
  };
  const auto ids = [](const Value& items) {
    std::vector<std::string> out;
    // Questions come as [id, name] pairs, so the id is element 0. Announcements are objects and
    // are read by their "id" key further down.
    for (const auto& item : items) out.push_back(item[0].get<std::string>());
    return out;
  };
  const auto has = [](const std::vector<std::string>& all, const std::string& id) {
    return std::ranges::find(all, id) != all.end();
  };

  // Without a chain: no follow-ups and no events, whatever the date.
  EXPECT_EQ(list("/api/list_qualifying_questions", {{"has_chain", "false"}}).dump(),
            R"([["/","Welcome to the workshop"],["/about","About the workshop"],)"
            R"(["/events","Upcoming events"],["/volunteer","Volunteer with us"]])");

  const auto chained = ids(list("/api/list_qualifying_questions", {{"has_chain", "true"}}));
  EXPECT_TRUE(std::ranges::is_sorted(chained));
  EXPECT_TRUE(has(chained, "/gallery"));
  EXPECT_TRUE(has(chained, "/events/winter-swap"));  // ended
  EXPECT_FALSE(has(chained, "/orders/kit"));         // members only
  EXPECT_FALSE(has(chained, "/staff/desk"));
  // The pattern itself is not a page to visit, so it must stay out of the list.
  EXPECT_FALSE(has(chained, "/events/[slug]"));

  const auto member = ids(list("/api/list_qualifying_questions", {{"has_chain", "true"}},
                               session_with_groups(R"(["members"])")));
  EXPECT_TRUE(has(member, "/orders/kit"));
  const auto staff = ids(list("/api/list_qualifying_questions", {{"has_chain", "false"}},
                              session_with_groups(R"(["staff"])")));
  // Found with has_chain false, so the staff group alone is enough to list this page.
  EXPECT_TRUE(has(staff, "/staff/desk"));

  // Upcoming events only, earliest first, in the offset their start declares.
  const auto upcoming = list("/api/list_announcements", {});
  ASSERT_TRUE(upcoming.is_array());
  const auto announced = [&] {
    std::vector<std::string> out;
    for (const auto& item : upcoming) out.push_back(item["id"].get<std::string>());
    return out;
  }();
  // The ended event is missing here although the chained list above still offers its page.
  EXPECT_FALSE(has(announced, "/events/winter-swap"));
  for (const auto& item : upcoming) {
    EXPECT_FALSE(item["relative"].get<std::string>().empty());
    // What is listed depends on the day the test runs, so the spring fair is checked only while it
    // is still upcoming. Its relative text changes with the clock and is copied from the item
    // itself, leaving the other fields to be compared exactly.
    if (item["id"] == "/events/spring") {
      EXPECT_EQ(item.dump(), R"({"id":"/events/spring","name":"Spring fair",)"
                             R"("place":"Harbour Street 12","relative":)" +
                                 item["relative"].dump() + R"(,"when":"Sat 1 May, 10:00"})");
    }
  }
  // The order can be checked only while both events lie ahead. They must then be the entire list,
  // with the repair café first.
  if (has(announced, "/events/spring") && has(announced, "/events/repair-cafe")) {
    EXPECT_EQ(announced, (std::vector<std::string>{"/events/repair-cafe", "/events/spring"}));
  }
}

}  // namespace
