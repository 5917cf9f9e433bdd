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

natsConnStatus nats_status(const ventrel::nats::Client& client) {
  return natsConnection_Status(client.handles().connection.get());
}

bool nats_up(const Services& services) {
  return services.nats_health ? services.nats_health->up.load()
                              : nats_status(services.state.nats) == NATS_CONN_STATUS_CONNECTED;
}

bool nats_closed(const Services& services) {
  return services.nats_health ? services.nats_health->closed.load()
                              : nats_status(services.state.nats) == NATS_CONN_STATUS_CLOSED;
}

Response retry_later(Response response) {
  response.headers.emplace_back("Retry-After", "1");
  return response;
}

// A browser on another site may send our cookie along with a post; such a post must not
// act for the signed-in visitor.
bool refused_cross_site(const Request& request, const Services& services) {
  const auto cookies = request.header("cookie");
  return request.method == "POST" && cookies && session_id_from_cookies(*cookies) &&
         cross_site(request, services.public_origin);
}

RouteHandler refusing_cross_site(const Services& services, RouteHandler handler) {
  return [&services, handler = std::move(handler)](const Request& request) {
    if (refused_cross_site(request, services))
      return plain(403,
                   "Cross-site request refused: this request carries the session cookie but "
                   "comes from another site.");
    return handler(request);
  };
}

// What the session read cost goes to the metrics; a failure while storage is out of reach
// says "come back", not "broken".
Response finish(const Services& services, const StoredSession& session, Response response) {
  if (const auto took = session.read_time(); took && services.metrics)
    services.metrics->session_read(*took);
  if (response.status == 500 && (session.store_failed() || !nats_up(services))) {
    response.status = 503;
    response = retry_later(std::move(response));
  }
  return response;
}

// Runs `work` with the request's session. Reading hands out no cookie: only writing a
// session record does.
template <typename Work>
RouteHandler with_session(const Services& services, Work work) {
  return [&services, work = std::move(work)](const Request& request) {
    const auto cookies = request.header("cookie");
    StoredSession session(services.sessions,
                          cookies ? session_id_from_cookies(*cookies) : std::nullopt);
    ventrel::server::Context context{services.state, &session};
    context.max_form_pairs = services.max_form_pairs;
    return finish(services, session, work(request, context));
  };
}

// Runs a quick operation where nothing may wait: nothing when it defers.
Route::Quick quick_with_session(const Services& services,
                                const ventrel::server::Operation& operation) {
  return [&services, &operation](const Request& request) -> std::optional<Response> {
    if (refused_cross_site(request, services)) return std::nullopt;  // the worker refuses it
    const auto cookies = request.header("cookie");
    StoredSession session(services.sessions,
                          cookies ? session_id_from_cookies(*cookies) : std::nullopt);
    ventrel::server::Context context{services.state, &session};
    context.max_form_pairs = services.max_form_pairs;
    context.may_wait = false;
    auto response = operation.handler(request, context);
    if (context.deferred) return std::nullopt;
    return finish(services, session, std::move(response));
  };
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
  return refusing_cross_site(
      services,
      with_session(services, [&services, &operation, submits](
                                 const Request& request, const ventrel::server::Context& context) {
        auto response = operation.handler(request, context);
        if (submits) remember_submission(response, request, page_settings(services));
        return response;
      }));
}

void front_end_routes(Router& router, const Services& services) {
  constexpr auto now = Route::Runs::Now;
  const auto page = with_session(
      services, [&services](const Request& request, const ventrel::server::Context& context) {
        auto response = render_page(request, context, page_settings(services));
        if (request.method == "HEAD") response.body.clear();
        return response;
      });
  for (const std::string method : {"GET", "HEAD"}) {
    // Files from memory never wait.
    router.prefix(method, std::string(kAssetsPrefix), serve_asset, now);
    router.prefix(
        method, std::string(kHeroPrefix),
        [&services](const Request& request) {
          return serve_hero(request, services.hero != nullptr ? services.hero->load() : nullptr);
        },
        now);
    router.prefix(method, "/", page);
  }
  router.exact(
      "POST", std::string(kAnswerFormPath),
      refusing_cross_site(
          services, with_session(services, [&services](const Request& request,
                                                       const ventrel::server::Context& context) {
            return answer_form_post(request, context, page_settings(services));
          })));
  // The host's own prefixes are never pages: an unknown path there is a plain 404.
  for (const std::string prefix : {"/api/", "/auth/", "/form/"})
    router.prefix(
        std::string(kAnyMethod), prefix, [](const Request&) { return plain(404, "not found"); },
        now);
}

}  // namespace

void Router::add(Route route) { routes_.push_back(std::move(route)); }

void Router::exact(std::string method, std::string path, RouteHandler handler, Route::Runs runs) {
  add(Route{std::move(method), std::move(path), Route::Match::Exact, std::move(handler), runs});
}

void Router::prefix(std::string method, std::string path, RouteHandler handler, Route::Runs runs) {
  add(Route{std::move(method), std::move(path), Route::Match::Prefix, std::move(handler), runs});
}

Dispatch Router::dispatch(const Request& request) const {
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
  if (best == nullptr) return Dispatch{plain(404, "not found")};

  std::string allow;
  for (const auto& route : routes_) {
    if (route.match != best->match || route.path != best->path) continue;
    if (route.method == kAnyMethod || route.method == request.method) {
      if (route.runs == Route::Runs::Now) return Dispatch{route.handler(request), {}, route.path};
      if (route.quick)
        if (auto answered = route.quick(request))
          return Dispatch{std::move(*answered), {}, route.path};
      return Dispatch{std::nullopt, &route.handler, route.path};
    }
    if (!allow.empty()) allow += ", ";
    allow += route.method;
  }
  auto response = plain(405, "method not allowed");
  response.headers.emplace_back("Allow", std::move(allow));
  return Dispatch{std::move(response), {}, best->path};
}

Response Router::handle(const Request& request) const {
  auto found = dispatch(request);
  return found.now ? std::move(*found.now) : (*found.later)(request);
}

Router host_routes(const Services& services) {
  Router router;
  constexpr auto now = Route::Runs::Now;
  // Only a closed NATS connection is beyond recovery; a lost one is being retried.
  router.exact(
      std::string(kAnyMethod), "/livez",
      [&services](const Request&) {
        return nats_closed(services) ? plain(503, "NATS connection closed") : plain(200, "ok");
      },
      now);
  router.exact(
      std::string(kAnyMethod), "/readyz",
      [&services](const Request&) {
        std::string missing;
        const auto lacking = [&](std::string_view what) {
          missing += missing.empty() ? "not ready: " : "; ";
          missing += what;
        };
        if (services.state.site->load() == nullptr) lacking("no content loaded");
        if (!nats_up(services)) {
          lacking("not connected to NATS");
        } else if (services.readiness != nullptr) {
          if (const auto nats = services.readiness->missing(); !nats.empty()) lacking(nats);
        }
        if (services.oidc && !services.oidc->discovered())
          lacking("sign-in provider not reached yet (" + services.oidc->settings().issuer + ")");
        return missing.empty() ? plain(200, "ready") : retry_later(plain(503, missing));
      },
      now);
  if (services.metrics != nullptr)
    router.exact(
        "GET", "/metrics",
        [&services](const Request&) {
          return Response{
              200, {{"Content-Type", std::string(kMetricsContentType)}}, services.metrics->text()};
        },
        now);
  const auto sign_in =
      std::make_shared<const SignIn>(services.oidc, services.sessions, services.secure_cookies);
  const auto sign_in_route = [sign_in](const Request& request) { return sign_in->handle(request); };
  router.exact("GET", "/auth/login", sign_in_route);
  router.exact("GET", "/auth/callback", sign_in_route);
  router.exact("POST", "/auth/logout", refusing_cross_site(services, sign_in_route));
  for (const auto& operation : ventrel::server::operations()) {
    Route route{std::string(operation.method), operation.path, Route::Match::Exact,
                operation_route(services, operation)};
    if (operation.quick) route.quick = quick_with_session(services, operation);
    router.add(std::move(route));
  }
  front_end_routes(router, services);
  return router;
}

}  // namespace host
