/*
 * Runs operation handlers in-process on hand-made requests and checks the status, headers and body
 * they answer with. Two operations share the Echo argument: one succeeds or fails by its input,
 * the other fails with a kind chosen by its text. Handlers run on a state made for that call or
 * test, so nothing carries over between tests. The signature and alphabet tests call
 * redirect_form_post directly, to choose the signer and the error text themselves.
 */
#include <gtest/gtest.h>

#include "support/no_nats.hpp"
#include "ventrel/server/registry.hpp"

namespace {

using namespace ventrel::server;

AppState test_state() { return ventrel::testing::state_without_nats(); }

struct Echo {
  std::string text;
};

ventrel::Status read(const args::Node& node, std::string_view path, Echo& out) {
  return args::read_record(node, path, args::required("text", out.text));
}

void write(ventrel::json::Writer& w, const Echo& echo) {
  w.begin_object().key("text").string(echo.text).end_object();
}

// Echoes `text`; the text "fail" makes the operation fail with "unknown question".
const Operation& echo() {
  // Built on the first call and kept until the program ends, so the returned reference stays
  // valid.
  static const Operation operation =
      make_operation<Echo>("/api/echo", [](const Context&, Echo args) -> ventrel::Result<Echo> {
        if (args.text == "fail") return ventrel::fail("unknown question");
        return args;
      });
  return operation;
}

Response call(const std::string& body, Headers headers = {}) {
  const auto state = test_state();
  const Context context{state};
  return echo().handler(Request{"POST", "/api/echo", std::move(headers), body}, context);
}

TEST(Handle, AnswersJsonOrTheErrorText) {
  struct Case {
    std::string body;
    int status;
    std::string content_type;
    std::string response;
  };
  // The word before the bar tells which stage failed: ServerError for the operation's own result,
  // Args for reading the fields, Deserialization for the body as a whole. The byte C3 opens a
  // two-byte UTF-8 sequence, so it is invalid as the last byte.
  const Case cases[] = {
      {"text=hi", 200, "application/json", R"({"text":"hi"})"},
      {"text=fail", 500, "text/plain", "ServerError|unknown question"},
      {"other=1", 500, "text/plain", "Args|missing field `text`"},
      {"text=a&text=b", 500, "text/plain", "Args|duplicate field `text`"},
      {"text=\xC3", 500, "text/plain", "Deserialization|request body is not valid UTF-8"},
  };
  for (const auto& c : cases) {
    const auto response = call(c.body);
    EXPECT_EQ(response.status, c.status) << c.body;
    EXPECT_EQ(response.header("content-type"), c.content_type) << c.body;
    EXPECT_EQ(response.body, c.response) << c.body;
    // Comparing optionals checks both directions: a failure must name the operation's path, and a
    // success must lack the header.
    EXPECT_EQ(response.header("serverfnerror"),
              c.status == 200 ? std::nullopt : std::optional<std::string_view>("/api/echo"))
        << c.body;
    EXPECT_FALSE(response.header("location")) << c.body;
  }
}

// Fails with the kind its text names.
const Operation& refuse() {
  static const Operation operation =
      make_operation<Echo>("/api/refuse", [](const Context&, Echo args) -> ventrel::Result<Echo> {
        // A text with no branch below, such as "other", keeps the default kind and gives the plain
        // 500 case.
        ventrel::Error error{"refused: " + args.text};
        if (args.text == "busy") error.kind = ventrel::ErrorKind::Unavailable;
        if (args.text == "again") {
          error.kind = ventrel::ErrorKind::TooManyAttempts;
          error.retry_after_s = 7;
        }
        if (args.text == "missing") error.kind = ventrel::ErrorKind::NotFound;
        if (args.text == "conflict") error.kind = ventrel::ErrorKind::Conflict;
        return std::unexpected(std::move(error));
      });
  return operation;
}

TEST(Handle, AFailuresKindGivesItsStatus) {
  struct Case {
    std::string text;
    bool form_post;
    int status;
    Headers headers;  // in order
  };
  const Headers failed{{"Content-Type", "text/plain"}, {"serverfnerror", "/api/refuse"}};
  // Headers are compared as an ordered list, so each addition must go on the right side of the two
  // common ones: "again" puts Retry-After in front, "busy" puts it behind.
  const auto with = [&](Headers before, Headers after) {
    before.insert(before.end(), failed.begin(), failed.end());
    before.insert(before.end(), after.begin(), after.end());
    return before;
  };
  // NotFound and Conflict still answer 500. "busy" sets no wait of its own yet expects Retry-After
  // 1, while "again" passes on its 7.
  const Case cases[] = {
      {"other", false, 500, failed},
      {"missing", false, 500, failed},
      {"conflict", false, 500, failed},
      {"busy", false, 503, with({}, {{"Retry-After", "1"}})},
      {"again", false, 429, with({{"Retry-After", "7"}}, {})},
      // A redirected form post tells the browser nothing to wait for, but for attempts.
      {"busy", true, 302, with({}, {{"Location", "/"}})},
      {"again", true, 302, with({{"Retry-After", "7"}}, {{"Location", "/"}})},
  };
  const auto state = test_state();
  const Context context{state};
  for (const auto& c : cases) {
    const std::string name = c.text + (c.form_post ? " (form post)" : "");
    Headers headers;
    // Accepting text/html makes the handler treat the call as a form post; with no Referer it
    // redirects to "/".
    if (c.form_post) headers.emplace_back("Accept", "text/html");
    const auto response =
        refuse().handler(Request{"POST", "/api/refuse", headers, "text=" + c.text}, context);
    EXPECT_EQ(response.status, c.status) << name;
    EXPECT_EQ(response.headers, c.headers) << name;
    EXPECT_EQ(response.body, "ServerError|refused: " + c.text) << name;
  }
}

TEST(Handle, RedirectsPlainFormPosts) {
  struct Case {
    std::string body;
    std::optional<std::string> referer;
    std::string location;
  };
  // Error parameters go before the fragment, joined with & when the referer has a query and with ?
  // when it has none. A relative or absent referer carries no error. Success removes an earlier
  // __path and __err, keeps a=1, b=%20 and #f as they were, and drops the question mark of an
  // emptied query.
  const Case cases[] = {
      {"text=fail", "https://site.test/q/a?x=1#top",
       "https://site.test/q/"
       "a?x=1&__path=%2Fapi%2Fecho&__err=U2VydmVyRXJyb3J8dW5rbm93biBxdWVzdGlvbg%3D%3D#top"},
      {"", "https://site.test/q",
       "https://site.test/q?__path=%2Fapi%2Fecho&__err=QXJnc3xtaXNzaW5nIGZpZWxkIGB0ZXh0YA%3D%3D"},
      {"text=fail", std::nullopt, "/"},
      {"text=fail", "/relative/page", "/relative/page"},
      {"text=hi", std::nullopt, "/"},
      {"text=hi", "https://site.test/q?a=1&__path=%2Fapi%2Fecho&__err=QQ%3D%3D&b=%20#f",
       "https://site.test/q?a=1&b=%20#f"},
      {"text=hi", "https://site.test/q?__path=%2Fapi%2Fecho&__err=QQ%3D%3D", "https://site.test/q"},
  };
  for (const auto& c : cases) {
    Headers headers{{"Accept", "text/html,application/xhtml+xml"}};
    if (c.referer) headers.emplace_back("Referer", *c.referer);
    const auto response = call(c.body, headers);
    EXPECT_EQ(response.status, 302) << c.body;
    EXPECT_EQ(response.header("location"), c.location) << c.body;
    // The redirect keeps the body and headers of the response it replaces.
    const bool failed = c.body != "text=hi";
    EXPECT_EQ(response.header("content-type"), failed ? "text/plain" : "application/json");
    EXPECT_EQ(response.body.starts_with("{"), !failed) << response.body;
  }
}

TEST(Handle, FormPairLimitComesFromTheHost) {
  const auto state = test_state();
  Context context{state};
  // Fields the operation does not know still count: text and x make 2 and pass, y makes 3 and is
  // refused.
  context.max_form_pairs = 2;
  const auto answer = [&](std::string body) {
    return echo().handler(Request{"POST", "/api/echo", {}, std::move(body)}, context).body;
  };
  EXPECT_EQ(answer("text=a&x=1"), R"({"text":"a"})");
  EXPECT_EQ(answer("text=a&x=1&y=2"), "Args|too many form fields: more than 2");
}

TEST(Handle, RedirectsCarryTheHostsSignatureOfAFailure) {
  // Joins its arguments readably: "/api/x" and "ServerError|no" give "/api/x+ServerError|no", so
  // the expected __sig shows what was signed and that the result was percent-encoded.
  const auto sign = [](std::string_view path, std::string_view text) {
    return std::string(path) + "+" + std::string(text);
  };
  Response failed{500, {}, ""};
  redirect_form_post(failed, "/api/x", "http://h/?a=1", "ServerError|no", sign);
  EXPECT_EQ(failed.header("location"),
            "http://h/?a=1&__path=%2Fapi%2Fx&__err=U2VydmVyRXJyb3J8bm8%3D"
            "&__sig=%2Fapi%2Fx%2BServerError%7Cno");
  Response relative{500, {}, ""};
  redirect_form_post(relative, "/api/x", "/page", "ServerError|no", sign);
  EXPECT_EQ(relative.header("location"), "/page");
  // A success drops what an earlier failure left, its signature included.
  Response succeeded{200, {}, ""};
  redirect_form_post(succeeded, "/api/x", "http://h/?__path=a&__err=b&__sig=c&a=1", std::nullopt,
                     sign);
  EXPECT_EQ(succeeded.header("location"), "http://h/?a=1");
}

TEST(Handle, ErrorPayloadUsesTheUrlSafeAlphabet) {
  Response response{500, {}, ""};
  redirect_form_post(response, "/api/x", "http://h/", "ServerError|?\?>>~");
  EXPECT_EQ(response.header("location"),
            "http://h/?__path=%2Fapi%2Fx&__err=U2VydmVyRXJyb3J8Pz8-Pn4%3D");
}

}  // namespace
