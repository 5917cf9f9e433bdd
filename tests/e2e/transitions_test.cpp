// Moving stored answers through the running host: desk members along a resource's
// transitions, answerers along their self transition, with the event stream deciding races.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <nats/nats.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "support/host_server.hpp"
#include "support/loopback.hpp"
#include "support/nats_server.hpp"
#include "support/sha256.hpp"
#include "support/subscriber.hpp"
#include "ventrel/answers/answer.hpp"
#include "ventrel/events/store/store.hpp"
#include "ventrel/nats/key_value.hpp"
#include "ventrel/support/json.hpp"
#include "ventrel/url/form.hpp"

namespace {

namespace fs = std::filesystem;
using ventrel::answers::Answer;
using ventrel::json::Value;
using ventrel::testing::HostServer;
using ventrel::testing::HttpResponse;
using ventrel::testing::NatsServer;

// Expected in two ways: when an answer's event stream is already ahead of its record, and when a
// request loses a race to another client. It is compared in full, after the item's prefix.
constexpr auto kConflict = "item was just changed by someone else, try again";
// Serves both as the host's --workers value and as the number of simultaneous requests, so the
// race has as many workers as requests. Raising one without the other would change what the race
// test exercises.
constexpr std::size_t kClients = 8;

// Above the nats-server's default maximum payload of 1 MiB: announcing a move under this label
// is refused.
const std::string kHugeLabel(1'100'000, 'x');

using ventrel::testing::sha256_hex;

// The output stream is a temporary, so the text is flushed and the file closed when the statement
// ends, before the host is started on these files. An existing file is overwritten.
void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

// The site under test: a desk over two schema buckets and one without a schema, and pages
// whose answers are recorded there.
fs::path write_site() {
  // The process id keeps test processes running side by side out of each other's files; the
  // removal clears what an earlier process with the same id may have left.
  const auto root = fs::temp_directory_path() / ("ventrel-transitions-" + std::to_string(getpid()));
  fs::remove_all(root);
  // Buckets left out here have no schema, which is how tr_plain comes to keep no history.
  // tr_intake starts in "new" and declares no "open" at all; the self transition and reseeding
  // tests depend on that.
  write_file(root / "aggregates.yaml", R"(aggregates:
  - bucket: tr_requests
    initial: open
    states:
      open: {event: opened}
      accepted: {event: accepted}
      rejected: {event: rejected}
      withdrawn: {event: withdrawn}
      done: {event: done}
    transitions:
      open: [accepted, rejected, withdrawn]
      accepted: [done]
  - bucket: tr_intake
    initial: new
    states:
      new: {event: received}
      withdrawn: {event: withdrawn}
    transitions:
      new: [withdrawn]
)");
  // Apart from queue, the ordinary case, the features each set up one situation: no resource, no
  // group, a source that is not kv, a bucket without a schema, a bucket that is never created, and
  // a label too large to announce. The loud feature shares its bucket with queue, so the same
  // answers can be moved through either.
  write_file(root / "questions" / "desk.yaml", R"(name: Request desk
alternatives:
  - name: Review
    features:
      - name: queue
        resource:
          source: {kind: kv, bucket: tr_requests}
          requires_group: staff
          transitions:
            - {from: open, to: accepted, label: Accept}
            - {from: open, to: rejected, label: Reject}
            - {from: accepted, to: done, label: Finish}
      - name: notes
      - name: listing
        resource:
          source: {kind: kv, bucket: tr_intake}
          public: true
      - name: releases
        resource:
          source: {kind: gitea_releases, owner: team, repo: site}
          requires_group: staff
      - name: plain
        resource:
          source: {kind: kv, bucket: tr_plain}
          requires_group: staff
          transitions:
            - {to: closed, label: Close}
      - name: elsewhere
        resource:
          source: {kind: kv, bucket: tr_nowhere}
          requires_group: staff
          transitions:
            - {to: closed, label: Close}
      - name: loud
        resource:
          source: {kind: kv, bucket: tr_requests}
          requires_group: staff
          transitions:
            - from: open
              to: rejected
              label: )" + kHugeLabel + "\n");
  // "Ask elsewhere" has a self transition into a bucket that is never created, and "Just looking"
  // has none, so the two reach different refusals.
  write_file(root / "questions" / "request.yaml", R"(name: Ask for something
alternatives:
  - name: Ask
    record_as: tr_requests
    self_transition: {bucket: tr_requests, to: withdrawn, label: Withdraw}
  - name: Ask plainly
    record_as: tr_plain
    self_transition: {bucket: tr_plain, to: closed, label: Close}
  - name: Ask elsewhere
    self_transition: {bucket: tr_nowhere, to: closed, label: Close}
  - name: Just looking
)");
  // The schema allows new to withdrawn, yet the tests expect this move to be refused, because a
  // self transition accepts answers in state "open" and these start in "new".
  write_file(root / "questions" / "intake.yaml", R"(name: Intake
alternatives:
  - name: Send
    record_as: tr_intake
    self_transition: {bucket: tr_intake, to: withdrawn, label: Withdraw}
)");
  return root;
}

// Opening creates the bucket when it is absent, so merely asking for one changes the server. Never
// pass tr_nowhere here: the tests for an unavailable bucket need it not to exist.
ventrel::nats::Bucket bucket(const std::string& name) {
  auto opened = ventrel::nats::open_or_create_bucket(NatsServer::shared().client(), name);
  EXPECT_TRUE(opened) << opened.error().message;
  return *opened;
}

// Reads the record straight from the key-value bucket, past the host. A failed read and an absent
// key both give nullopt; a value that does not decode also fails the test.
std::optional<Answer> stored(const std::string& bucket_name, const std::string& id) {
  const auto value = ventrel::nats::get_value(bucket(bucket_name), id);
  // Two layers are checked: the outer one says whether the read worked, the inner one whether the
  // key holds a value.
  if (!value || !*value) return std::nullopt;
  auto answer = ventrel::answers::decode_answer(**value);
  EXPECT_TRUE(answer) << answer.error().message;
  return answer ? std::optional(*answer) : std::nullopt;
}

// "{event_type} {payload}" of every event of the record.
std::vector<std::string> history(const std::string& bucket_name, const std::string& id) {
  // Reads the event stream, which is kept apart from the record that stored() returns; comparing
  // the two shows whether a move reached both.
  const auto events =
      ventrel::events::store::load_events(NatsServer::shared().client(), bucket_name, id);
  EXPECT_TRUE(events) << events.error().message;
  std::vector<std::string> out;
  // A failed load has already been reported, so it is treated as an empty history rather than
  // dereferenced.
  for (const auto& event : events.value_or(std::vector<ventrel::events::store::Event>{}))
    out.push_back(event.event_type + " " + ventrel::json::dump(event.payload));
  return out;
}

using ventrel::testing::Subscriber;

// Posts every body on a connection of its own, all completed at the same moment: each request
// is sent but for its last byte, and once the host holds them all the last bytes go out
// together. Answers "{status} {body}" for each.
std::vector<HttpResponse> all_at_once(int port, const std::string& path,
                                      const std::vector<std::string>& bodies,
                                      const std::vector<std::string>& cookies) {
  // Position i stands for the same client in the bodies, cookies, sockets and responses, so there
  // must be at least as many cookies as bodies. The race test finds its winner by this index.
  std::vector<int> sockets;
  std::vector<std::string> requests;
  for (std::size_t i = 0; i < bodies.size(); ++i) {
    // Close-on-exec keeps these descriptors out of any program started meanwhile; an inherited
    // copy would hold the connection open after close().
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    sockets.push_back(fd);
    // Content-Length counts the full body, so the host has to wait for the byte held back below.
    // "Connection: close" makes it end the connection after answering, which is what ends the read
    // loop further down.
    requests.push_back(
        "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" +
        "Cookie: " + cookies[i] +
        "\r\nSec-Fetch-Site: same-origin\r\nContent-Type: application/x-www-form-urlencoded\r\n" +
        "Content-Length: " + std::to_string(bodies[i].size()) + "\r\n\r\n" + bodies[i]);
  }
  // send() may take only part of the bytes, so the view shrinks by what was taken until it is
  // empty. MSG_NOSIGNAL turns a connection closed by the host into an error return instead of a
  // SIGPIPE that would kill the test process. The assertion leaves just this lambda, not the
  // enclosing function.
  const auto send_all = [](int fd, std::string_view bytes) {
    while (!bytes.empty()) {
      const auto n = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      ASSERT_GT(n, 0);
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  };
  // With a body of 200 bytes the host gets the headers and 199 of them, so it cannot act on the
  // request yet.
  for (std::size_t i = 0; i < sockets.size(); ++i)
    send_all(sockets[i], std::string_view(requests[i]).substr(0, requests[i].size() - 1));
  // The host holds them all once it has read every byte sent so far.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // One deadline covers all the sockets together. When it passes, the loops fall through and the
  // last bytes are sent anyway, so a slow host weakens the overlap but does not hang the test.
  for (const int fd : sockets)
    while (!ventrel::testing::peer_has_read_all(fd) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
  // A second pass over the sockets, so no request is complete before the others are waiting. The
  // temporary string lives until the call returns, which keeps the view into it valid.
  for (std::size_t i = 0; i < sockets.size(); ++i)
    send_all(sockets[i], requests[i].substr(requests[i].size() - 1));

  std::vector<HttpResponse> responses;
  // The requests are already complete, so reading the answers one after another has no influence
  // on who wins.
  for (const int fd : sockets) {
    std::string raw;
    char buf[8192];
    // Zero means the host closed the connection and a negative value means an error; either one
    // ends the response.
    for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;)
      raw.append(buf, static_cast<std::size_t>(n));
    close(fd);
    HttpResponse response;
    const auto head_end = raw.find("\r\n\r\n");
    // In "HTTP/1.1 200 OK" the status code takes characters 9 to 11, hence the length check. A
    // response that is cut short stays default-constructed but is still added, so the indexes keep
    // matching the clients.
    if (raw.size() > 12 && head_end != std::string::npos) {
      response.status = std::stoi(raw.substr(9, 3));
      response.body = raw.substr(head_end + 4);
    }
    responses.push_back(std::move(response));
  }
  return responses;
}

// One host, site and NATS server serve the whole suite. The tests stay apart by submitting fresh
// answers and looking only at those ids, not by resetting any bucket.
class Transitions : public ::testing::Test {
 protected:
  // The site has to be on disk and the buckets in place before the host starts. tr_nowhere is left
  // out of the list on purpose.
  static void SetUpTestSuite() {
    site_ = write_site();
    for (const auto* name : {"tr_requests", "tr_intake", "tr_plain"}) (void)bucket(name);
    // The limit of 3 items is what the "4 given, at most 3" refusal is checked against; change
    // both together.
    server_ = new HostServer({"--path", (site_ / "questions").string(), "--nats",
                              NatsServer::shared().url(), "--workers", std::to_string(kClients),
                              "--max-transition-items", "3"});
  }
  // The host goes first, so its files are not removed while it is still running.
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
    fs::remove_all(site_);
  }

  static HttpResponse post(const std::string& path, const ventrel::form::Pairs& form,
                           const std::string& cookie = "") {
    return ventrel::testing::post_form(server_->port(), path, form, cookie);
  }

  // The message of a failed call, or "{status} {body}" of one that did not fail as an
  // operation's own failure.
  static std::string failure(const HttpResponse& response) {
    // A 500 with body "ServerError|not found" gives "not found", while a success gives "200 null".
    // An unexpected success therefore shows up as a readable mismatch.
    constexpr std::string_view kPrefix = "ServerError|";
    if (response.status != 500 || !response.body.starts_with(kPrefix))
      return std::to_string(response.status) + " " + response.body;
    return response.body.substr(kPrefix.size());
  }

  // A session of a user with that name and groups, put where the host keeps sessions; the
  // cookie naming it.
  static std::string session(const std::string& username, const std::string& groups) {
    // groups is JSON text and is pasted in as it stands, so it must be a complete array such as
    // ["staff"]. The username is not escaped either and must not contain quotes or backslashes.
    const std::string id = ventrel::testing::unique_name("transitions-session-0123456789abcdef");
    EXPECT_TRUE(ventrel::nats::put_value(bucket("ventrel_sessions"), id,
                                         R"({"user":{"sub":"s-)" + username + R"(","username":")" +
                                             username + R"(","display_name":"D","groups":)" +
                                             groups + "}}"));
    return "ventrel_session=" + id;
  }

  // The chain hash of a successful submission.
  static std::string submit(const std::string& question, const std::string& alternative,
                            const std::string& responses) {
    // responses is JSON text too. The returned hash is also the key of the stored record and the
    // item id in later calls; without one in the reply the result is an empty string.
    const auto response = post(
        "/api/submit_answer",
        {{"question_id", question}, {"alternative", alternative}, {"responses_json", responses}});
    EXPECT_EQ(response.status, 200) << response.body;
    const auto body = ventrel::json::parse(response.body);
    return body && body->contains("chain_hash") ? (*body)["chain_hash"].get<std::string>() : "";
  }

  // An answer stored without any event history, as one stored while seeding failed.
  static std::string put_projection(const std::string& bucket_name, const std::string& state,
                                    const std::string& responses = "{}") {
    // Writes the record and appends no event. The state is not checked against the bucket's
    // schema, which lets a test store one that the schema does not declare.
    const auto id = ventrel::testing::unique_name("projected");
    const Answer answer{id,    "/request", "Ask", ventrel::json::parse(responses).value(),
                        state, 1,          {},    {}};
    EXPECT_TRUE(
        ventrel::nats::put_value(bucket(bucket_name), id, ventrel::answers::encode(answer)));
    return id;
  }

  // Each item is {feature, answer id, target state}; {"queue", id, "accepted"} becomes
  // items[0][feature_name], items[0][item_id] and items[0][to]. The page and the alternative must
  // stay the first two pairs, because a test replaces them by position.
  static ventrel::form::Pairs desk_call(const std::vector<std::array<std::string, 3>>& items) {
    ventrel::form::Pairs form{{"question_id", "/desk"}, {"alternative", "Review"}};
    for (std::size_t i = 0; i < items.size(); ++i) {
      const auto at = "items[" + std::to_string(i) + "]";
      form.emplace_back(at + "[feature_name]", items[i][0]);
      form.emplace_back(at + "[item_id]", items[i][1]);
      form.emplace_back(at + "[to]", items[i][2]);
    }
    return form;
  }

  // Static because the suite's set-up and tear-down run without a fixture object.
  static fs::path site_;
  static HostServer* server_;
};

fs::path Transitions::site_;
HostServer* Transitions::server_ = nullptr;

// Every refused call targets the same answer where it can, so a move that slipped through would
// alter the later messages as well as the final check of state and history.
TEST_F(Transitions, EveryRefusalOfADeskMoveNamesItsCauseAndLeavesTheAnswer) {
  const auto id = submit("/request", "Ask", R"({"email":"ann@example.org"})");
  const auto staff = session("sam", R"(["staff"])");
  // "Staff" differs from the required "staff" in its capital alone, so a comparison that ignored
  // case would let this user in.
  const auto guest = session("gus", R"(["guests","Staff"])");
  // The default target is a declared move from "open", so a refusal has to come from the part that
  // the case varies.
  const auto item = [&](const std::string& feature, const std::string& to = "accepted") {
    return desk_call({{feature, id, to}});
  };
  // Failures of a single item carry its id in front; failures of the whole call, such as an
  // unknown page, no session or too many items, do not.
  const auto for_item = [&](const std::string& message) {
    return id + ": error running server function: " + message;
  };
  struct Case {
    const char* name;
    ventrel::form::Pairs form;
    std::string cookie;
    std::string message;
  };
  auto unknown_page = item("queue");
  unknown_page[0].second = "desk";  // ids are compared exactly: the page is "/desk"
  auto unknown_alternative = item("queue");
  unknown_alternative[1].second = "review";
  const Case cases[] = {
      {"page looked up by exact id", unknown_page, staff, "unknown question or alternative"},
      {"alternative", unknown_alternative, staff, "unknown question or alternative"},
      {"anonymous", item("queue"), "", "not signed in"},
      {"too many items",
       desk_call({{"queue", id, "accepted"},
                  {"queue", id, "accepted"},
                  {"queue", id, "accepted"},
                  {"queue", id, "accepted"}}),
       staff, "too many items: 4 given, at most 3 in one call"},
      {"feature", item("Queue"), staff, for_item("unknown feature")},
      {"no resource", item("notes"), staff, for_item("feature has no resource")},
      {"no group", item("listing"), staff, for_item("resource has no transitions available")},
      {"group compared exactly", item("queue"), guest, for_item("not authorized")},
      {"not kv", item("releases"), staff,
       for_item("resource is not kv-backed, has no transitions")},
      {"undeclared edge", item("queue", "done"), staff,
       for_item(R"(no transition to "done" from this item's current state "open")")},
      {"unknown answer", desk_call({{"queue", "no-such-answer", "accepted"}}), staff,
       "no-such-answer: error running server function: unknown answer"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(failure(post("/api/transition_answers", c.form, c.cookie)), c.message) << c.name;

  // What follows the prefix is not fixed here; the test only requires that some cause is given.
  const auto missing = failure(post("/api/transition_answers", item("elsewhere"), staff));
  EXPECT_TRUE(missing.starts_with(for_item("resource bucket unavailable: "))) << missing;
  EXPECT_GT(missing.size(), for_item("resource bucket unavailable: ").size());

  // The record still stands in its initial state, and the one event is the one from its
  // submission.
  const auto answer = stored("tr_requests", id);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->state, "open");
  EXPECT_FALSE(answer->decided_ms);
  EXPECT_EQ(history("tr_requests", id).size(), 1u);
}

// One call with a good and a bad item is answered as an error, yet the good item stays moved, so a
// caller cannot read an error as "nothing happened".
TEST_F(Transitions, OfTwoItemsTheGoodOneMovesAndTheOtherIsReported) {
  Subscriber subscriber;
  const auto first = submit("/request", "Ask", R"({"email":"a@example.org"})");
  const auto second = submit("/request", "Ask", R"({"email":"b@example.org"})");
  // Drains the announcements of the two submissions, until 200 ms pass without one, so that the
  // next message is the move's.
  while (subscriber.next(200)) {
  }
  const auto staff = session("sam", R"(["staff"])");

  const auto response =
      post("/api/transition_answers",
           desk_call({{"queue", first, "accepted"}, {"nope", second, "accepted"}}), staff);
  EXPECT_EQ(failure(response), second + ": error running server function: unknown feature");

  const auto notification = subscriber.next();
  ASSERT_TRUE(notification);
  // The host chooses the time, so it is taken from the announcement and then required to match in
  // the hash and in the record's decided_ms.
  const auto time = ventrel::json::parse(*notification).value()["timestamp_ms"].get<std::int64_t>();
  // The keys stand in alphabetical order. The hash is taken over these exact bytes, so another
  // order or added spaces would give a different hash.
  const std::string record = R"({"by":"sam","item":")" + first + R"(","to":"accepted"})";
  // The moved answer's id is the parent hash, which links the move to the submission. The hashed
  // text uses names such as parentHashes, while the announcement itself uses parent_hashes.
  const auto hash =
      sha256_hex(R"({"parentHashes":[")" + first + R"("],"questionId":"/desk","responses":)" +
                 record + R"(,"timestamp":)" + std::to_string(time) + "}");
  // The alternative announced is the transition's label, "Accept", not the page's alternative
  // "Review".
  EXPECT_EQ(*notification, R"({"chain_hash":")" + hash + R"(","parent_hashes":[")" + first +
                               R"("],"question_id":"/desk","alternative":"Accept","responses":)" +
                               record + R"(,"timestamp_ms":)" + std::to_string(time) + "}");
  EXPECT_FALSE(subscriber.next(200)) << "only the moved item is announced";

  const auto moved = stored("tr_requests", first);
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->state, "accepted");
  EXPECT_EQ(moved->decided_ms, time);
  EXPECT_EQ(moved->decided_by, "sam");
  const auto events = history("tr_requests", first);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1], "accepted " + record);
  EXPECT_EQ(stored("tr_requests", second)->state, "open");
  EXPECT_EQ(history("tr_requests", second).size(), 1u);

  // A call whose every item moves answers null; a bucket without a schema keeps no history.
  const auto plain = submit("/request", "Ask plainly", "{}");
  // Moving the first answer to "done" is possible only because the earlier call left it
  // "accepted".
  const auto done = post("/api/transition_answers",
                         desk_call({{"queue", first, "done"}, {"plain", plain, "closed"}}), staff);
  EXPECT_EQ(done.status, 200) << done.body;
  EXPECT_EQ(done.body, "null");
  EXPECT_EQ(stored("tr_requests", first)->state, "done");
  EXPECT_EQ(stored("tr_plain", plain)->state, "closed");
  EXPECT_EQ(stored("tr_plain", plain)->decided_by, "sam");
  EXPECT_TRUE(history("tr_plain", plain).empty());
}

TEST_F(Transitions, EveryRefusalOfASelfTransitionNamesItsCause) {
  const auto id = submit("/request", "Ask", R"({"email":"ann@example.org"})");
  const auto other = submit("/request", "Ask", R"({"email":"bob@example.org"})");
  // These three answers have no usable address: one is empty, one is missing, and one sits in an
  // array instead of under "email". None may be matched, not even by sending an empty or absent
  // address in return.
  const auto blank = submit("/request", "Ask", R"({"email":""})");
  const auto no_email = submit("/request", "Ask", R"({"name":"Ann"})");
  const auto listed = submit("/request", "Ask", R"(["ann@example.org"])");
  // Answers of a bucket whose records start in "new" are never "open".
  const auto intake = submit("/intake", "Send", R"({"email":"ann@example.org"})");
  // Withdraws this answer up front, so that a later call with the right address meets one that is
  // no longer open.
  ASSERT_EQ(post("/api/self_transition_answer", {{"question_id", "/request"},
                                                 {"alternative", "Ask"},
                                                 {"item_id", other},
                                                 {"email", "bob@example.org"}})
                .body,
            "null");

  // An empty optional leaves the email field out of the form, which is a different case from
  // sending it empty.
  struct Case {
    const char* question;
    const char* alternative;
    std::string item;
    std::optional<std::string> email;
    std::string message;
  };
  // An unknown id and a wrong address get the same "not found", so the reply does not reveal
  // whether the answer exists. "already processed" appears only where the address matches.
  const Case cases[] = {
      {"request", "Ask", id, "ann@example.org", "unknown question"},
      {"/request", "ask", id, "ann@example.org", "unknown alternative"},
      {"/request", "Just looking", id, "ann@example.org", "alternative has no self transition"},
      {"/request", "Ask", "no-such-answer", "ann@example.org", "not found"},
      {"/request", "Ask", id, "Ann@example.org", "not found"},
      {"/request", "Ask", id, std::nullopt, "not found"},
      {"/request", "Ask", blank, "", "not found"},
      {"/request", "Ask", blank, std::nullopt, "not found"},
      {"/request", "Ask", no_email, std::nullopt, "not found"},
      {"/request", "Ask", listed, "ann@example.org", "not found"},
      {"/request", "Ask", other, "bob@example.org", "already processed"},
      {"/intake", "Send", intake, "ann@example.org", "already processed"},
  };
  for (const auto& c : cases) {
    ventrel::form::Pairs form{
        {"question_id", c.question}, {"alternative", c.alternative}, {"item_id", c.item}};
    if (c.email) form.emplace_back("email", *c.email);
    EXPECT_EQ(failure(post("/api/self_transition_answer", form)), c.message)
        << c.question << " " << c.alternative << " " << c.email.value_or("(none)");
  }
  const auto missing =
      failure(post("/api/self_transition_answer", {{"question_id", "/request"},
                                                   {"alternative", "Ask elsewhere"},
                                                   {"item_id", id},
                                                   {"email", "ann@example.org"}}));
  EXPECT_TRUE(missing.starts_with("resource bucket unavailable: ")) << missing;

  // The first element is written as a pair to fix the list's type for the other two. The answer
  // withdrawn above is left out, since it has a second event and a decider.
  for (const auto& [bucket_name, key] :
       {std::pair{"tr_requests", id}, {"tr_requests", blank}, {"tr_intake", intake}}) {
    EXPECT_EQ(history(bucket_name, key).size(), 1u);
    EXPECT_FALSE(stored(bucket_name, key)->decided_by);
  }
}

// A self transition leaves the same traces as a desk move: an announcement, an event and an
// updated record. It needs no session, only the address given in the answer.
TEST_F(Transitions, AnAnswererWithdrawsTheirOwnAnswerOnce) {
  Subscriber subscriber;
  const auto id = submit("/request", "Ask", R"({"email":"ann@example.org"})");
  const auto plain = submit("/request", "Ask plainly", R"({"email":"ann@example.org"})");
  while (subscriber.next(200)) {
  }
  const ventrel::form::Pairs form{{"question_id", "/request"},
                                  {"alternative", "Ask"},
                                  {"item_id", id},
                                  {"email", "ann@example.org"}};
  const auto response = post("/api/self_transition_answer", form);
  ASSERT_EQ(response.status, 200) << response.body;
  EXPECT_EQ(response.body, "null");

  const auto notification = subscriber.next();
  ASSERT_TRUE(notification);
  const auto event = ventrel::json::parse(*notification).value();
  const auto time = event["timestamp_ms"].get<std::int64_t>();
  // Without a session there is no username, so "by" holds the address that was sent.
  const std::string record = R"({"by":"ann@example.org","item":")" + id + R"(","to":"withdrawn"})";
  EXPECT_EQ(event["alternative"], "Withdraw");
  EXPECT_EQ(ventrel::json::dump(event["responses"]), record);
  EXPECT_EQ(event["chain_hash"],
            sha256_hex(R"({"parentHashes":[")" + id + R"("],"questionId":"/request","responses":)" +
                       record + R"(,"timestamp":)" + std::to_string(time) + "}"));

  const auto moved = stored("tr_requests", id);
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->state, "withdrawn");
  EXPECT_EQ(moved->decided_ms, time);
  EXPECT_EQ(moved->decided_by, "ann@example.org");
  EXPECT_EQ(history("tr_requests", id).back(), "withdrawn " + record);
  EXPECT_EQ(failure(post("/api/self_transition_answer", form)), "already processed");

  // Positions 1 and 2 are the alternative and the item id in the form above; reordering that form
  // would break this.
  auto plain_form = form;
  plain_form[1].second = "Ask plainly";
  plain_form[2].second = plain;
  EXPECT_EQ(post("/api/self_transition_answer", plain_form).body, "null");
  EXPECT_EQ(stored("tr_plain", plain)->state, "closed");

  // Neither the address nor the answer's id reaches the log.
  const auto log = server_->log();
  EXPECT_EQ(log.find("ann@example.org"), std::string::npos);
  EXPECT_EQ(log.find(id), std::string::npos);
}

TEST_F(Transitions, ARecordWithoutHistoryIsReseededFromItsStoredStateThenMoved) {
  const auto id = put_projection("tr_requests", "open");
  const auto staff = session("sam", R"(["staff"])");
  const auto response =
      post("/api/transition_answers", desk_call({{"queue", id, "accepted"}}), staff);
  ASSERT_EQ(response.status, 200) << response.body;
  // The state "open" is turned into its declared event, "opened", with a payload marking it as
  // reseeded; the requested move then follows as the second event.
  EXPECT_EQ(history("tr_requests", id),
            (std::vector<std::string>{
                R"(opened {"reseeded_from_projection":true})",
                R"(accepted {"by":"sam","item":")" + id + R"(","to":"accepted"})"}));
  EXPECT_EQ(stored("tr_requests", id)->state, "accepted");
  // The log line may arrive after the response, so the test waits for it before looking at its
  // fields.
  ASSERT_TRUE(server_->wait_for_log(
      "no event history for a projected record - reseeding from the projection"));
  EXPECT_NE(server_->log().find(R"("fields":{"bucket":"tr_requests","current_state":"open"})"),
            std::string::npos);

  // A stored state the bucket's schema does not declare cannot start a history.
  const auto stray = put_projection("tr_intake", "open", R"({"email":"ann@example.org"})");
  EXPECT_EQ(failure(post("/api/self_transition_answer", {{"question_id", "/intake"},
                                                         {"alternative", "Send"},
                                                         {"item_id", stray},
                                                         {"email", "ann@example.org"}})),
            "storage error: cannot reseed " + stray +
                R"(: state "open" is not declared for bucket "tr_intake")");
  // The refusal leaves no partial history behind, and the record keeps its state.
  EXPECT_TRUE(history("tr_intake", stray).empty());
  EXPECT_EQ(stored("tr_intake", stray)->state, "open");
}

TEST_F(Transitions, ARecordBehindItsHistoryIsBroughtUpToItByTheNextMove) {
  // As a move whose record write failed leaves it: the stream says accepted, the record open.
  const auto id = submit("/request", "Ask", R"({"email":"ann@example.org"})");
  const auto record =
      ventrel::json::parse(R"({"by":"kim","item":")" + id + R"(","to":"accepted"})");
  // Appends to the stream directly, so the record knows nothing of it. The time 1234 is easy to
  // recognise when it turns up in the record later.
  ASSERT_TRUE(ventrel::events::store::append_event(NatsServer::shared().client(), std::nullopt,
                                                   "tr_requests", id, "accepted", *record, 1234));
  const auto staff = session("sam", R"(["staff"])");

  // "rejected" is a declared move from the stale "open", so the record alone would allow it; the
  // conflict comes from the stream.
  EXPECT_EQ(failure(post("/api/transition_answers", desk_call({{"queue", id, "rejected"}}), staff)),
            id + ": error running server function: " + kConflict);
  // The refused call has still repaired the record, taking the state, time and decider from the
  // stream's last event.
  const auto healed = stored("tr_requests", id);
  ASSERT_TRUE(healed);
  EXPECT_EQ(healed->state, "accepted");
  EXPECT_EQ(healed->decided_ms, 1234);
  EXPECT_EQ(healed->decided_by, "kim");

  // "done" can be reached only from "accepted", so this success shows that the host now works from
  // the repaired state.
  const auto retried = post("/api/transition_answers", desk_call({{"queue", id, "done"}}), staff);
  EXPECT_EQ(retried.status, 200) << retried.body;
  EXPECT_EQ(stored("tr_requests", id)->state, "done");
  // Opened, accepted and done; the refused "rejected" added nothing.
  EXPECT_EQ(history("tr_requests", id).size(), 3u);
}

TEST_F(Transitions, AnAnnouncementTheServerRefusesFailsTheMoveButTheMoveStays) {
  const auto id = submit("/request", "Ask", R"({"email":"ann@example.org"})");
  const auto staff = session("sam", R"(["staff"])");
  // The label of 1,100,000 bytes exceeds the limit of 1,048,576, so publishing fails. By then the
  // event and the record are written, and they are not rolled back.
  const auto message =
      failure(post("/api/transition_answers", desk_call({{"loud", id, "rejected"}}), staff));
  // Only the start of the server's message is compared, and the failure output is cut to 200
  // characters in case the huge label is in it.
  EXPECT_TRUE(message.starts_with(id + ": error running server function: nats publish failed: "
                                       "Payload size limit of "))
      << message.substr(0, 200);
  EXPECT_EQ(stored("tr_requests", id)->state, "rejected");
  EXPECT_EQ(history("tr_requests", id).size(), 2u);
}

TEST_F(Transitions, OfManyClientsMovingOneAnswerAtOnceExactlyOneWins) {
  const auto id = submit("/request", "Ask", R"({"email":"ann@example.org"})");
  std::vector<std::string> cookies;
  // Every client has its own username, so the "by" in the stored event tells which of them won.
  for (std::size_t i = 0; i < kClients; ++i)
    cookies.push_back(session("clerk" + std::to_string(i), R"(["staff"])"));

  std::vector<std::string> bodies;
  // The bodies are identical; the clients differ only in their cookies.
  for (std::size_t i = 0; i < kClients; ++i)
    bodies.push_back(ventrel::form::serialize(desk_call({{"queue", id, "accepted"}})));
  const auto responses = all_at_once(server_->port(), "/api/transition_answers", bodies, cookies);

  // A loser that overlapped the winner is told of the conflict; on a busy machine one that
  // started only after the winner's record was written reads the new state and is refused
  // as any later call would be. Which of the two each gets depends on scheduling.
  const auto prefix = id + ": error running server function: ";
  std::vector<std::size_t> winners;
  for (std::size_t i = 0; i < kClients; ++i) {
    if (responses[i].status == 200) {
      winners.push_back(i);
      continue;
    }
    const auto message = failure(responses[i]);
    EXPECT_TRUE(message == prefix + kConflict ||
                message == prefix + R"(no transition to "accepted" from this item's current )"
                                    R"(state "accepted")")
        << message;
  }
  // Must stop the test on failure, because the next line reads the first winner.
  ASSERT_EQ(winners.size(), 1u);
  const auto winner = "clerk" + std::to_string(winners[0]);
  const auto events = history("tr_requests", id);
  // The submission's event plus a single move: the losers left nothing in the stream.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1],
            R"(accepted {"by":")" + winner + R"(","item":")" + id + R"(","to":"accepted"})");
  const auto answer = stored("tr_requests", id);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->state, "accepted");
  EXPECT_EQ(answer->decided_by, winner);
  const auto loaded =
      ventrel::events::store::load_events(NatsServer::shared().client(), "tr_requests", id);
  ASSERT_TRUE(loaded);
  // The record's decision time has to be that of the winning event, so record and stream describe
  // the same move.
  EXPECT_EQ(answer->decided_ms, loaded->back().occurred_at_ms);
}

}  // namespace
