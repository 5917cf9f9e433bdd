#pragma once

// The host's one route table: every path the host answers, the method each takes, and the
// handler that runs it. A request that matches no route's path gets 404; one that matches a
// path but not its method gets 405 with the path's methods in Allow.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/http_server.hpp"
#include "host/live.hpp"
#include "host/metrics.hpp"
#include "host/readiness.hpp"
#include "host/seal.hpp"
#include "host/web.hpp"
#include "ventrel/auth/oidc.hpp"
#include "ventrel/nats/key_value.hpp"
#include "ventrel/server/app_state.hpp"
#include "ventrel/server/http.hpp"
#include "ventrel/server/registry.hpp"

namespace host {

using RouteHandler = Handler;

// Matches any method (the probes answer whatever asks).
inline constexpr std::string_view kAnyMethod = "*";

struct Route {
  enum class Match {
    Exact,   // the path is the request's path
    Prefix,  // the path is a prefix of the request's path, e.g. "/assets/"
  };
  using Runs = ventrel::server::Runs;
  std::string method;
  std::string path;
  Match match = Match::Exact;
  RouteHandler handler;
  Runs runs = Runs::MayWait;
  // For a quick route: tried first on the thread that does HTTP, it answers what needs no
  // waiting and returns nothing for the rest, which `handler` then answers on a worker.
  using Quick =
      std::function<std::optional<ventrel::server::Response>(const ventrel::server::Request&)>;
  Quick quick = {};
};

class Router {
 public:
  void add(Route route);
  void exact(std::string method, std::string path, RouteHandler handler,
             Route::Runs runs = Route::Runs::MayWait);
  void prefix(std::string method, std::string path, RouteHandler handler,
              Route::Runs runs = Route::Runs::MayWait);

  // Finds the route for the request (an exact path wins over prefixes, a longer prefix over
  // a shorter one) without running anything that may wait: 404 and 405 are answered here,
  // and routes that run now are run.
  [[nodiscard]] Dispatch dispatch(const ventrel::server::Request& request) const;
  // Dispatches the request and runs whatever answers it on the calling thread.
  [[nodiscard]] ventrel::server::Response handle(const ventrel::server::Request& request) const;

 private:
  std::vector<Route> routes_;
};

// What the NATS connection's callbacks report, read by the probes without locking. The
// callbacks keep it: nats.c may run the last one after the connection is gone.
struct NatsHealth {
  std::atomic<bool> up = false;
  std::atomic<bool> closed = false;
  std::atomic<bool> quitting = false;  // the host closes the connection itself
};

// What the host's routes reach; outlives the router.
struct Services {
  const ventrel::server::AppState& state;
  const ventrel::nats::Bucket& sessions;
  bool secure_cookies = false;
  // Sign-in; without it the routes under /auth/ answer 404.
  std::shared_ptr<ventrel::auth::Oidc> oidc = nullptr;
  // The public URL's origin, against which cookie-authenticated posts are checked.
  std::string public_origin = {};
  // The connection's state as its callbacks report it; without it the probes ask the
  // connection.
  const NatsHealth* nats_health = nullptr;
  // Served at /metrics and fed by the operations' session reads; none without it.
  Metrics* metrics = nullptr;
  // The most name=value pairs an operation's form may carry.
  std::size_t max_form_pairs = ventrel::server::args::kDefaultMaxPairs;
  // The site's hero module, replaced on reload; without it /hero/ serves nothing.
  const std::atomic<std::shared_ptr<const HeroModule>>* hero = nullptr;
  // Signs the failures plain form posts carry back to their page; without it none is shown.
  const Seal* seal = nullptr;
  // Live preview (--watch): /_preview and every page's version and reload failure.
  const LivePreview* live = nullptr;
  // The background check of NATS and JetStream that /readyz follows; without it /readyz
  // follows the connection's state alone.
  const NatsReadiness* readiness = nullptr;
};

// The host's routes: the probes (/livez, /readyz), /metrics, sign-in under /auth/, every
// registered operation at its path, and the front end: its files under /assets/, the hero
// module under /hero/, plain-form answers at /form/answer and a page for any other GET.
[[nodiscard]] Router host_routes(const Services& services);

}  // namespace host
