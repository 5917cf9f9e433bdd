#include "ventrel/auth/user.hpp"
#include "ventrel/server/registry.hpp"

namespace ventrel::auth {

namespace {

// CurrentUser: who is signed in, or null.
const server::Registration kCurrentUser{server::make_operation<server::NoArgs>(
    "/api/current_user",
    [](const server::Context& context, server::NoArgs) { return signed_in_user(context); })};

}  // namespace

}  // namespace ventrel::auth
