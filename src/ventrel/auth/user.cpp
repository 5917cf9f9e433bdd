#include "ventrel/auth/user.hpp"

namespace ventrel::auth {

namespace {

std::string describe(const json::Value& value) {
  switch (value.type()) {
    case json::Value::value_t::null:
      return "null";
    case json::Value::value_t::boolean:
      return "a boolean";
    case json::Value::value_t::string:
      return "a string";
    case json::Value::value_t::array:
      return "an array";
    case json::Value::value_t::object:
      return "an object";
    default:
      return "a number";
  }
}

Error wrong_type(std::string_view name, const json::Value& found, std::string_view expected) {
  return Error{"invalid type for field `" + std::string(name) + "`: found " + describe(found) +
               ", expected " + std::string(expected)};
}

Status read_text(const json::Value& object, std::string_view name, std::string& out) {
  const auto it = object.find(name);
  if (it == object.end()) return fail("missing field `" + std::string(name) + "`");
  if (!it->is_string()) return std::unexpected(wrong_type(name, *it, "a string"));
  out = it->get<std::string>();
  return {};
}

}  // namespace

Result<User> decode_user(const json::Value& value) {
  if (!value.is_object())
    return fail("invalid type: found " + describe(value) + ", expected a user object");
  User user;
  if (auto s = read_text(value, "sub", user.sub); !s) return std::unexpected(s.error());
  if (auto s = read_text(value, "username", user.username); !s) return std::unexpected(s.error());
  if (auto s = read_text(value, "display_name", user.display_name); !s)
    return std::unexpected(s.error());
  if (const auto groups = value.find("groups"); groups != value.end()) {
    if (!groups->is_array())
      return std::unexpected(wrong_type("groups", *groups, "an array of strings"));
    for (const auto& group : *groups) {
      if (!group.is_string())
        return std::unexpected(wrong_type("groups", group, "an array of strings"));
      user.groups.push_back(group.get<std::string>());
    }
  }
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
  w.key("groups").begin_array();
  for (const auto& group : user.groups) w.string(group);
  w.end_array();
  w.end_object();
}

Result<std::optional<User>> signed_in_user(const server::Context& context) {
  if (context.session == nullptr) return fail(std::string(server::kNoSession));
  auto stored = context.session->get(kSessionKey);
  if (!stored) return std::unexpected(stored.error());
  if (!*stored) return std::nullopt;
  auto user = decode_user(**stored);
  if (!user) return std::unexpected(user.error());
  return std::optional<User>(std::move(*user));
}

}  // namespace ventrel::auth
