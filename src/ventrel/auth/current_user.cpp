/*
 * Answers /api/current_user with what signed_in_user finds for the request, a missing user or an
 * error included; the operation registers itself at static initialization.
 */
#include "ventrel/auth/user.hpp"
#include "ventrel/server/registry.hpp"

namespace ventrel::auth {

Result<std::optional<User>> current_user(const server::Context& context,
                                         const server::NoArgs& /*args*/) {
  return signed_in_user(context);
}

namespace {

const server::Registration kCurrentUser{
    server::make_operation<server::NoArgs>("/api/current_user", current_user)};

}  // namespace

}  // namespace ventrel::auth
