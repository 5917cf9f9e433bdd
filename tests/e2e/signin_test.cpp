/*
 * Takes browsers through the host's OpenID Connect sign-in: the redirect to the provider, the
 * callback, the session cookie and sign-out. One test uses a real provider; the others that sign
 * in use OidcStandin, where a test can choose how the next token is signed and what it claims,
 * rotate keys and count requests. They wait for the log line about the provider's discovery before
 * they expect a sign-in to work. The last test needs no provider: it writes a session into the
 * NATS bucket itself and runs a table of posts that differ in origin, media type and cookie.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "support/browser.hpp"
#include "support/host_server.hpp"
#include "support/nats_server.hpp"
#include "support/oidc_provider.hpp"
#include "support/oidc_standin.hpp"
#include "support/paths.hpp"
#include "ventrel/nats/key_value.hpp"

namespace {

using namespace std::chrono_literals;
using ventrel::testing::Browser;
using ventrel::testing::free_port;
using ventrel::testing::HostServer;
using ventrel::testing::NatsServer;
using ventrel::testing::OidcStandin;
using Plan = OidcStandin::Plan;

std::string example_questions() {
  return (ventrel::testing::source_dir() / "examples" / "site" / "questions").string();
}

// Continues one character after each hit, so overlapping matches count separately: "aa" is found
// twice in "aaa".
std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// A host signing in at `issuer`, reached at `base` ("http://127.0.0.1:{port}").
struct SignInHost {
  // The port is picked before the host starts because it goes into the listening address and the
  // public URL alike, and the provider sends browsers back to the latter. The lambda is called on
  // the spot, so that the argument list is complete when `host` is constructed.
  SignInHost(const std::string& issuer, const std::string& client_id,
             std::vector<std::string> extra = {})
      : port(free_port()), base("http://127.0.0.1:" + std::to_string(port)), host([&] {
          std::vector<std::string> args{
              "--path",           example_questions(),
              "--nats",           NatsServer::shared().url(),
              "--listen",         "127.0.0.1:" + std::to_string(port),
              "--public-url",     "http://127.0.0.1:" + std::to_string(port),
              "--oidc-issuer",    issuer,
              "--oidc-client-id", client_id};
          args.insert(args.end(), extra.begin(), extra.end());
          return args;
        }()) {}

  // Sends the host's own address as Origin, without which a post carrying the session cookie would
  // be refused. The body is the user as JSON, or the text null when nobody is signed in.
  [[nodiscard]] std::string current_user(Browser& browser) const {
    return browser.post(base + "/api/current_user", "", {{"Origin", base}}).body;
  }

  // Keep this order: base and host are initialised from port, and members are initialised as they
  // are declared.
  int port;
  std::string base;
  HostServer host;
};

// The client secret, as an operator hands it over: in a file of its own.
std::string secret_file() {
  // The process id keeps test programs that run side by side from sharing a file. Calls within one
  // process rewrite the same file with the same content.
  const auto path = std::filesystem::temp_directory_path() /
                    ("ventrel-standin-secret-" + std::to_string(getpid()));
  // The unnamed stream is closed at the end of the statement, so the file is complete before a
  // host is given its path.
  std::ofstream(path) << OidcStandin::kClientSecret << "\n";
  return path.string();
}

TEST(SignIn, RoundTripWithARealProvider) {
  // Provider and host each need the other's address at their start: the provider the callback, the
  // host the issuer. Choosing the host's port first breaks the circle.
  const int port = free_port();
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  ventrel::testing::OidcProvider provider(base + "/auth/callback");
  // This host gets its secret through the environment rather than from a file. The variable is
  // removed again right after the start, so that hosts started later in this process do not
  // inherit it.
  setenv("VENTREL_OIDC_CLIENT_SECRET", ventrel::testing::OidcProvider::kClientSecret, 1);
  HostServer host({"--path", example_questions(), "--nats", NatsServer::shared().url(), "--listen",
                   "127.0.0.1:" + std::to_string(port), "--public-url", base, "--oidc-issuer",
                   provider.issuer(), "--oidc-client-id", "ventrel-test", "--oidc-scopes",
                   "openid profile email groups"});
  unsetenv("VENTREL_OIDC_CLIENT_SECRET");
  ASSERT_TRUE(host.wait_for_log("sign-in provider discovered")) << host.log();

  Browser browser;
  EXPECT_EQ(browser.post(base + "/api/current_user", "", {{"Origin", base}}).body, "null");
  // With `true` the browser follows the redirects through the provider and back. return_to decodes
  // to /staff/desk?x=1, so its own query string has to survive the trip.
  const auto landed = browser.get(base + "/auth/login?return_to=%2Fstaff%2Fdesk%3Fx%3D1", true);
  EXPECT_EQ(landed.url, base + "/staff/desk?x=1") << host.log() << provider.log();
  const auto user = browser.post(base + "/api/current_user", "", {{"Origin", base}});
  EXPECT_EQ(user.body, R"({"sub":"ann-0001","username":"ann","display_name":"Ann Example",)"
                       R"("groups":["makers","staff"]})")
      << host.log();
  // Kept now because sign-out removes it from the browser, and the end of the test sends it once
  // more.
  const auto signed_in = browser.cookie("ventrel_session");
  ASSERT_TRUE(signed_in);
  // The staff desk's orders are gated by the "staff" group the provider put in the token.
  const std::string orders =
      "question_id=%2Fstaff%2Fdesk&alternative=Orders&feature_name=Open%20orders";
  const auto gated = browser.post(base + "/api/get_resource", orders, {{"Origin", base}});
  EXPECT_EQ(gated.status, 200) << gated.body;

  const auto out = browser.post(base + "/auth/logout", "", {{"Origin", base}});
  EXPECT_EQ(out.status, 302);
  EXPECT_EQ(out.location, "/");
  ASSERT_EQ(out.set_cookies.size(), 1u);
  // An empty value with Max-Age=0 makes the browser drop the cookie, but only if Path is the one
  // it was set with; otherwise it would count as a different cookie.
  EXPECT_EQ(out.set_cookies[0], "ventrel_session=; Path=/; Max-Age=0; HttpOnly; SameSite=Lax");
  EXPECT_EQ(browser.post(base + "/api/current_user", "", {{"Origin", base}}).body, "null");
  const auto closed = browser.post(base + "/api/get_resource", orders, {{"Origin", base}});
  EXPECT_NE(closed.body.find("not signed in"), std::string::npos) << closed.body;
  // The record is gone, not only the browser's cookie.
  Browser thief;
  // This browser has no cookies of its own, so the old session id is sent as a plain header and
  // the answer depends on what the store still holds.
  EXPECT_EQ(thief
                .post(base + "/api/current_user", "",
                      {{"Origin", base}, {"Cookie", "ventrel_session=" + *signed_in}})
                .body,
            "null");
}

TEST(SignIn, RefusesFaultyTokensWithALogLineAndNoSession) {
  OidcStandin provider;
  SignInHost site(provider.issuer(), OidcStandin::kClientId,
                  {"--oidc-client-secret-file", secret_file()});
  ASSERT_TRUE(site.host.wait_for_log("sign-in provider discovered")) << site.host.log();
  // Seconds since the epoch, the unit of dates in a token. It is read once for the whole table, so
  // the offsets of 600 s must outlast the run: "not valid yet" has to be still true when its turn
  // comes.
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  // `logged` is looked for in a log that runs on through all cases, and the two expired ones share
  // a text. The count of refusals after the loop shows that there was one for each case.
  struct Case {
    std::string name;
    Plan plan;
    std::string logged;
  };
  // Leaves the signature valid, so that a refusal has to come from the claims and not from the
  // signing.
  const auto claims = [](ventrel::json::Value value) { return Plan{Plan::Signing::Valid, value}; };
  // The HMAC case signs with a key that anyone can fetch, so a host that let the token choose its
  // algorithm would accept it. In the expired cases iat moves along with exp: issued at now - 900
  // and ended at now - 600, the token lived five minutes and is wrong only in being over.
  const Case cases[] = {
      {"alg none", {Plan::Signing::None, {}}, "signed with none, which is not accepted"},
      {"HMAC with the public key",
       {Plan::Signing::HmacWithPublicKey, {}},
       "signed with HS256, which is not accepted"},
      {"unknown kid", {Plan::Signing::UnpublishedKey, {}}, "key id never-published is unknown"},
      {"wrong iss", claims({{"iss", "http://127.0.0.1:1"}}), "issued by http://127.0.0.1:1, not"},
      {"wrong aud", claims({{"aud", "another-client"}}), "is not meant for this client"},
      {"other azp", claims({{"azp", "another-client"}}), "was issued to another party"},
      {"expired", claims({{"exp", now - 600}, {"iat", now - 900}}), "the ID token has expired"},
      {"expired, with fractions of a second",
       claims(
           {{"exp", static_cast<double>(now) - 600.5}, {"iat", static_cast<double>(now) - 900.25}}),
       "the ID token has expired"},
      {"not valid yet", claims({{"nbf", static_cast<double>(now) + 600.5}}), "not valid yet"},
      {"issued in the future", claims({{"iat", now + 600}}), "issued in the future"},
      {"nonce mismatch", claims({{"nonce", "not-the-nonce"}}), "nonce does not match"},
      {"missing sub", claims({{"sub", nullptr}}), "the ID token has no subject"},
  };
  for (const auto& c : cases) {
    // Holds for the next token issued, so it must be set before the login that leads to one.
    provider.plan_next_token(c.plan);
    // A new browser for each case, so that no cookie from an earlier one plays a part.
    Browser browser;
    const auto answer = browser.get(site.base + "/auth/login", true);
    EXPECT_EQ(answer.status, 400) << c.name;
    // Ending at the host's callback shows that the provider had done its part and that the 400 is
    // the host's own answer.
    EXPECT_TRUE(answer.url.starts_with(site.base + "/auth/callback?")) << c.name << answer.url;
    EXPECT_EQ(site.current_user(browser), "null") << c.name;
    EXPECT_NE(site.host.log().find(c.logged), std::string::npos) << c.name << "\n"
                                                                 << site.host.log();
  }
  // One token per case: the sign-ins got as far as a token and did not fail on the way there.
  EXPECT_EQ(provider.tokens_issued(), static_cast<int>(std::size(cases)));
  EXPECT_EQ(count(site.host.log(), R"("message":"sign-in refused")"), std::size(cases));
  EXPECT_EQ(count(site.host.log(), R"("message":"signed in")"), 0u);

  // A good token still signs in after all that, also with numeric dates that have fractions.
  const double fractional = static_cast<double>(now) + 0.5;
  provider.plan_next_token(
      claims({{"exp", fractional + 600}, {"iat", fractional - 1}, {"nbf", fractional - 1}}));
  Browser fractions;
  EXPECT_EQ(fractions.get(site.base + "/auth/login", true).url, site.base + "/") << site.host.log();
  Browser browser;
  const auto landed = browser.get(site.base + "/auth/login", true);
  EXPECT_EQ(landed.url, site.base + "/");
  EXPECT_EQ(site.current_user(browser),
            R"({"sub":"standin-user-1","username":"bob","display_name":"Bob Standin",)"
            R"("groups":["staff"]})");
}

TEST(SignIn, StateIsUsedOnceAndTheSessionIdChanges) {
  OidcStandin provider;
  SignInHost site(provider.issuer(), OidcStandin::kClientId,
                  {"--oidc-client-secret-file", secret_file()});
  ASSERT_TRUE(site.host.wait_for_log("sign-in provider discovered")) << site.host.log();

  Browser browser;
  const auto start = browser.get(site.base + "/auth/login?return_to=https%3A%2F%2Fevil.example%2F");
  ASSERT_EQ(start.status, 302);
  ASSERT_EQ(start.set_cookies.size(), 1u);
  EXPECT_TRUE(start.set_cookies[0].ends_with("; Path=/; HttpOnly; SameSite=Lax"))
      << start.set_cookies[0];
  // The start of a sign-in already sets a session cookie. It ties the callback to the browser that
  // began.
  const auto pre_login = browser.cookie("ventrel_session");
  ASSERT_TRUE(pre_login);
  // The provider answers with a redirect to the host's callback. Its address carries the code and
  // the state, and is used three times below.
  const auto authorized = browser.get(*start.location);
  ASSERT_TRUE(authorized.location);
  const auto callback = *authorized.location;

  const auto first = browser.get(callback);
  EXPECT_EQ(first.status, 302);
  EXPECT_EQ(first.location, "/");  // the other site's address was not kept
  const auto session = browser.cookie("ventrel_session");
  ASSERT_TRUE(session);
  // An id from before the sign-in must not become the signed-in one, or anybody who knew it would
  // share the session.
  EXPECT_NE(*session, *pre_login);

  // The same callback again, without a cookie or with the one it came with: refused.
  Browser stranger;
  EXPECT_EQ(stranger.get(callback).status, 400);
  // The browser holds the new cookie by now, so the old one is sent by hand. http_request takes a
  // path, hence the base is cut off the callback's address.
  const auto with_cookie =
      ventrel::testing::http_request(site.port, "GET", callback.substr(site.base.size()), "",
                                     {{"Cookie", "ventrel_session=" + *pre_login}});
  EXPECT_EQ(with_cookie.status, 400);
  EXPECT_FALSE(with_cookie.header("set-cookie"));
  EXPECT_NE(site.host.log().find("no sign-in in progress for this session"), std::string::npos)
      << site.host.log();
  // The old id must not lead to the user either, although the sign-in began under it.
  EXPECT_EQ(ventrel::testing::http_request(
                site.port, "POST", "/api/current_user", "",
                {{"Sec-Fetch-Site", "same-origin"}, {"Cookie", "ventrel_session=" + *pre_login}})
                .body,
            "null");
}

TEST(SignIn, RotatedKeysAreFetchedOnceForAnUnknownKeyId) {
  OidcStandin provider;
  SignInHost site(provider.issuer(), OidcStandin::kClientId,
                  {"--oidc-client-secret-file", secret_file()});
  ASSERT_TRUE(site.host.wait_for_log("sign-in provider discovered")) << site.host.log();
  // Fetched once along with the discovery. The later counts build on this: 2 after the rotation,
  // and still 2 after the unpublished key.
  EXPECT_EQ(provider.jwks_fetches(), 1);

  // The next token names a key the host has not seen, so it has to fetch the key set again before
  // it can accept the signature.
  provider.rotate_keys();
  Browser rotated;
  EXPECT_EQ(rotated.get(site.base + "/auth/login", true).url, site.base + "/") << site.host.log();
  EXPECT_NE(site.current_user(rotated), "null");
  EXPECT_EQ(provider.jwks_fetches(), 2);

  // Another unknown key id within the minute is refused without asking the provider again.
  provider.plan_next_token({Plan::Signing::UnpublishedKey, {}});
  Browser forged;
  EXPECT_EQ(forged.get(site.base + "/auth/login", true).status, 400);
  EXPECT_EQ(site.current_user(forged), "null");
  // Without this limit, each token with a made-up key id would cost the provider a request.
  EXPECT_EQ(provider.jwks_fetches(), 2);
}

TEST(SignIn, HostServesWhileTheProviderIsUnreachableAndSignsInOnceItIsUp) {
  // Nothing listens on this port yet: the host is given an issuer address that is settled but does
  // not answer.
  const int provider_port = free_port();
  SignInHost site("http://127.0.0.1:" + std::to_string(provider_port), OidcStandin::kClientId,
                  {"--oidc-client-secret-file", secret_file()});
  ASSERT_TRUE(site.host.wait_for_log("sign-in provider unreachable; retrying")) << site.host.log();
  const auto ready = ventrel::testing::http_request(site.port, "GET", "/readyz");
  EXPECT_EQ(ready.status, 503);
  EXPECT_EQ(ready.body, "not ready: sign-in provider not reached yet (http://127.0.0.1:" +
                            std::to_string(provider_port) + ")");
  // Only sign-in is out of service. Login and readiness answer 503, while the site itself is
  // served as usual.
  EXPECT_EQ(ventrel::testing::http_request(site.port, "GET", "/auth/login").status, 503);
  EXPECT_EQ(ventrel::testing::http_request(site.port, "POST", "/api/get_site").status, 200);

  // Starts on the port chosen above, so the issuer the running host was given begins to answer.
  // The host has to find it by its own retries, as it is not restarted.
  OidcStandin provider(provider_port);
  ASSERT_TRUE(site.host.wait_for_log("sign-in provider discovered")) << site.host.log();
  EXPECT_EQ(ventrel::testing::http_request(site.port, "GET", "/readyz").body, "ready");
  Browser browser;
  EXPECT_EQ(browser.get(site.base + "/auth/login", true).url, site.base + "/");
  EXPECT_NE(site.current_user(browser), "null");
}

TEST(SignIn, CookieAuthenticatedPostsFromOtherSitesAreRefused) {
  HostServer host({"--path", example_questions(), "--nats", NatsServer::shared().url(),
                   "--public-url", "https://site.example"});
  const auto bucket = ventrel::nats::open_bucket(NatsServer::shared().client(), "ventrel_sessions");
  ASSERT_TRUE(bucket);
  // This host has no issuer, so a signed-in session can only come from a record written into the
  // bucket.
  ASSERT_TRUE(
      ventrel::nats::put_value(*bucket, "crosssite-session-0123456789abcdef",
                               R"({"user":{"sub":"s","username":"ann","display_name":"Ann"}})"));
  const std::pair<std::string, std::string> cookie{
      "Cookie", "ventrel_session=crosssite-session-0123456789abcdef"};
  const std::string form_type = "application/x-www-form-urlencoded";
  const std::string submission =
      "question_id=%2Fabout&alternative=Leave+feedback&responses_json=%7B%22note%22%3A%22hi%22%7D";
  // The form route takes each response as a field of its own, r.note=hi, where the API route takes
  // them together as JSON in responses_json.
  const std::string answer_form = "question_id=%2Fabout&alternative=Leave+feedback&r.note=hi";
  struct Case {
    std::string route;
    std::string fetch_site;  // Sec-Fetch-Site, none when empty
    std::string origin;      // none when empty
    std::string content_type;
    std::string body;
    bool with_cookie;
    int status;
    std::optional<bool> sets_cookie = std::nullopt;  // checked when given
  };
  const std::string api = "/api/current_user";
  const Case cases[] = {
      {api, "same-origin", "", "", "", true, 200},
      {api, "none", "", "", "", true, 200},
      {api, "same-site", "", "", "", true, 403},
      {api, "same-site", "https://sub.site.example", "", "", true, 403},
      {api, "same-site", "https://site.example", "", "", true, 200},
      {api, "cross-site", "", "", "", true, 403},
      {api, "cross-site", "https://evil.example", "", "", true, 403},
      {api, "", "https://site.example", "", "", true, 200},
      {api, "", "https://evil.example", "", "", true, 403},
      {api, "", "null", "", "", true, 403},
      {api, "", "", "", "", true, 403},  // a signed-in post must show where it comes from
      {api, "cross-site", "", "", "", false, 200},  // no cookie: nobody to act for
      {api, "", "", "", "", false, 200},
      {"/api/get_site", "cross-site", "", "", "", true, 403},
      {"/api/get_site", "same-site", "", "", "", false, 200},
      // Bodies only as forms: other media types are sent cross-site without a preflight.
      {api, "same-origin", "", "text/plain", "x=1", true, 415},
      {api, "", "", "text/plain;charset=UTF-8", "x=1", false, 415},
      {api, "", "", "multipart/form-data; boundary=b", "--b--", false, 415},
      {api, "", "", "application/json", "{}", false, 415},
      {"/api/get_site", "", "", "text/plain", "x=1", false, 415},
      {api, "same-origin", "", "Application/X-WWW-Form-Urlencoded; charset=UTF-8", "a=b", true,
       200},
      {api, "", "", "", "a=b", false, 200},         // no media type declared
      {api, "", "", "text/plain", "", false, 200},  // no body
      // A submission from another site is stored, but hands out no cookie.
      {"/api/submit_answer", "cross-site", "", form_type, submission, false, 200, false},
      {"/api/submit_answer", "", "https://evil.example", form_type, submission, false, 200, false},
      {"/api/submit_answer", "same-origin", "", form_type, submission, false, 200, true},
      {"/api/submit_answer", "", "", form_type, submission, false, 200, true},
      {"/api/submit_answer", "cross-site", "", "text/plain", submission, false, 415, false},
      {"/api/submit_answer", "same-origin", "", form_type, submission, true, 200, true},
      // Answer forms and sign-out refuse other sites even without a cookie.
      {"/form/answer", "cross-site", "", form_type, answer_form, false, 403, false},
      {"/form/answer", "", "https://evil.example", form_type, answer_form, false, 403, false},
      {"/form/answer", "same-site", "", form_type, answer_form, false, 403, false},
      {"/form/answer", "same-site", "", form_type, answer_form, true, 403, false},
      {"/form/answer", "same-origin", "", form_type, answer_form, false, 302, true},
      {"/form/answer", "", "https://site.example", form_type, answer_form, false, 302, true},
      {"/form/answer", "", "", form_type, answer_form, false, 302, true},
      {"/form/answer", "same-origin", "", "multipart/form-data; boundary=b", "--b--", false, 415},
      {"/auth/logout", "cross-site", "", "", "", false, 403, false},
      {"/auth/logout", "same-site", "", "", "", false, 403, false},
      {"/auth/logout", "", "https://evil.example", "", "", false, 403, false},
      {"/auth/logout", "", "", "", "", true, 403, false},
      {"/auth/logout", "same-origin", "", "text/plain", "x", false, 415},
      // Let through, to a host without sign-in.
      {"/auth/logout", "same-origin", "", "", "", true, 404},
      {"/auth/logout", "", "", "", "", false, 404},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<std::string, std::string>> headers{
        {"Accept", "text/html"}, {"Referer", "https://site.example/about"}};
    // front() is the Accept header, so it has to stay first in the list above. With text/html an
    // API route answers a form post with a redirect, as the check after the loop shows, and not
    // with the 200 the table expects.
    if (c.route.starts_with("/api/")) headers.front().second = "application/json";
    // An empty field in the table means that the header is left out, not that it is sent empty.
    if (!c.fetch_site.empty()) headers.emplace_back("Sec-Fetch-Site", c.fetch_site);
    if (!c.origin.empty()) headers.emplace_back("Origin", c.origin);
    if (!c.content_type.empty()) headers.emplace_back("Content-Type", c.content_type);
    if (c.with_cookie) headers.push_back(cookie);
    const std::string name = c.route + " Sec-Fetch-Site=" + c.fetch_site + " Origin=" + c.origin +
                             " Content-Type=" + c.content_type + (c.with_cookie ? " cookie" : "");
    const auto answer =
        ventrel::testing::http_request(host.port(), "POST", c.route, c.body, headers);
    EXPECT_EQ(answer.status, c.status) << name << ": " << answer.body;
    if (c.sets_cookie) {
      EXPECT_EQ(answer.header("set-cookie").has_value(), *c.sets_cookie) << name;
    }
    // The message speaks of the cookie and of another site, so it is expected only where the
    // request carried the cookie and a Sec-Fetch-Site header.
    if (c.status == 403 && c.with_cookie && !c.fetch_site.empty()) {
      EXPECT_EQ(answer.body,
                "Cross-site request refused: this request carries the session cookie but comes "
                "from another site.")
          << name;
    }
  }
  // A same-site form post keeps the frame's redirect flow.
  const auto form = ventrel::testing::http_request(host.port(), "POST", "/api/current_user", "",
                                                   {cookie,
                                                    {"Sec-Fetch-Site", "same-origin"},
                                                    {"Accept", "text/html"},
                                                    {"Referer", "https://site.example/page"}});
  // The same post gets 200 in the table. Here Accept asks for HTML, so the host sends the browser
  // back to the page named in Referer.
  EXPECT_EQ(form.status, 302);
  EXPECT_EQ(form.header("location"), "https://site.example/page");
  // Without an issuer there is no sign-in.
  EXPECT_EQ(ventrel::testing::http_request(host.port(), "GET", "/auth/login").status, 404);
  EXPECT_EQ(ventrel::testing::http_request(host.port(), "GET", "/auth/callback").status, 404);
}

}  // namespace
