#pragma once

#include <optional>
#include <string>
#include <vector>

#include "ventrel/server/context.hpp"
#include "ventrel/server/registry.hpp"
#include "ventrel/support/error.hpp"
#include "ventrel/support/json.hpp"

namespace ventrel::auth {

// The signed-in user, stored in the session under "user" by the host's sign-in.
struct User {
  std::string sub;
  std::string username;
  std::string display_name;
  std::vector<std::string> groups;
};

// The session key holding the signed-in user.
inline constexpr std::string_view kSessionKey = "user";

// Reads a user object: unknown members ignored, `groups` optional (empty when absent), a
// missing member or one of the wrong type fails with a description naming it.
[[nodiscard]] Result<User> decode_user(const json::Value& value);
// The same from JSON text, where a member given twice also fails.
[[nodiscard]] Result<User> parse_user(std::string_view text);

// {"sub":…,"username":…,"display_name":…,"groups":[…]}
void write(json::Writer& w, const User& user);

// The user signed in for the request: nothing when the session holds none. Fails with
// `server::kNoSession` when there is no session layer, and with the session store's or the
// decoder's text when the stored value cannot be read.
[[nodiscard]] Result<std::optional<User>> signed_in_user(const server::Context& context);

// CurrentUser: who is signed in, or nothing.
[[nodiscard]] Result<std::optional<User>> current_user(const server::Context& context,
                                                       const server::NoArgs& args);

}  // namespace ventrel::auth
