/*
 * Drives running hosts over HTTP and compares statuses, headers and bodies with exact
 * expectations. The Host tests share one server that is started before the first of them;
 * seed_session writes a session record straight into the NATS bucket that the server reads, and
 * the cookie it answers goes out through post. The HostStart tests start servers of their own, or
 * run the program to its end, because they need other content, options, keys or signals. Every
 * server started here connects to the same shared NATS server, so stored records outlive a single
 * test.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "support/gitea_standin.hpp"
#include "support/host_server.hpp"
#include "support/nats_server.hpp"
#include "support/paths.hpp"
#include "support/process.hpp"
#include "ventrel/nats/key_value.hpp"
#include "ventrel/support/ascii.hpp"
#include "ventrel/support/base64.hpp"
#include "ventrel/support/json.hpp"
#include "ventrel/url/form.hpp"

namespace {

using ventrel::testing::HostServer;
using ventrel::testing::http_request;
using ventrel::testing::NatsServer;

std::filesystem::path example_questions() {
  return ventrel::testing::source_dir() / "examples" / "site" / "questions";
}

// Since the server is shared, a test here must not signal it or change its content; tests that do
// so start a HostServer of their own.
class Host : public ::testing::Test {
 protected:
  // GoogleTest calls this once before the first test of the suite, and TearDownTestSuite once
  // after the last, so the cost of starting a host is paid once.
  static void SetUpTestSuite() {
    server_ = new HostServer(
        {"--path", example_questions().string(), "--nats", NatsServer::shared().url()});
  }
  static void TearDownTestSuite() {
    delete server_;
    // Nulled so that no dangling pointer stays behind if the suite is set up again in the same
    // process.
    server_ = nullptr;
  }

  // Reads the port from the shared server, so it works only between the suite's set-up and
  // tear-down. With no headers given, the request carries neither Cookie nor Sec-Fetch-Site.
  static ventrel::testing::HttpResponse post(
      const std::string& path, const std::string& body = "",
      std::vector<std::pair<std::string, std::string>> headers = {}) {
    return http_request(server_->port(), "POST", path, body, headers);
  }

  // Stores a session record under a fresh id and answers the cookie naming it.
  static std::string seed_session(const std::string& record) {
    // Numbers the ids within this process: the first call makes "testsession-1-0123456789abcdef",
    // the second "testsession-2-0123456789abcdef". The counter is not synchronised, so call this
    // from the test's own thread, before any client threads start.
    static int counter = 0;
    const std::string id = "testsession-" + std::to_string(++counter) + "-0123456789abcdef";
    const auto bucket =
        ventrel::nats::open_bucket(NatsServer::shared().client(), "ventrel_sessions");
    EXPECT_TRUE(bucket) << bucket.error().message;
    EXPECT_TRUE(ventrel::nats::put_value(*bucket, id, record));
    // A bare name=value pair, so a caller can send it alone or join it to other cookies with "; ".
    return "ventrel_session=" + id;
  }

  // Owned by the suite, from SetUpTestSuite to TearDownTestSuite; null outside that span.
  static HostServer* server_;
};

HostServer* Host::server_ = nullptr;

TEST_F(Host, GetSiteAnswersTheSiteConfiguration) {
  const auto response = post("/api/get_site");
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.header("content-type"), "application/json");
  EXPECT_EQ(response.header("cache-control"), "no-store");
  EXPECT_EQ(response.header("x-content-type-options"), "nosniff");
  // The whole body is compared as text, so the order of the keys and the absence of spaces are
  // part of what is checked.
  EXPECT_EQ(response.body, R"({"title":"Harbour Street Makers","wordmark":"HSM",)"
                           R"("hero":{"kind":"module","module":"assets/hero.js"}})");
}

// Covers the three outcomes of reading a session: no user gives null with 200, a complete user
// gives a fixed set of fields, and a faulty record gives 500 with a short text.
TEST_F(Host, CurrentUserReadsTheSession) {
  struct Case {
    std::optional<std::string> record;  // no cookie at all when absent
    int status;
    std::string body;
  };
  // In the third record groups is missing and comes back as an empty list. In the fourth the
  // fields are shuffled, and email and other are extra: the answer restores the fixed order and
  // drops both extras. The last two are a record cut off inside a string, and well-formed JSON
  // nested 200000 arrays deep; both must end in the same error text.
  const Case cases[] = {
      {std::nullopt, 200, "null"},
      {"{}", 200, "null"},
      {R"({"user":{"sub":"s-1","username":"ann","display_name":"Ann Example"}})", 200,
       R"({"sub":"s-1","username":"ann","display_name":"Ann Example","groups":[]})"},
      {R"({"user":{"email":"ann@example.test","groups":["staff"],"display_name":"Ann",)"
       R"("username":"ann","sub":"s-2"},"other":1})",
       200, R"({"sub":"s-2","username":"ann","display_name":"Ann","groups":["staff"]})"},
      {R"({"user":{"username":"ann","display_name":"Ann"}})", 500,
       "ServerError|missing field `sub`"},
      // Neither the reader's text nor the stored bytes reach the caller.
      {R"({"user":{"sub":"s-3","token":"secret-)", 500,
       "ServerError|reading the session: the stored record is unreadable"},
      {R"({"user":)" + std::string(200000, '[') + std::string(200000, ']') + "}", 500,
       "ServerError|reading the session: the stored record is unreadable"},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<std::string, std::string>> headers;
    // The case without a record sends no headers at all, which also shows that a request without
    // Sec-Fetch-Site is answered.
    if (c.record) {
      // Another cookie stands first, so the session is found only if the whole Cookie header is
      // split and searched by name.
      headers.emplace_back("Cookie", "theme=dark; " + seed_session(*c.record));
      headers.emplace_back("Sec-Fetch-Site", "same-origin");
    }
    const auto response = post("/api/current_user", "", headers);
    EXPECT_EQ(response.status, c.status) << response.body;
    EXPECT_EQ(response.body, c.body);
    // Answers about one visitor are kept by no cache and read as nothing but their type.
    EXPECT_EQ(response.header("cache-control"), "no-store") << response.body;
    EXPECT_EQ(response.header("x-content-type-options"), "nosniff") << response.body;
    // A failure is plain text of the form kind|message, and a header names the operation that
    // failed.
    if (c.status == 500) {
      EXPECT_EQ(response.header("content-type"), "text/plain");
      EXPECT_EQ(response.header("serverfnerror"), "/api/current_user");
    }
  }
}

// An id that is not in the store is treated like no cookie at all: the answer is null, and reading
// creates no session in either case.
TEST_F(Host, UnknownSessionIsEmptyAndHandsOutNoCookie) {
  const auto unknown = post(
      "/api/current_user", "",
      {{"Sec-Fetch-Site", "same-origin"}, {"Cookie", "ventrel_session=nobodyhasthisid0123456789"}});
  EXPECT_EQ(unknown.body, "null");
  EXPECT_FALSE(unknown.header("set-cookie"));

  const auto fresh = post("/api/current_user");
  EXPECT_EQ(fresh.body, "null");
  EXPECT_FALSE(fresh.header("set-cookie"));
}

TEST_F(Host, ArgumentFailuresAndRedirects) {
  const auto args = post("/api/get_site", "x=1");
  EXPECT_EQ(args.status, 200);
  // An operation without arguments decodes nothing, however many pairs arrive.
  std::string many;
  // Builds "f0=1&f1=1&" and so on up to f4999, which ends in a separator with no pair after it.
  for (int i = 0; i < 5000; ++i) many += "f" + std::to_string(i) + "=1&";
  EXPECT_EQ(post("/api/get_site", many).status, 200);

  // The byte 0xff occurs in no valid UTF-8 text. Unlike surplus arguments, it fails the request
  // even though the operation takes no arguments.
  const auto bad_body = post("/api/get_site", "x=\xff");
  EXPECT_EQ(bad_body.status, 500);
  EXPECT_EQ(bad_body.body, "Deserialization|request body is not valid UTF-8");

  // This record has a sub but no username, so current_user fails on each use of the cookie. The
  // next two requests need such a failure to redirect.
  const auto failing_cookie = seed_session(R"({"user":{"sub":"s"}})");
  // With Accept: text/html the failure becomes a redirect to the Referer instead of a 500. The
  // Referer already has a query, so the failure is appended with "&" and x=1 stays in front.
  const auto redirected = post("/api/current_user", "",
                               {{"Accept", "text/html"},
                                {"Referer", "http://127.0.0.1/page?x=1"},
                                {"Sec-Fetch-Site", "same-origin"},
                                {"Cookie", failing_cookie}});
  EXPECT_EQ(redirected.status, 302);
  // The host signs what it carries back, so that its pages show only its own failures.
  const std::string sent =
      "http://127.0.0.1/page?x=1&__path=%2Fapi%2Fcurrent_user&__err="
      "U2VydmVyRXJyb3J8bWlzc2luZyBmaWVsZCBgdXNlcm5hbWVg&__sig=";
  // A missing header becomes an empty string, which fails the prefix check with a readable message
  // instead of dereferencing nothing.
  const auto location = redirected.header("location").value_or("");
  EXPECT_TRUE(location.starts_with(sent)) << location;
  // The signature depends on the host's key, so only its length can be checked: 32 bytes are 256
  // bits, which at 6 bits a character take 43 characters without padding.
  EXPECT_EQ(location.size(), sent.size() + 43) << location;  // HMAC-SHA256 in Base64

  // Without a Referer there is no page to return to, so the redirect goes to the root, and the
  // failure is not carried along.
  const auto no_referer = post(
      "/api/current_user", "",
      {{"Accept", "text/html"}, {"Sec-Fetch-Site", "same-origin"}, {"Cookie", failing_cookie}});
  EXPECT_EQ(no_referer.status, 302);
  EXPECT_EQ(no_referer.header("location"), "/");

  // A successful operation redirects as well. The Referer still holds the failure of an earlier
  // attempt; its three parameters are removed and x=1, which belongs to the page, is kept.
  // Otherwise the old error would follow the visitor after a success.
  const auto cleaned = post(
      "/api/get_site", "",
      {{"Accept", "text/html"},
       {"Referer", "http://127.0.0.1/page?__path=%2Fapi%2Fget_site&__err=QQ%3D%3D&__sig=AA&x=1"}});
  EXPECT_EQ(cleaned.status, 302);
  EXPECT_EQ(cleaned.header("location"), "http://127.0.0.1/page?x=1");
}

TEST_F(Host, RoutesAndProbes) {
  // An unknown operation is 404, while a known one asked with the wrong method is 405.
  EXPECT_EQ(post("/api/nothing_here").status, 404);
  EXPECT_EQ(http_request(server_->port(), "GET", "/api/get_site").status, 405);
  EXPECT_EQ(http_request(server_->port(), "GET", "/livez").status, 200);
  EXPECT_EQ(http_request(server_->port(), "GET", "/readyz").status, 200);
  // The query takes no part in choosing the route.
  const auto with_query = post("/api/get_site?cache=no");
  EXPECT_EQ(with_query.status, 200);
  EXPECT_EQ(post("/livez").status, 200);  // the probes answer any method
  const auto allow = http_request(server_->port(), "PUT", "/api/current_user");
  EXPECT_EQ(allow.status, 405);
  EXPECT_EQ(allow.header("allow"), "POST");
}

// The front end shares the one route table: pages for any other GET, its files and the hero
// module under their prefixes, the host's own prefixes never read as pages.
TEST_F(Host, FrontEndRoutes) {
  // Needs no capture, because server_ is a static member of the fixture.
  const auto get = [](const std::string& target,
                      std::vector<std::pair<std::string, std::string>> headers = {}) {
    return http_request(server_->port(), "GET", target, "", headers);
  };
  const auto start = get("/");
  EXPECT_EQ(start.status, 200);
  EXPECT_EQ(start.header("content-type"), "text/html; charset=utf-8");
  EXPECT_NE(start.body.find("Harbour Street Makers"), std::string::npos);
  EXPECT_FALSE(start.header("set-cookie"));  // a page read hands out no session
  const auto policy = start.header("content-security-policy");
  // Stops the test here, since the lines below dereference the policy.
  ASSERT_TRUE(policy);
  EXPECT_NE(policy->find("script-src 'self'"), std::string::npos);
  EXPECT_NE(policy->find("form-action 'self'"), std::string::npos);
  EXPECT_EQ(get("/no/such/page").status, 404);

  const auto script = get("/assets/app.js");
  EXPECT_EQ(script.status, 200);
  EXPECT_EQ(script.header("content-type"), "text/javascript; charset=utf-8");
  ASSERT_TRUE(script.header("etag"));
  // Sending the tag back unchanged must be answered with 304 rather than with the file again.
  EXPECT_EQ(get("/assets/app.js", {{"If-None-Match", *script.header("etag")}}).status, 304);
  EXPECT_TRUE(script.header("content-security-policy"));
  // The site's configuration names assets/hero.js as its hero module, which is why this one path
  // under the prefix is served.
  EXPECT_EQ(get("/hero/assets/hero.js").status, 200);
  // Only the module the site names leaves the host, no other content file.
  EXPECT_EQ(get("/hero/site.yaml").status, 404);
  EXPECT_EQ(get("/hero/questions/index.yaml").status, 404);
  // A dot-dot segment must not climb out of the assets prefix to the site's own configuration.
  EXPECT_EQ(get("/assets/../site.yaml").status, 404);

  // An empty allow means that the answer must carry no Allow header.
  struct Case {
    std::string method, target;
    int status;
    std::string allow;
  };
  // Under the host's own prefixes a known path with the wrong method gives 405 and lists the
  // allowed ones, whereas an unknown name gives a plain 404 without Allow. The form routes take
  // POST only, the pages and assets GET and HEAD.
  const Case cases[] = {
      {"POST", "/", 405, "GET, HEAD"},
      {"POST", "/assets/app.js", 405, "GET, HEAD"},
      {"GET", "/form/answer", 405, "POST"},
      {"GET", "/api/nothing_here", 404, ""},
      {"GET", "/auth/elsewhere", 404, ""},
      {"GET", "/form/other", 404, ""},
      {"GET", "/form/self_transition", 405, "POST"},
  };
  for (const auto& c : cases) {
    const auto response = http_request(server_->port(), c.method, c.target);
    EXPECT_EQ(response.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(response.header("allow").value_or(""), c.allow) << c.method << " " << c.target;
  }
  // A page's address with a trailing slash moves to the page, its query kept; never to an
  // address that a browser reads as another host.
  const struct {
    std::string target;
    int status;
    std::string location;
  } slashes[] = {
      {"/about/", 308, "/about"},
      {"/orders/kit//?a=1", 308, "/orders/kit?a=1"},
      {"//evil.example/", 404, ""},
      {"/\\evil.example/", 404, ""},
  };
  // The second case loses both of its trailing slashes and keeps ?a=1. In the last two, merely
  // cutting the slash would leave a Location that starts with two slashes, or a slash and a
  // backslash, which browsers take for a host name; hence 404 and no Location.
  for (const auto& c : slashes) {
    const auto response = get(c.target);
    EXPECT_EQ(response.status, c.status) << c.target;
    EXPECT_EQ(response.header("location").value_or(""), c.location) << c.target;
  }
}

// A failure of a plain form post comes back to its page in the address; the page shows it
// only when this host put it there, never text that someone wrote into a link.
TEST_F(Host, PagesShowOnlyTheFailuresTheHostCarriedBack) {
  const auto get = [](const std::string& target) {
    return http_request(server_->port(), "GET", target).body;
  };
  // The origin includes the port, so cutting its length off the Location leaves a target that can
  // be requested again from the same server.
  const auto base = "http://127.0.0.1:" + std::to_string(server_->port());
  // The alternative Nope does not exist for this question, so the operation fails. The r.note
  // field stands for text the visitor typed, which is looked for again further down.
  const auto failed = post("/form/answer", "question_id=%2Fabout&alternative=Nope&r.note=x",
                           {{"Accept", "text/html"},
                            {"Referer", base + "/about"},
                            {"Sec-Fetch-Site", "same-origin"},
                            {"Content-Type", "application/x-www-form-urlencoded"}});
  ASSERT_EQ(failed.status, 302);
  const auto location = failed.header("location").value_or("");
  ASSERT_TRUE(location.starts_with(base + "/about?")) << location;
  const auto target = location.substr(base.size());
  const std::string alert = "<p class=\"error\" role=\"alert\">";  // a notice, not a placeholder
  const auto shown = get(target);
  // A fatal check, because the position found here is used to cut out the message.
  ASSERT_NE(shown.find(alert), std::string::npos) << target << "\n" << shown;
  const auto message_at = shown.find(alert);
  const auto message = shown.substr(message_at, shown.find("</p>", message_at) - message_at);
  // In words for the visitor, not the operation's own text.
  EXPECT_NE(message.find("This choice is no longer offered."), std::string::npos) << message;
  EXPECT_EQ(message.find("unknown alternative"), std::string::npos) << message;
  // What was typed comes back once, in a cookie of this host rather than in the address.
  const auto typed = failed.header("set-cookie").value_or("");
  EXPECT_TRUE(typed.starts_with("ventrel_typed=")) << typed;
  EXPECT_EQ(target.find("note"), std::string::npos) << target;

  // The operation's own answer keeps its bytes; beside it the host says what a visitor reads.
  const auto api = post(
      "/api/submit_answer", "question_id=%2Fabout&alternative=Nope&responses_json=%7B%7D",
      {{"Sec-Fetch-Site", "same-origin"}, {"Content-Type", "application/x-www-form-urlencoded"}});
  EXPECT_EQ(api.body, "ServerError|unknown alternative");
  // The notice is form-encoded, with "+" for each space, and matches the wording shown on the
  // page.
  EXPECT_EQ(api.header("ventrel-notice").value_or(""),
            "This+choice+is+no+longer+offered.+Please+reload+the+page+and+choose+again.");

  // Encodes a text as the __err parameter carries it: Base64 in the URL alphabet with its padding,
  // then form encoding, so that "=" becomes %3D. A forged failure must be well formed, or it could
  // be turned down for its encoding and prove nothing about the signature.
  const auto encoded = [](std::string_view text) {
    std::string out;
    ventrel::form::append_encoded(out, ventrel::base64::url(text, ventrel::base64::Padding::Keep));
    return out;
  };
  const auto sig_at = target.find("&__sig=");
  ASSERT_NE(sig_at, std::string::npos);
  // Skips the 7 characters of "&__sig=". The signature is the last parameter, so the rest of the
  // address is its value.
  const auto signature = target.substr(sig_at + 7);
  const auto forged_err = encoded("ServerError|Your account is locked: call +1 555 0100");
  const std::string forged_text = "Your account is locked";
  struct Case {
    std::string name, target;
  };
  // Between them the cases show that a signature must be present, must be genuine and covers both
  // the error and the operation's path. In the last one a genuine failure is followed by a second
  // __path and __err: the page then shows no alert at all, not even the genuine one.
  const Case cases[] = {
      {"unsigned", "/about?__path=%2Fapi%2Fsubmit_answer&__err=" + forged_err},
      {"made-up signature", "/about?__path=%2Fapi%2Fsubmit_answer&__err=" + forged_err +
                                "&__sig=" + std::string(43, 'A')},
      {"signature of another failure",
       "/about?__path=%2Fapi%2Fsubmit_answer&__err=" + forged_err + "&__sig=" + signature},
      {"signed failure moved to another operation",
       [&] {
         // Replaces the 13 characters of submit_answer and leaves error and signature alone. If
         // the name were not found, the genuine address would be returned unchanged, and the
         // loop's demand for no alert would expose that.
         auto moved = target;
         const auto at = moved.find("submit_answer");
         return at == std::string::npos ? moved : moved.replace(at, 13, "get_site");
       }()},
      {"signed failure, then a forged one",
       target + "&__path=%2Fapi%2Fsubmit_answer&__err=" + forged_err},
  };
  for (const auto& c : cases) {
    const auto page = get(c.target);
    EXPECT_EQ(page.find(alert), std::string::npos) << c.name << ": " << c.target;
    EXPECT_EQ(page.find(forged_text), std::string::npos) << c.name;
  }
}

// Each answer puts its chain hash first in the list of recent heads that gated pages try;
// the list keeps only chain hashes, each once, and at most twelve.
TEST_F(Host, AnAnswerKeepsTheRecentChainHeadsBounded) {
  // Makes a value with the shape of a chain hash: 64 characters, each a hexadecimal digit for the
  // arguments used here.
  const auto hash = [](char c) { return std::string(64, c); };
  // The incoming list holds 1, a value that is no hash, 1 again, a to f and 2 to 9. That is 15
  // different hashes, more than the list may keep, plus one duplicate and one intruder.
  std::string heads = hash('1') + "." + "not-a-hash" + "." + hash('1');
  for (char c = 'a'; c <= 'f'; ++c) heads += "." + hash(c);
  for (char c = '2'; c <= '9'; ++c) heads += "." + hash(c);
  const auto answered = post(
      "/api/submit_answer",
      "question_id=%2Fabout&alternative=Leave+feedback&responses_json=%7B%22note%22%3A%22hi%22%7D",
      {{"Sec-Fetch-Site", "same-origin"},
       {"Cookie", "ventrel_chain=" + hash('0') + "; ventrel_heads=" + heads},
       {"Content-Type", "application/x-www-form-urlencoded"}});
  // Must stop on failure, because the chain hash is read from this body.
  ASSERT_EQ(answered.status, 200) << answered.body;
  const auto result = ventrel::json::parse(answered.body);
  ASSERT_TRUE(result) << answered.body;
  const auto chain = (*result)["chain_hash"].get<std::string>();
  std::string kept;
  // Walks through all headers because an answer can carry several Set-Cookie lines. The name and
  // its "=" take 14 characters, and the value ends before the first ";"; without one, substr stops
  // at the end of the string.
  for (const auto& [name, value] : answered.headers)
    if (ventrel::ascii::iequals(name, "set-cookie") && value.starts_with("ventrel_heads="))
      kept = value.substr(14, value.find(';') - 14);
  // The new hash comes first, then the previous head from the ventrel_chain cookie, then the old
  // list in its order without the intruder and the duplicate. Counted up: 1 + 1 + 1 + 6 (a to f) +
  // 3 (2 to 4) = 12, so 5 to 9 fall off the end.
  std::string expected = chain + "." + hash('0') + "." + hash('1');
  for (char c = 'a'; c <= 'f'; ++c) expected += "." + hash(c);
  for (char c = '2'; c <= '4'; ++c) expected += "." + hash(c);
  EXPECT_EQ(kept, expected);
}

// A plain answer form carries the session cookie; from another site it must not act.
TEST_F(Host, AnswerFormPostsFromAnotherSiteAreRefused) {
  // A complete user record, so a refusal below cannot be put down to an unreadable session.
  const auto cookie = seed_session(R"({"user":{"sub":"s","username":"u","display_name":"U",)"
                                   R"("groups":["makers"]}})");
  const std::string body = "question_id=%2F&alternative=x&r.text=hello";
  const auto refused = post("/form/answer", body,
                            {{"Cookie", cookie},
                             {"Sec-Fetch-Site", "cross-site"},
                             {"Content-Type", "application/x-www-form-urlencoded"}});
  EXPECT_EQ(refused.status, 403);
  EXPECT_NE(refused.body.find("Cross-site request refused"), std::string::npos);
  const auto refused_self = post("/form/self_transition", "question_id=%2F&alternative=x",
                                 {{"Cookie", cookie},
                                  {"Sec-Fetch-Site", "cross-site"},
                                  {"Content-Type", "application/x-www-form-urlencoded"}});
  EXPECT_EQ(refused_self.status, 403);
  // The same body and cookie as the first refused request. Sec-Fetch-Site now says same-origin,
  // and Accept asks for a redirect, so 302 instead of 403 shows that the request got past the
  // origin check.
  const auto same = post("/form/answer", body,
                         {{"Cookie", cookie},
                          {"Sec-Fetch-Site", "same-origin"},
                          {"Accept", "text/html"},
                          {"Content-Type", "application/x-www-form-urlencoded"}});
  EXPECT_EQ(same.status, 302);  // reaches the operation, whose redirect reports its failure
}

// Clients on several connections at once, each with its own session; also run under
// ThreadSanitizer by the test command.
TEST_F(Host, ParallelClientsGetEveryAnswer) {
  constexpr int kClients = 8, kRequests = 10;
  // Stored once, before the threads start, because seed_session counts without synchronisation.
  // The odd-numbered clients all send this one cookie.
  const auto cookie = seed_session(R"({"user":{"sub":"s","username":"u","display_name":"U",)"
                                   R"("groups":[]}})");
  // Atomic because all the client threads count into it.
  std::atomic<int> failures = 0;
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    // The client number is copied, since the loop goes on changing c while the threads run.
    // Everything else is taken by reference, which holds because the threads are joined before
    // those variables go out of scope.
    clients.emplace_back([&, c] {
      for (int i = 0; i < kRequests; ++i) {
        // An exception that left the thread's function would end the whole test program through
        // std::terminate, so it is counted as a failed request instead.
        try {
          // Even clients read the site and odd ones the session: 4 clients of each kind with 10
          // requests each, 80 in all.
          const auto response = c % 2 == 0
                                    ? post("/api/get_site")
                                    : post("/api/current_user", "",
                                           {{"Sec-Fetch-Site", "same-origin"}, {"Cookie", cookie}});
          if (response.status != 200) ++failures;
        } catch (const std::exception&) {
          ++failures;
        }
      }
    });
  }
  for (auto& client : clients) client.join();
  EXPECT_EQ(failures, 0);
}

// Runs the host and drevik on the same broken directory and requires the same exit status and the
// same error output, byte for byte.
TEST(HostStart, RefusesInvalidContentWithTheCheckersMessage) {
  const auto dir = std::filesystem::temp_directory_path() /
                   ventrel::testing::unique_name("ventrel-host-invalid");
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir / "questions");
  // The temporary stream is closed at the end of the statement, so the file is complete before
  // either program reads it. The bracket left open makes it invalid YAML.
  std::ofstream(dir / "questions" / "a.yaml") << "name: [unclosed\n";
  const auto host = ventrel::testing::run(
      {ventrel::testing::host_path().string(), "--path", (dir / "questions").string()});
  const auto drevik = ventrel::testing::run(
      {ventrel::testing::drevik_path().string(), "--path", (dir / "questions").string()});
  // Both results are already held in memory, so the directory can go before the checks, and a
  // failed expectation leaves nothing behind.
  std::filesystem::remove_all(dir);
  EXPECT_EQ(host.status, 1);
  EXPECT_EQ(drevik.status, 1);
  EXPECT_FALSE(host.err.empty());
  EXPECT_EQ(host.err, drevik.err);
}

// The host checks its content as drevik does, advisory lines included, and still starts.
TEST(HostStart, PrintsTheCheckersWarningsAndServes) {
  const auto dir = std::filesystem::temp_directory_path() /
                   ventrel::testing::unique_name("ventrel-host-warning");
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir / "questions");
  // This question records its answers under rsvps, and the next one publishes the same rsvps as a
  // public resource. The pair is valid content, so drevik exits with 0, but it draws a warning
  // about /list.
  std::ofstream(dir / "questions" / "fair.yaml")
      << "name: Fair\nalternatives:\n  - name: Count me in\n    record_as: rsvps\n";
  std::ofstream(dir / "questions" / "list.yaml")
      << "name: List\nalternatives:\n  - name: See\n    features:\n      - name: Who\n"
         "        resource: {source: [kv, rsvps], public: true}\n";
  const auto drevik = ventrel::testing::run(
      {ventrel::testing::drevik_path().string(), "--path", (dir / "questions").string()});
  ASSERT_EQ(drevik.status, 0);
  // Also guards the comparison below: with an empty drevik.err, starts_with would hold for any
  // log.
  ASSERT_TRUE(drevik.err.starts_with("WARN: question \"/list\"")) << drevik.err;
  HostServer server({"--path", (dir / "questions").string(), "--nats", NatsServer::shared().url()});
  EXPECT_TRUE(server.log().starts_with(drevik.err)) << server.log();
  EXPECT_EQ(http_request(server.port(), "GET", "/list").status, 200);
  std::filesystem::remove_all(dir);
}

TEST(HostStart, ReloadsOnHangupAndKeepsOldContentOnFailure) {
  const auto dir =
      std::filesystem::temp_directory_path() / ventrel::testing::unique_name("ventrel-host-reload");
  std::filesystem::remove_all(dir);
  // The test rewrites site.yaml, so it works on a copy and leaves the example in the source tree
  // as it is.
  std::filesystem::copy(ventrel::testing::source_dir() / "examples" / "site", dir,
                        std::filesystem::copy_options::recursive);
  HostServer server({"--path", (dir / "questions").string(), "--nats", NatsServer::shared().url()});
  // Answers the whole get_site body, not just the title, so the comparisons below cover wordmark
  // and hero as well.
  const auto title = [&] { return http_request(server.port(), "POST", "/api/get_site").body; };
  EXPECT_TRUE(title().starts_with(R"({"title":"Harbour Street Makers")"));

  // Replaces the file completely. The wordmark and hero of the example are gone with it, which is
  // why the reloaded answer has null and the plain hero.
  std::ofstream(dir / "site.yaml") << "title: Renamed\n";
  server.signal(SIGHUP);
  // The signal is handled while the test goes on, so the log line has to be awaited before asking
  // for the new title; otherwise the old one could still be served.
  ASSERT_TRUE(server.wait_for_log("\"message\":\"content reloaded\""));
  EXPECT_EQ(title(),
            R"({"title":"Renamed","wordmark":null,"hero":{"kind":"plain","module":null}})");

  std::ofstream(dir / "site.yaml") << "title: [broken\n";
  server.signal(SIGHUP);
  // Waits for the failure message, which proves that the reload was tried. Without it, the
  // unchanged title could simply mean that nothing had happened yet.
  ASSERT_TRUE(
      server.wait_for_log("\"message\":\"content reload failed; keeping the old content\""));
  EXPECT_EQ(title(),
            R"({"title":"Renamed","wordmark":null,"hero":{"kind":"plain","module":null}})");

  // SIGTERM must lead to an orderly end: exit status 0 and a "stopped" line in the log, not death
  // by the signal.
  server.signal(SIGTERM);
  EXPECT_EQ(server.wait(), 0);
  EXPECT_NE(server.log().find("\"message\":\"stopped\""), std::string::npos);
  std::filesystem::remove_all(dir);
}

TEST(HostStart, ServesABranchOfAGiteaRepository) {
  // The files are put in place before the host starts. Only index.yaml lies in the --subdir
  // directory; site.yaml sits beside it at the root, so the title shows that the host also reads
  // the parent of the content directory.
  ventrel::testing::GiteaStandin gitea("acme", "site", "live");
  gitea.put_file("pages/index.yaml", "name: Home\n");
  gitea.put_file("site.yaml", "title: From Gitea\n");
  gitea.put_file("aggregates.yaml", "aggregates: []\n");
  HostServer server({"--repo", gitea.repo_url(), "--branch", "live", "--subdir", "pages", "--nats",
                     NatsServer::shared().url()});
  EXPECT_EQ(http_request(server.port(), "POST", "/api/get_site").body,
            R"({"title":"From Gitea","wordmark":null,"hero":{"kind":"plain","module":null}})");
}

}  // namespace

// Hosts behind one balancer share the signing key, so a failure carried back by one shows on
// a page another serves; a host with a key of its own shows none of them.
TEST(HostStart, HostsWithOneSigningKeyShowEachOthersFailures) {
  const auto dir =
      std::filesystem::temp_directory_path() / ventrel::testing::unique_name("ventrel-host-key");
  std::filesystem::create_directories(dir);
  const auto key = dir / "signing.key";
  std::ofstream(key) << "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef\n";
  // Nine characters and a newline, well under the 32 bytes that a key file must hold. Its words
  // are searched for in the error output at the end.
  std::ofstream(dir / "short.key") << "too short\n";
  const std::vector<std::string> common{"--path", example_questions().string(), "--nats",
                                        NatsServer::shared().url()};
  // Works on a copy of the common options, so each server gets its own additions and the list
  // stays usable for the next.
  auto with = [&](std::vector<std::string> extra) {
    auto args = common;
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  };
  HostServer first(with({"--signing-key-file", key.string()}));
  HostServer second(with({"--signing-key-file", key.string()}));
  // Started without a key file, so it does not share the key of the other two.
  HostServer own(common);
  const auto base = "http://127.0.0.1:" + std::to_string(first.port());
  const auto failed = http_request(first.port(), "POST", "/form/answer",
                                   "question_id=%2Fabout&alternative=Nope&r.note=x",
                                   {{"Accept", "text/html"},
                                    {"Referer", base + "/about"},
                                    {"Sec-Fetch-Site", "same-origin"},
                                    {"Content-Type", "application/x-www-form-urlencoded"}});
  // Drops the first host's origin. What remains is a path with the signed failure, which can be
  // asked of each host although their ports differ.
  const auto target = failed.header("location").value_or("").substr(base.size());
  ASSERT_TRUE(target.starts_with("/about?")) << target;
  const auto shows = [&](const HostServer& host) {
    return http_request(host.port(), "GET", target)
               .body.find("This choice is no longer offered.") != std::string::npos;
  };
  // The first host must accept its own failure; without this, the refusal by the third could have
  // any cause.
  EXPECT_TRUE(shows(first));
  EXPECT_TRUE(shows(second));
  EXPECT_FALSE(shows(own));

  const auto refused = ventrel::testing::run({ventrel::testing::host_path().string(), "--path",
                                              example_questions().string(), "--nats",
                                              NatsServer::shared().url(), "--listen", "127.0.0.1:0",
                                              "--signing-key-file", (dir / "short.key").string()});
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("holds fewer than 32 bytes"), std::string::npos) << refused.err;
  // The message may give the reason but must not repeat the contents of the key file, which here
  // are the words "too short".
  EXPECT_EQ(refused.err.find("too short"), std::string::npos) << refused.err;
  std::filesystem::remove_all(dir);
}
