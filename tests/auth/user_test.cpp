/*
 * Checks how a signed-in user is read back from the session and given to the browser. The parser
 * takes the stored JSON text, and the writer puts its members in a fixed order, so decoding is
 * tested by comparing what is written again. The last test sends the same kind of data through the
 * registered operation, with a fake session standing in for the store, and compares status and
 * body.
 */
#include "ventrel/auth/user.hpp"

#include <gtest/gtest.h>

#include "support/no_nats.hpp"
#include "ventrel/server/registry.hpp"

namespace {

using ventrel::auth::User;

TEST(User, DecodesStoredUsers) {
  struct Case {
    std::string text;
    std::string written;
  };
  // The members may come in any order, a missing `groups` becomes an empty list, and unknown
  // members such as `email` are ignored and not written back.
  const Case cases[] = {
      {R"({"sub":"s1","username":"ann","display_name":"Ann","groups":["staff","Desk"]})",
       R"({"sub":"s1","username":"ann","display_name":"Ann","groups":["staff","Desk"]})"},
      {R"({"display_name":"Ann","username":"ann","sub":"s1"})",
       R"({"sub":"s1","username":"ann","display_name":"Ann","groups":[]})"},
      {R"({"sub":"s1","email":"a@x.test","username":"ann","display_name":"Ann","groups":[]})",
       R"({"sub":"s1","username":"ann","display_name":"Ann","groups":[]})"},
      // Duplicates among ignored members nested deeper are still duplicates of their own object.
      {R"({"sub":"s1","username":"ann","display_name":"Ann","extra":{"a":1,"b":{"a":2}}})",
       R"({"sub":"s1","username":"ann","display_name":"Ann","groups":[]})"},
  };
  for (const auto& c : cases) {
    const auto user = ventrel::auth::parse_user(c.text);
    // gtest evaluates the streamed message only when the check fails, so the error is not touched
    // for a user that was decoded.
    EXPECT_TRUE(user) << c.text << ": " << user.error().message;
    if (!user) continue;
    ventrel::json::Writer w;
    write(w, *user);
    EXPECT_EQ(w.text(), c.written);
  }
}

TEST(User, FailuresNameTheField) {
  struct Case {
    std::string text;
    std::string message;
  };
  // Duplicates are refused even inside a member that is otherwise ignored, and the message names
  // the inner key `k`. Groups are strict here: a string or a null entry is an error, whereas
  // reading claims accepts the one and drops the other.
  const Case cases[] = {
      {R"({"username":"ann","display_name":"Ann"})", "missing field `sub`"},
      {R"({"sub":"s","username":"ann"})", "missing field `display_name`"},
      {R"({"sub":"s","sub":"t","username":"ann","display_name":"Ann"})", "duplicate field `sub`"},
      {R"({"sub":"s","username":"ann","display_name":"Ann","x":{"k":1,"k":2}})",
       "duplicate field `k`"},
      {R"({"sub":7,"username":"ann","display_name":"Ann"})",
       "invalid type for field `sub`: found a number, expected a string"},
      {R"({"sub":"s","username":"ann","display_name":"Ann","groups":"staff"})",
       "invalid type for field `groups`: found a string, expected an array of strings"},
      {R"({"sub":"s","username":"ann","display_name":"Ann","groups":["a",null]})",
       "invalid type for field `groups`: found null, expected an array of strings"},
      {R"(["s"])", "invalid type: found an array, expected a user object"},
  };
  for (const auto& c : cases) {
    const auto user = ventrel::auth::parse_user(c.text);
    EXPECT_FALSE(user) << c.text;
    if (user) continue;
    EXPECT_EQ(user.error().message, c.message);
  }
}

// A session holding fixed values, or failing to load.
class FixedSession : public ventrel::server::Session {
 public:
  explicit FixedSession(ventrel::Result<std::optional<ventrel::json::Value>> user)
      : user_(std::move(user)) {}
  // Only the key "user" has a value; any other looks absent, so a handler asking for the wrong key
  // would answer null. The result is copied out, so repeated calls give the same.
  ventrel::Result<std::optional<ventrel::json::Value>> get(std::string_view key) override {
    if (key != "user") return std::optional<ventrel::json::Value>();
    return user_;
  }

 private:
  // Holds one of three things: a failure to load, no user, or the stored JSON.
  ventrel::Result<std::optional<ventrel::json::Value>> user_;
};

TEST(CurrentUser, AnswersTheSessionsUserOrNull) {
  const auto* operation = ventrel::server::find_operation("/api/current_user");
  // An assertion, since the pointer is dereferenced right after and a missing registration should
  // fail the test, not crash it.
  ASSERT_NE(operation, nullptr);
  EXPECT_EQ(operation->method, "POST");
  const auto state = ventrel::testing::state_without_nats();
  struct Case {
    // Empty means that there is no session at all, which differs from a session without a user.
    std::optional<ventrel::Result<std::optional<ventrel::json::Value>>> session;
    int status;
    std::string body;
  };
  // Having no user is a normal answer, status 200 with the body `null`. A missing session, a
  // session that fails to load and a stored user that does not decode all give 500, with the cause
  // after the "|".
  const Case cases[] = {
      {std::nullopt, 500, "ServerError|no session layer is installed"},
      {std::optional<ventrel::json::Value>(), 200, "null"},
      {ventrel::json::Value::parse(R"({"sub":"s","username":"u","display_name":"U"})"), 200,
       R"({"sub":"s","username":"u","display_name":"U","groups":[]})"},
      {ventrel::json::Value::parse(R"({"username":"u","display_name":"U"})"), 500,
       "ServerError|missing field `sub`"},
      {ventrel::fail("store unavailable"), 500, "ServerError|store unavailable"},
  };
  for (const auto& c : cases) {
    // Declared outside the `if`, because the context keeps a plain pointer to it that must stay
    // valid until the handler returns. It stays empty, and the pointer null, for the case without
    // a session.
    std::optional<FixedSession> session;
    if (c.session) session.emplace(*c.session);
    const ventrel::server::Context context{state, session ? &*session : nullptr};
    const auto response = operation->handler({"POST", "/api/current_user", {}, ""}, context);
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(response.body, c.body);
  }
}

}  // namespace
