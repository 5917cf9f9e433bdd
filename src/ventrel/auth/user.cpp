/*
 * Converts the user record to and from JSON and reads it out of a request's session. JSON text and
 * session values both end in `decode_user`, so one set of field rules covers them, and `write`
 * emits the same four member names that it reads.
 */
#include "ventrel/auth/user.hpp"

#include "ventrel/support/json_record.hpp"

namespace ventrel::auth {

namespace {

// Stored sessions word a wrong type as "found a string".
constexpr json::RecordReader kReader(json::FoundWording::Described);

}  // namespace

Result<User> decode_user(const json::Value& value) {
  if (auto s = kReader.expect_object(value, "a user object"); !s) return std::unexpected(s.error());
  User user;
  if (auto read = kReader.read_record(value, fields::required("sub", user.sub),
                                      fields::required("username", user.username),
                                      fields::required("display_name", user.display_name),
                                      fields::optional("groups", user.groups));
      !read)
    return std::unexpected(read.error());
  return user;
}

Result<User> parse_user(std::string_view text) {
  auto value = json::parse_unique(text);
  if (!value) return std::unexpected(value.error());
  return decode_user(*value);
}

void write(json::Writer& w, const User& user) {
  w.begin_object();
  w.key("sub").string(user.sub);
  w.key("username").string(user.username);
  w.key("display_name").string(user.display_name);
  // Written even for a user without groups, as [], though the decoder would also accept the
  // member's absence.
  w.key("groups").begin_array();
  for (const auto& group : user.groups) w.string(group);
  w.end_array();
  w.end_object();
}

Result<std::optional<User>> signed_in_user(const server::Context& context) {
  if (context.session == nullptr) return fail(std::string(server::kNoSession));
  auto stored = context.session->get(kSessionKey);
  if (!stored) return std::unexpected(stored.error());
  // An absent key is a success holding nothing, so callers must test both layers: the result for
  // failure, then the optional for a user.
  if (!*stored) return std::nullopt;
  auto user = decode_user(**stored);
  if (!user) return std::unexpected(user.error());
  return std::optional<User>(std::move(*user));
}

}  // namespace ventrel::auth
