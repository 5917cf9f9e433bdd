#include "host/router.hpp"

#include <algorithm>

#include "host/pages.hpp"
#include "host/sessions.hpp"
#include "host/signin.hpp"
#include "ventrel/nats/native.hpp"
#include "ventrel/server/registry.hpp"
#include "ventrel/support/ascii.hpp"
#include "ventrel/url/form.hpp"

namespace host {

namespace {

using ventrel::server::plain_text;
using ventrel::server::Request;
using ventrel::server::Response;

natsConnStatus nats_status(const ventrel::nats::Client& client) {
  return natsConnection_Status(client.handles().connection.get());
}

// The shared health flag decides when there is one; otherwise the client is asked for its status.
// A connection that is retrying is neither up nor closed, so this and nats_closed can both be
// false.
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

// Which posts from another site a route refuses.
enum class Guard {
  SignedIn,  // those that carry the session cookie: only they can act for someone
  Every,     // all of them: the route changes what the browser holds (sign-out, answer forms)
};

bool signed_in_cookie(const Request& request) {
  const auto cookies = request.header("cookie");
  return cookies && session_id_from_cookies(*cookies);
}

// A body in another media type than a form: a browser sends text/plain or multipart from
// any site without asking first, so such bodies are never read as forms.
bool declares_other_media_type(const Request& request) {
  if (request.body.empty()) return false;
  const auto type = request.header("content-type");
  if (!type) return false;
  auto media = type->substr(0, type->find(';'));
  while (!media.empty() && (media.back() == ' ' || media.back() == '\t')) media.remove_suffix(1);
  while (!media.empty() && (media.front() == ' ' || media.front() == '\t')) media.remove_prefix(1);
  return !ventrel::ascii::iequals(media, "application/x-www-form-urlencoded");
}

// A browser on another site may send our cookie along with a post; such a post must not
// act for the signed-in visitor.
std::optional<Response> refusal(const Request& request, const Services& services, Guard guard) {
  if (request.method != "POST") return std::nullopt;
  const bool from_elsewhere = cross_site(request, services.public_origin);
  if (signed_in_cookie(request) && !same_origin(request, services.public_origin))
    return plain_text(403, from_elsewhere
                               ? "Cross-site request refused: this request carries the session "
                                 "cookie but comes from another site."
                               : "Request refused: a post that carries the session cookie must "
                                 "show that it comes from this site (Sec-Fetch-Site or Origin).");
  if (guard == Guard::Every && from_elsewhere)
    return plain_text(403,
                      "Cross-site request refused: this form accepts posts from this site only.");
  if (declares_other_media_type(request))
    return plain_text(
        415, "Unsupported media type: send the fields as application/x-www-form-urlencoded.");
  return std::nullopt;
}

// Whatever a post from another site is answered, it hands the browser no cookie.
void keep_cookies_home(const Request& request, const Services& services, Response& response) {
  if (!cross_site(request, services.public_origin)) return;
  std::erase_if(response.headers, [](const auto& header) {
    return ventrel::ascii::iequals(header.first, "set-cookie");
  });
}

RouteHandler guarded(const Services& services, Guard guard, RouteHandler handler) {
  return [&services, guard, handler = std::move(handler)](const Request& request) {
    if (auto refused = refusal(request, services, guard)) return std::move(*refused);
    auto response = handler(request);
    keep_cookies_home(request, services, response);
    return response;
  };
}

// Where the status of a failure comes from.
enum class Failures {
  ByKind,  // an operation's answer: from its error's kind
  // A server-made page, whose status the page takes from the kind of what failed; one that
  // says "come back" also says when.
  OfPage,
};

// What the session read cost goes to the metrics.
Response finish(const Services& services, const StoredSession& session, Failures failures,
                Response response) {
  if (const auto took = session.read_time(); took && services.metrics)
    services.metrics->session_read(*took);
  if (failures == Failures::OfPage && response.status == 503 && !response.header("Retry-After"))
    response = retry_later(std::move(response));
  return response;
}

std::function<std::string(std::string_view, std::string_view)> failure_signer(
    const Services& services) {
  if (services.seal == nullptr) return {};
  return [seal = services.seal](std::string_view path, std::string_view text) {
    return seal->sign(path, text);
  };
}

// The session the request's cookie names, read on first use.
StoredSession request_session(const Services& services, const Request& request) {
  const auto cookies = request.header("cookie");
  return StoredSession(services.sessions,
                       cookies ? session_id_from_cookies(*cookies) : std::nullopt);
}

// What an operation called for `request` is given.
ventrel::server::Context request_context(const Services& services, const Request& request,
                                         StoredSession& session) {
  ventrel::server::Context context{services.state, &session};
  context.max_form_pairs = services.max_form_pairs;
  context.sign_failure = failure_signer(services);
  context.request = &request;
  return context;
}

// Runs `work` with the request's session. Reading hands out no cookie: only writing a
// session record does.
template <typename Work>
RouteHandler with_session(const Services& services, Work work,
                          Failures failures = Failures::ByKind) {
  return [&services, work = std::move(work), failures](const Request& request) {
    StoredSession session = request_session(services, request);
    auto context = request_context(services, request, session);
    auto response = work(request, context);
    return finish(services, session, failures, std::move(response));
  };
}

// An operation's answer is about one visitor at one moment, and its declared type is the
// only one a browser may take it for.
Response operation_answer(Response response) {
  for (const auto& [name, value] :
       {std::pair{"Cache-Control", "no-store"}, std::pair{"X-Content-Type-Options", "nosniff"}})
    if (!response.header(name)) response.headers.emplace_back(name, value);
  return response;
}

// Runs a quick operation where nothing may wait: nothing when it would wait, which a worker
// then runs again.
Route::Quick quick_with_session(const Services& services,
                                const ventrel::server::Operation& operation) {
  return [&services, &operation](const Request& request) -> std::optional<Response> {
    if (auto refused = refusal(request, services, Guard::SignedIn)) return refused;
    StoredSession session = request_session(services, request);
    auto context = request_context(services, request, session);
    context.may_wait = false;
    auto outcome = ventrel::server::run(request, context, operation.invoke);
    if (!outcome && outcome.error().kind == ventrel::ErrorKind::WouldWait) return std::nullopt;
    auto response = ventrel::server::respond(operation.path, request, context, std::move(outcome));
    keep_cookies_home(request, services, response);
    return operation_answer(finish(services, session, Failures::ByKind, std::move(response)));
  };
}

// "/about/" is the page "/about": a permanent redirect there, query kept. Only to a path of
// this site: "//elsewhere/" stays where it is (and finds no page).
std::optional<Response> without_trailing_slash(const Request& request) {
  if (request.path.size() < 2 || !request.path.ends_with('/')) return std::nullopt;
  std::string target = request.path;
  while (target.size() > 1 && target.ends_with('/')) target.pop_back();
  if (!same_site_path(target)) return std::nullopt;
  if (!request.query.empty()) target += "?" + request.query;
  Response response{308, {{"Content-Type", "text/plain"}}, {}};
  response.headers.emplace_back("Location", std::move(target));
  return response;
}

PageSettings page_settings(const Services& services) {
  PageSettings settings{services.secure_cookies, std::nullopt, services.seal,
                        services.oidc != nullptr};
  if (services.hero != nullptr)
    if (const auto hero = services.hero->load())
      settings.hero_src = std::string(kHeroPrefix) + hero->path;
  if (services.live != nullptr) {
    settings.preview_version = services.live->version();
    settings.preview_failure = services.live->failure();
  }
  return settings;
}

// A failure's body stays the operation's own; beside it the host says what a visitor may
// read (the script shows that), with the reference the detail is logged under.
void explain_failure(Response& response, std::string_view path) {
  if (response.status < 400) return;
  const auto bar = response.body.find('|');
  const auto failure = visitor_failure(
      path, bar == std::string::npos ? response.body : response.body.substr(bar + 1));
  std::string notice;
  ventrel::form::append_encoded(notice, failure.text);
  response.headers.emplace_back("Ventrel-Notice", std::move(notice));
  if (!failure.concerns.empty())
    response.headers.emplace_back("Ventrel-Concerns", failure.concerns);
  if (!failure.reference.empty())
    response.headers.emplace_back("Ventrel-Reference", failure.reference);
}

RouteHandler operation_route(const Services& services,
                             const ventrel::server::Operation& operation) {
  // A submission also hands the browser its new chain and a receipt for the next page.
  const bool submits = operation.path == "/api/submit_answer";
  auto handler = guarded(
      services, Guard::SignedIn,
      with_session(services, [&services, &operation, submits](
                                 const Request& request, const ventrel::server::Context& context) {
        auto response = operation.handler(request, context);
        if (submits) remember_submission(response, request, context, page_settings(services));
        explain_failure(response, operation.path);
        return response;
      }));
  return [handler = std::move(handler)](const Request& request) {
    return operation_answer(handler(request));
  };
}

void front_end_routes(Router& router, const Services& services) {
  constexpr auto now = Route::Runs::Now;
  const auto page = with_session(
      services,
      [&services](const Request& request, const ventrel::server::Context& context) {
        if (auto moved = without_trailing_slash(request)) return std::move(*moved);
        auto response = render_page(request, context, page_settings(services));
        if (request.method == "HEAD") response.body.clear();
        return response;
      },
      Failures::OfPage);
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
  router.exact("POST", std::string(kAnswerFormPath),
               guarded(services, Guard::Every,
                       with_session(services, [&services](const Request& request,
                                                          const ventrel::server::Context& context) {
                         return answer_form_post(request, context, page_settings(services));
                       })));
  router.exact("POST", std::string(kSelfTransitionFormPath),
               guarded(services, Guard::Every,
                       with_session(services, [&services](const Request& request,
                                                          const ventrel::server::Context& context) {
                         return self_transition_form_post(request, context,
                                                          page_settings(services));
                       })));
  router.exact("POST", std::string(kDeskFormPath),
               guarded(services, Guard::Every,
                       with_session(services, [](const Request& request,
                                                 const ventrel::server::Context& context) {
                         return desk_form_post(request, context);
                       })));
  // The host's own prefixes are never pages: an unknown path there is a plain 404.
  for (const std::string prefix : {"/api/", "/auth/", "/form/"})
    router.prefix(
        std::string(kAnyMethod), prefix,
        [](const Request&) { return plain_text(404, "not found"); }, now);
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
  if (best == nullptr) return Dispatch{plain_text(404, "not found")};

  std::string allow;
  for (const auto& route : routes_) {
    if (route.match != best->match || route.path != best->path) continue;
    if (route.method == kAnyMethod || route.method == request.method) {
      if (route.runs == Route::Runs::Now) return Dispatch{route.handler(request), {}, route.path};
      if (route.runs == Route::Runs::Quick && route.quick)
        if (auto answered = route.quick(request))
          return Dispatch{std::move(*answered), {}, route.path};
      return Dispatch{std::nullopt, &route.handler, route.path};
    }
    if (!allow.empty()) allow += ", ";
    allow += route.method;
  }
  auto response = plain_text(405, "method not allowed");
  response.headers.emplace_back("Allow", std::move(allow));
  return Dispatch{std::move(response), {}, best->path};
}

Response Router::handle(const Request& request) const {
  auto found = dispatch(request);
  // When there is no immediate response, dispatch has always set the handler, so one of the two is
  // there to use.
  return found.now ? std::move(*found.now) : (*found.later)(request);
}

Router host_routes(const Services& services) {
  Router router;
  constexpr auto now = Route::Runs::Now;
  // Only a closed NATS connection is beyond recovery; a lost one is being retried.
  router.exact(
      std::string(kAnyMethod), "/livez",
      [&services](const Request&) {
        return nats_closed(services) ? plain_text(503, "NATS connection closed")
                                     : plain_text(200, "ok");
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
        return missing.empty() ? plain_text(200, "ready") : retry_later(plain_text(503, missing));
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
  // A refused sign-in is a page of the site, with the visitor's session as any page has it.
  auto notice = [&services](const Request& request, int status, std::string_view title,
                            std::string_view message, std::string_view label,
                            std::string_view address, bool post) {
    const auto cookies = request.header("cookie");
    StoredSession session(services.sessions,
                          cookies ? session_id_from_cookies(*cookies) : std::nullopt);
    ventrel::server::Context context{services.state, &session};
    return render_notice(request, context, page_settings(services), status, title, message,
                         {std::string(label), std::string(address), post});
  };
  const auto sign_in = std::make_shared<const SignIn>(services.oidc, services.sessions,
                                                      services.secure_cookies, std::move(notice));
  const auto sign_in_route = [sign_in](const Request& request) { return sign_in->handle(request); };
  router.exact("GET", "/auth/login", sign_in_route);
  router.exact("GET", "/auth/callback", sign_in_route);
  router.exact("POST", "/auth/logout", guarded(services, Guard::Every, sign_in_route));
  router.exact("GET", "/auth/logout", sign_in_route);
  for (const auto& operation : ventrel::server::operations()) {
    Route route{std::string(operation.method), operation.path, Route::Match::Exact,
                operation_route(services, operation), operation.runs};
    if (operation.runs == Route::Runs::Quick) route.quick = quick_with_session(services, operation);
    router.add(std::move(route));
  }
  if (services.live != nullptr)
    router.exact(
        "GET", std::string(kPreviewPath),
        [&services](const Request&) { return services.live->serve(); }, now);
  front_end_routes(router, services);
  return router;
}

}  // namespace host
