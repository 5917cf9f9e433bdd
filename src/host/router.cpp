#include "host/router.hpp"

#include <algorithm>

#include "host/sessions.hpp"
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

// Runs an operation with the request's session; a request without one gets a new id.
RouteHandler operation_route(const Services& services,
                             const ventrel::server::Operation& operation) {
  return [&services, &operation](const Request& request) {
    const auto cookies = request.header("cookie");
    auto id = cookies ? session_id_from_cookies(*cookies) : std::nullopt;
    const bool fresh = !id;
    StoredSession session(services.sessions, std::move(id));
    const ventrel::server::Context context{services.state, &session};
    auto response = operation.handler(request, context);
    if (fresh)
      response.headers.emplace_back("Set-Cookie",
                                    session_cookie(new_session_id(), services.secure_cookies));
    return response;
  };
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
    const bool ready =
        services.state.site->load() != nullptr && nats_connected(services.state.nats);
    return ready ? plain(200, "ready") : plain(503, "not ready");
  });
  for (const auto& operation : ventrel::server::operations())
    router.exact(std::string(operation.method), operation.path,
                 operation_route(services, operation));
  return router;
}

}  // namespace host
