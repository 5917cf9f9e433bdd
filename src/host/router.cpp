#include "host/router.hpp"

#include <algorithm>

#include "host/pages.hpp"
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

// Runs `work` with the request's session. Reading hands out no cookie: only writing a
// session record does.
template <typename Work>
Response with_session(const Services& services, const Request& request, Work&& work) {
  const auto cookies = request.header("cookie");
  StoredSession session(services.sessions,
                        cookies ? session_id_from_cookies(*cookies) : std::nullopt);
  const ventrel::server::Context context{services.state, &session};
  return work(context);
}

PageSettings page_settings(const Services& services) {
  PageSettings settings{services.secure_cookies, std::nullopt};
  if (services.hero != nullptr)
    if (const auto hero = services.hero->load())
      settings.hero_src = std::string(kHeroPrefix) + hero->path;
  return settings;
}

RouteHandler operation_route(const Services& services,
                             const ventrel::server::Operation& operation) {
  // A submission also hands the browser its new chain and a receipt for the next page.
  const bool submits = operation.path == "/api/submit_answer";
  return refusing_cross_site(services, [&services, &operation, submits](const Request& request) {
    return with_session(services, request, [&](const ventrel::server::Context& context) {
      auto response = operation.handler(request, context);
      if (submits) remember_submission(response, request, page_settings(services));
      return response;
    });
  });
}

void front_end_routes(Router& router, const Services& services) {
  for (const std::string method : {"GET", "HEAD"}) {
    router.prefix(method, std::string(kAssetsPrefix), serve_asset);
    router.prefix(method, std::string(kHeroPrefix), [&services](const Request& request) {
      return serve_hero(request, services.hero != nullptr ? services.hero->load() : nullptr);
    });
    router.prefix(method, "/", [&services](const Request& request) {
      return with_session(services, request, [&](const ventrel::server::Context& context) {
        auto response = render_page(request, context, page_settings(services));
        if (request.method == "HEAD") response.body.clear();
        return response;
      });
    });
  }
  router.exact("POST", std::string(kAnswerFormPath),
               refusing_cross_site(services, [&services](const Request& request) {
                 return with_session(
                     services, request, [&](const ventrel::server::Context& context) {
                       return answer_form_post(request, context, page_settings(services));
                     });
               }));
  // The host's own prefixes are never pages: an unknown path there is a plain 404.
  for (const std::string prefix : {"/api/", "/auth/", "/form/"})
    router.prefix(std::string(kAnyMethod), prefix,
                  [](const Request&) { return plain(404, "not found"); });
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
  front_end_routes(router, services);
  return router;
}

}  // namespace host
