#include "host/router.hpp"

#include <algorithm>

#include "host/sessions.hpp"
#include "host/signin.hpp"
#include "ventrel/nats/native.hpp"
#include "ventrel/server/registry.hpp"

namespace host {

namespace {

using ventrel::server::Request;
using ventrel::server::Response;

Response plain(int status, std::string body) {
  return Response{status, {{"Content-Type", "text/plain"}}, std::move(body)};
}

bool nats_connected(const ventrel::nats::Client& client) {
  return natsConnection_Status(client.handles().connection.get()) == NATS_CONN_STATUS_CONNECTED;
}

// A browser on another site may send our cookie along with a post; such a post must not
// act for the signed-in visitor.
RouteHandler refusing_cross_site(const Services& services, RouteHandler handler) {
  return [&services, handler = std::move(handler)](const Request& request) {
    const auto cookies = request.header("cookie");
    if (request.method == "POST" && cookies && session_id_from_cookies(*cookies) &&
        cross_site(request, services.public_origin))
      return plain(403,
                   "Cross-site request refused: this request carries the session cookie but "
                   "comes from another site.");
    return handler(request);
  };
}

// Runs an operation with the request's session. Reading hands out no cookie: only writing
// a session record does.
RouteHandler operation_route(const Services& services,
                             const ventrel::server::Operation& operation) {
  return refusing_cross_site(services, [&services, &operation](const Request& request) {
    const auto cookies = request.header("cookie");
    StoredSession session(services.sessions,
                          cookies ? session_id_from_cookies(*cookies) : std::nullopt);
    const ventrel::server::Context context{services.state, &session};
    return operation.handler(request, context);
  });
}

}  // namespace

void Router::add(Route route) { routes_.push_back(std::move(route)); }

void Router::exact(std::string method, std::string path, RouteHandler handler) {
  add(Route{std::move(method), std::move(path), Route::Match::Exact, std::move(handler)});
}

void Router::prefix(std::string method, std::string path, RouteHandler handler) {
  add(Route{std::move(method), std::move(path), Route::Match::Prefix, std::move(handler)});
}

Response Router::handle(const Request& request) const {
  // The routes of the best-matching path: exact first, then the longest prefix.
  const Route* best = nullptr;
  const auto better = [&](const Route& route) {
    if (best == nullptr) return true;
    if (route.match != best->match) return route.match == Route::Match::Exact;
    return route.path.size() > best->path.size();
  };
  for (const auto& route : routes_) {
    const bool matches = route.match == Route::Match::Exact ? request.path == route.path
                                                            : request.path.starts_with(route.path);
    if (matches && better(route)) best = &route;
  }
  if (best == nullptr) return plain(404, "not found");

  std::string allow;
  for (const auto& route : routes_) {
    if (route.match != best->match || route.path != best->path) continue;
    if (route.method == kAnyMethod || route.method == request.method) return route.handler(request);
    if (!allow.empty()) allow += ", ";
    allow += route.method;
  }
  auto response = plain(405, "method not allowed");
  response.headers.emplace_back("Allow", std::move(allow));
  return response;
}

Router host_routes(const Services& services) {
  Router router;
  router.exact(std::string(kAnyMethod), "/livez", [](const Request&) { return plain(200, "ok"); });
  router.exact(std::string(kAnyMethod), "/readyz", [&services](const Request&) {
    std::string missing;
    const auto lacking = [&](std::string_view what) {
      missing += missing.empty() ? "not ready: " : "; ";
      missing += what;
    };
    if (services.state.site->load() == nullptr) lacking("no content loaded");
    if (!nats_connected(services.state.nats)) lacking("not connected to NATS");
    if (services.oidc && !services.oidc->discovered())
      lacking("sign-in provider not reached yet (" + services.oidc->settings().issuer + ")");
    return missing.empty() ? plain(200, "ready") : plain(503, missing);
  });
  const auto sign_in =
      std::make_shared<const SignIn>(services.oidc, services.sessions, services.secure_cookies);
  const auto sign_in_route = [sign_in](const Request& request) { return sign_in->handle(request); };
  router.exact("GET", "/auth/login", sign_in_route);
  router.exact("GET", "/auth/callback", sign_in_route);
  router.exact("POST", "/auth/logout", refusing_cross_site(services, sign_in_route));
  for (const auto& operation : ventrel::server::operations())
    router.exact(std::string(operation.method), operation.path,
                 operation_route(services, operation));
  return router;
}

}  // namespace host
