/*
 * Checks what a visitor is shown from a catalogue: the list of questions open to them, the
 * upcoming events, a single page, and the gate that asks for an earlier page in the chain. The
 * first tests call the query functions directly and pass the time in. The Operations fixture then
 * sends form-encoded bodies through the registered handlers, with the clock and the session under
 * the test's control. Most expectations are derived from the pages in site() and from kFairStart,
 * so a change to either shifts results in several tests.
 */
#include "ventrel/app/queries.hpp"

#include <gtest/gtest.h>

#include "support/nats_server.hpp"
#include "ventrel/nats/key_value.hpp"
#include "ventrel/server/registry.hpp"

namespace {

using ventrel::app::announcements;
using ventrel::app::chain_gate;
using ventrel::app::qualifying_questions;
using ventrel::app::relative_until;
using ventrel::auth::User;
using ventrel::content::Catalogue;

// Times here are in milliseconds, so a minute is 60'000.
constexpr std::int64_t kMinute = 60'000;
constexpr std::int64_t kHour = 60 * kMinute;
constexpr std::int64_t kDay = 24 * kHour;

// 2024-05-01T16:00:00Z, the start of /events/fair below.
constexpr std::int64_t kFairStart = 1714579200000;

// File paths become routes: index.yaml is /, events/index.yaml is /events, and a bracketed name is
// a pattern for dynamic pages. Some entries are there to tell rules apart. Alpha last sits at
// /zeta, so sorting by name would differ from sorting by id, and an unreadable start time still
// lets the catalogue build. The event pages set followup to false, so their need for a chain comes
// from being events.
Catalogue site() {
  auto catalogue = ventrel::content::build_questions({
      {"index.yaml", "name: Welcome"},
      {"zeta.yaml", "name: Alpha last"},
      {"about.yaml", "name: About"},
      {"members.yaml", "name: Members only\nqualifies: members"},
      {"next.yaml", "name: Next step\nfollowup: true"},
      {"events/index.yaml", "name: Events"},
      // Starts 18:00 at +02:00, two hours long.
      {"events/fair.yaml",
       "name: Fair\nfollowup: false\nevent: {starts: '2024-05-01T18:00:00+02:00', duration: 2h, "
       "place: Hall 1}"},
      // Starts at the same instant, written in another offset: keeps catalogue order.
      {"events/early.yaml",
       "name: Same start\nfollowup: false\nevent: {starts: '2024-05-01T09:00:00-07:00', "
       "duration: 30m}"},
      {"events/later.yaml",
       "name: Later\nfollowup: false\nqualifies: members\nevent: {starts: "
       "'2024-05-09T07:05:00Z', duration: 1d}"},
      {"events/broken.yaml",
       "name: Broken\nfollowup: false\nevent: {starts: 'soon', duration: 1h}"},
      {"events/[slug].yaml", "name: One event\nfollowup: false"},
  });
  EXPECT_TRUE(catalogue) << catalogue.error().message;
  return catalogue ? std::move(*catalogue) : Catalogue{};
}

// These two differ in the case of the group name: members matches the pages that ask for it,
// Members does not.
std::optional<User> member() { return User{"s", "m", "M", {"staff", "members"}}; }
std::optional<User> other() { return User{"s", "o", "O", {"Members"}}; }

std::vector<std::string> ids(const ventrel::app::QualifyingQuestions& list) {
  std::vector<std::string> out;
  for (const auto& item : list.items) out.push_back(item.first);
  return out;
}

// Units are rounded down, but anything above zero is at least one minute: 59'999 gives 0 whole
// minutes and is raised to 1, while an hour less 1 ms gives 59. Tomorrow means 24 up to 48 hours
// ahead, whatever the calendar date, and zero or less is now.
TEST(RelativeUntil, Table) {
  const std::pair<std::int64_t, const char*> cases[] = {
      {-5 * kDay, "now"},      {0, "now"},
      {1, "in 1 min"},         {59'999, "in 1 min"},
      {120'000, "in 2 min"},   {kHour - 1, "in 59 min"},
      {kHour, "in 1 h"},       {kDay - 1, "in 23 h"},
      {kDay, "tomorrow"},      {2 * kDay - 1, "tomorrow"},
      {2 * kDay, "in 2 days"}, {400 * kDay + 5, "in 400 days"},
  };
  for (const auto& [ms, text] : cases) EXPECT_EQ(relative_until(ms), text) << ms;
}

TEST(QualifyingQuestions, FiltersByGroupChainAndClockAndSortsById) {
  const auto catalogue = site();
  const auto before = kFairStart - kHour;
  // One hour in, the 30-minute event that began at the same instant is over, while the two-hour
  // fair is still running.
  const auto during = kFairStart + kHour;
  const auto after_fair = kFairStart + 2 * kHour;  // the end itself counts as ended

  using List = std::vector<std::string>;
  // Anonymous visitors: no group page, no follow-up, no event page until it ends and only
  // with a chain; the broken event is kept; dynamic pages never.
  EXPECT_EQ(ids(qualifying_questions(catalogue, std::nullopt, false, before)),
            (List{"/", "/about", "/events", "/events/broken", "/zeta"}));
  // The half-hour event has ended by then, the fair has not.
  EXPECT_EQ(ids(qualifying_questions(catalogue, std::nullopt, true, during)),
            (List{"/", "/about", "/events", "/events/broken", "/events/early", "/next", "/zeta"}));
  // The end of an event alone does not list it; without a chain both ended events stay hidden.
  EXPECT_EQ(ids(qualifying_questions(catalogue, std::nullopt, false, after_fair)),
            (List{"/", "/about", "/events", "/events/broken", "/zeta"}));
  EXPECT_EQ(ids(qualifying_questions(catalogue, std::nullopt, true, after_fair)),
            (List{"/", "/about", "/events", "/events/broken", "/events/early", "/events/fair",
                  "/next", "/zeta"}));
  // One millisecond before its end the fair is still left out, which pins the boundary from the
  // other side.
  EXPECT_EQ(ids(qualifying_questions(catalogue, std::nullopt, true, after_fair - 1)),
            (List{"/", "/about", "/events", "/events/broken", "/events/early", "/next", "/zeta"}));
  // Groups compare exactly.
  EXPECT_EQ(ids(qualifying_questions(catalogue, other(), false, before)),
            (List{"/", "/about", "/events", "/events/broken", "/zeta"}));
  // Nine days after the fair began is 10 May 16:00 UTC. The later event started on 9 May at 07:05
  // and lasts one day, so it has ended too and a member with a chain sees it.
  EXPECT_EQ(ids(qualifying_questions(catalogue, member(), true, kFairStart + 9 * kDay)),
            (List{"/", "/about", "/events", "/events/broken", "/events/early", "/events/fair",
                  "/events/later", "/members", "/next", "/zeta"}));

  const auto list = qualifying_questions(catalogue, std::nullopt, false, before);
  // Each item pairs the id with the name, and the order follows the id.
  EXPECT_EQ(list.items.back(), (std::pair<std::string, std::string>{"/zeta", "Alpha last"}));
  ventrel::json::Writer w;
  // The list is written as an array of two-element arrays; quotes are escaped and an empty name is
  // kept.
  write(w, ventrel::app::QualifyingQuestions{{{"/a", "A \"1\""}, {"/b", ""}}});
  EXPECT_EQ(w.text(), R"([["/a","A \"1\""],["/b",""]])");
}

// The when text keeps the offset written in the page, so 18:00 at +02:00 and 09:00 at -07:00 are
// one instant shown as two different times. The relative text is measured from the instant itself,
// so both read the same.
TEST(Announcements, UpcomingEventsEarliestFirstInTheirOwnOffset) {
  const auto catalogue = site();
  // Takes the time as an argument, so each expectation fixes its own moment.
  const auto text = [&](const std::optional<User>& user, std::int64_t now) {
    ventrel::json::Writer w;
    write(w, announcements(catalogue, user, now));
    return w.take();
  };
  // Equal starts keep catalogue order (/events/early before /events/fair).
  EXPECT_EQ(text(std::nullopt, kFairStart - 3 * kDay),
            R"([{"id":"/events/early","name":"Same start","when":"Wed 1 May, 09:00",)"
            R"("relative":"in 3 days","place":null},)"
            R"({"id":"/events/fair","name":"Fair","when":"Wed 1 May, 18:00",)"
            R"("relative":"in 3 days","place":"Hall 1"}])");
  // A started event is announced as now until it ends; the group's event only to members.
  EXPECT_EQ(text(member(), kFairStart + kHour),
            R"([{"id":"/events/fair","name":"Fair","when":"Wed 1 May, 18:00",)"
            R"("relative":"now","place":"Hall 1"},)"
            R"({"id":"/events/later","name":"Later","when":"Thu 9 May, 07:05",)"
            R"("relative":"in 7 days","place":null}])");
  // At exactly two hours the fair has ended, and the remaining event needs the group members,
  // which this user lacks because of the capital letter.
  EXPECT_EQ(text(other(), kFairStart + 2 * kHour), "[]");
  // From 1 May 18:00 to 9 May 07:05 UTC is 7 days and 13 hours, which rounds down to 7 days.
  EXPECT_EQ(text(member(), kFairStart + 2 * kHour),
            R"([{"id":"/events/later","name":"Later","when":"Thu 9 May, 07:05",)"
            R"("relative":"in 7 days","place":null}])");
}

// A session holding one user record.
class FixedSession : public ventrel::server::Session {
 public:
  explicit FixedSession(ventrel::Result<std::optional<ventrel::json::Value>> user)
      : user_(std::move(user)) {}
  // Ignores the key and gives the same result each time. That result can be a user record, an
  // empty optional for a visitor who is not signed in, or a failure of the session store.
  ventrel::Result<std::optional<ventrel::json::Value>> get(std::string_view) override {
    return user_;
  }

 private:
  ventrel::Result<std::optional<ventrel::json::Value>> user_;
};

class Operations : public ::testing::Test {
 protected:
  // The clock reads now_ when it is called, so a test moves time by assigning now_ before a call.
  // It captures this, so the state must not be used after the fixture is gone.
  Operations()
      : state_{ventrel::testing::NatsServer::shared().client(),
               std::make_shared<ventrel::server::Replaceable<Catalogue>>(
                   std::make_shared<const Catalogue>(site())),
               nullptr,
               nullptr,
               "",
               "",
               "",
               {},
               [this] { return now_; }} {}

  // Finds the operation by path and runs its handler directly, with no HTTP server between. The
  // body holds form-encoded arguments, and a null session stands for a request without a session
  // layer.
  ventrel::server::Response call(const std::string& path, const std::string& body,
                                 ventrel::server::Session* session) {
    const auto* operation = ventrel::server::find_operation(path);
    EXPECT_NE(operation, nullptr) << path;
    const ventrel::server::Context context{state_, session};
    return operation->handler({"POST", path, {}, body}, context);
  }

  std::int64_t now_ = 0;
  ventrel::server::AppState state_;
};

TEST_F(Operations, ListsReadTheClockAndTheSession) {
  FixedSession anonymous{std::optional<ventrel::json::Value>()};
  // Ninety minutes ahead rounds down to one hour, hence "in 1 h" below.
  now_ = kFairStart - 90 * kMinute;
  auto response = call("/api/list_announcements", "", &anonymous);
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body,
            R"([{"id":"/events/early","name":"Same start","when":"Wed 1 May, 09:00",)"
            R"("relative":"in 1 h","place":null},)"
            R"({"id":"/events/fair","name":"Fair","when":"Wed 1 May, 18:00",)"
            R"("relative":"in 1 h","place":"Hall 1"}])");
  // The fair ends at this very moment, so no announcements remain for an anonymous visitor, yet
  // both ended events now appear in the question list with a chain.
  now_ = kFairStart + 2 * kHour;
  EXPECT_EQ(call("/api/list_announcements", "", &anonymous).body, "[]");
  EXPECT_EQ(call("/api/list_qualifying_questions", "has_chain=true", &anonymous).body,
            R"([["/","Welcome"],["/about","About"],["/events","Events"],)"
            R"(["/events/broken","Broken"],["/events/early","Same start"],["/events/fair","Fair"],)"
            R"(["/next","Next step"],["/zeta","Alpha last"]])");

  // The user is rebuilt from the session's JSON record; its group adds /members to the list, while
  // /next stays out because has_chain is false.
  FixedSession members{ventrel::json::Value::parse(
      R"({"sub":"s","username":"m","display_name":"M","groups":["members"]})")};
  EXPECT_EQ(call("/api/list_qualifying_questions", "has_chain=false", &members).body,
            R"([["/","Welcome"],["/about","About"],["/events","Events"],)"
            R"(["/events/broken","Broken"],["/members","Members only"],["/zeta","Alpha last"]])");

  // A failing session store must surface as an error and not be taken for an anonymous visitor.
  // Error bodies join the kind and the message with a bar.
  FixedSession failing{ventrel::fail("store unavailable")};
  EXPECT_EQ(call("/api/list_announcements", "", &failing).body, "ServerError|store unavailable");
  // The lists depend on who is asking, so a missing session layer is an error here, whereas
  // get_question is called below with no session at all.
  EXPECT_EQ(call("/api/list_qualifying_questions", "has_chain=true", nullptr).body,
            "ServerError|no session layer is installed");
  EXPECT_EQ(call("/api/list_qualifying_questions", "", &anonymous).body,
            "Args|missing field `has_chain`");
  // The flag has to be a proper boolean; yes is refused, not read as true or false.
  EXPECT_EQ(call("/api/list_qualifying_questions", "has_chain=yes", &anonymous).status, 500);
}

TEST_F(Operations, GetQuestionFillsDynamicPagesAndAnswersNullForUnknownRoutes) {
  // The path arrives percent-encoded and decodes to /events/spring. No page has that route, so the
  // [slug] pattern supplies it, and the page returned carries the requested path as its id.
  const auto response = call("/api/get_question", "path=%2Fevents%2Fspring", nullptr);
  EXPECT_EQ(response.status, 200);
  EXPECT_TRUE(
      response.body.starts_with(R"({"question":{"id":"/events/spring","name":"One event",)"))
      << response.body;
  EXPECT_TRUE(response.body.ends_with(R"(},"chain_gate":null})")) << response.body;
  // An unknown route is a normal answer of null, unlike a missing path argument, which is an
  // error.
  EXPECT_EQ(call("/api/get_question", "path=%2Fnowhere", nullptr).body, "null");
  EXPECT_EQ(call("/api/get_question", "chain=x", nullptr).body, "Args|missing field `path`");
}

// A page is encoded once per catalogue: asked again it reads the same, and a replaced
// catalogue shows its own version of the page, even where the old one is still held.
TEST_F(Operations, GetQuestionShowsThePageOfTheCurrentCatalogue) {
  const auto first = call("/api/get_question", "path=%2Fabout", nullptr).body;
  EXPECT_TRUE(first.starts_with(R"({"question":{"id":"/about","name":"About",)")) << first;
  EXPECT_EQ(call("/api/get_question", "path=%2Fabout", nullptr).body, first);
  // Keeps the first catalogue alive across the replacements, so that it can be put back at the end
  // as the same object.
  const auto old = state_.catalogue->load();
  for (const char* name : {"About us", "About them"}) {
    auto catalogue = ventrel::content::build_questions({
        {"about.yaml", std::string("name: ") + name},
    });
    EXPECT_TRUE(catalogue) << name << ": " << catalogue.error().message;
    if (!catalogue) continue;
    state_.catalogue->store(std::make_shared<const Catalogue>(std::move(*catalogue)));
    const auto body = call("/api/get_question", "path=%2Fabout", nullptr).body;
    EXPECT_TRUE(
        body.starts_with(std::string(R"({"question":{"id":"/about","name":")") + name + R"(",)"))
        << body;
  }
  // With the first catalogue back in place the text must equal the first answer, not that of the
  // last replacement.
  state_.catalogue->store(old);
  EXPECT_EQ(call("/api/get_question", "path=%2Fabout", nullptr).body, first);
}

// Called in process, a page of the catalogue is the catalogue's own, and its JSON is made
// once; a dynamic page is made for its path, with no JSON of its own.
TEST_F(Operations, GetQuestionHandsOutTheCataloguesOwnPage) {
  const ventrel::server::Context context{state_, nullptr};
  const auto catalogue = state_.catalogue->load();
  const auto first = ventrel::app::get_question(context, {"/about", std::nullopt});
  const auto again = ventrel::app::get_question(context, {"/about", std::nullopt});
  ASSERT_TRUE(first && *first && again && *again);
  // Compares addresses: the page handed out is the catalogue's object, not a copy.
  EXPECT_EQ((*first)->question.get(), catalogue->find("/about"));
  ASSERT_NE((*first)->question_json, nullptr);
  // Equal pointers show that the second call reused the JSON text made for the first.
  EXPECT_EQ((*first)->question_json, (*again)->question_json);

  const auto made = ventrel::app::get_question(context, {"/events/spring", std::nullopt});
  ASSERT_TRUE(made && *made);
  EXPECT_EQ((*made)->question->id, "/events/spring");
  EXPECT_EQ((*made)->question_json, nullptr);

  const auto none = ventrel::app::get_question(context, {"/nowhere", std::nullopt});
  // An unknown route succeeds with an empty value, so callers have two things to check: the
  // result, then what it holds.
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

// Where nothing may wait, a page is answered at once unless its chain node must be read.
TEST_F(Operations, GetQuestionDefersOnlyAChainReadWhereNothingMayWait) {
  // One page asks for a chain and one does not, so a chain argument can be tried both where it
  // matters and where it is ignored.
  auto catalogue = ventrel::content::build_questions({
      {"index.yaml", "name: Welcome"},
      {"gated.yaml", "name: Gated\nrequires_chain: /"},
  });
  ASSERT_TRUE(catalogue) << catalogue.error().message;
  state_.catalogue->store(std::make_shared<const Catalogue>(std::move(*catalogue)));
  const auto* operation = ventrel::server::find_operation("/api/get_question");
  ASSERT_NE(operation, nullptr);
  using ventrel::server::Runs;
  // Quick operations are tried first where blocking is not allowed, so this marking relies on the
  // deferral checked below. Submitting an answer is marked as one that may wait.
  EXPECT_EQ(operation->runs, Runs::Quick);
  EXPECT_EQ(ventrel::server::find_operation("/api/get_site")->runs, Runs::Quick);
  EXPECT_EQ(ventrel::server::find_operation("/api/submit_answer")->runs, Runs::MayWait);

  // Only a known page that requires a chain, together with a chain argument, leads to a read. An
  // unknown page is answered as null even when a chain is given.
  const struct {
    std::string body;
    bool deferred;
  } cases[] = {
      {"path=%2F", false},
      {"path=%2F&chain=abc", false},  // the page asks for no chain
      {"path=%2Fgated", false},       // no chain to look up: the gate stays shut
      {"path=%2Fgated&chain=abc", true},
      {"path=%2Fnowhere&chain=abc", false},
  };
  for (const auto& c : cases) {
    ventrel::server::Context quick{state_, nullptr};
    quick.may_wait = false;
    const ventrel::server::Request request{"POST", "/api/get_question", {}, c.body};
    // Goes through run and invoke because their result keeps the error kind, which tells a
    // deferral from other failures.
    const auto outcome = ventrel::server::run(request, quick, operation->invoke);
    // Any other error counts as not deferred and then fails the status check at the end of the
    // loop.
    const bool deferred = !outcome && outcome.error().kind == ventrel::ErrorKind::WouldWait;
    EXPECT_EQ(deferred, c.deferred) << c.body;
    if (c.deferred) continue;
    const auto now = operation->handler(request, quick);
    // What is answered at once is what a worker answers.
    EXPECT_EQ(now.body, call("/api/get_question", c.body, nullptr).body) << c.body;
    EXPECT_EQ(now.status, 200) << c.body;
  }
}

// An empty gate means the page is open. A closed one names the required route and its title, so
// the visitor can be pointed there.
TEST(ChainGate, OpensForTheRouteOrAMatchOfThePattern) {
  auto catalogue = ventrel::content::build_questions({
      {"about.yaml", "name: About"},
      {"events/[slug].yaml", "name: One event"},
  });
  ASSERT_TRUE(catalogue);
  using Gate = std::optional<std::pair<std::string, std::string>>;
  const auto node = [](const char* id) { return ventrel::chain::ChainNode{id, 1}; };
  // The node holds a concrete path, which satisfies the pattern it was made from; the pattern's
  // own text is accepted as well.
  EXPECT_EQ(chain_gate(*catalogue, "/events/[slug]", node("/events/spring")), Gate());
  EXPECT_EQ(chain_gate(*catalogue, "/events/[slug]", node("/events/[slug]")), Gate());
  EXPECT_EQ(chain_gate(*catalogue, "/about", node("/about")), Gate());
  EXPECT_EQ(chain_gate(*catalogue, "/events/[slug]", node("/about")),
            Gate({"/events/[slug]", "One event"}));
  // The placeholder stands for one path segment, so /events/a/b does not match.
  EXPECT_EQ(chain_gate(*catalogue, "/events/[slug]", node("/events/a/b")),
            Gate({"/events/[slug]", "One event"}));
  EXPECT_EQ(chain_gate(*catalogue, "/about", std::nullopt), Gate({"/about", "About"}));
  // A required route that is not in the catalogue keeps the gate shut, with an empty title.
  EXPECT_EQ(chain_gate(*catalogue, "/gone", node("/about")), Gate({"/gone", ""}));
}

}  // namespace
