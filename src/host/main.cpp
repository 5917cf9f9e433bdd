// ventrel-server: serves the registered operations over HTTP for one site.

#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string_view>
#include <thread>
#include <vector>

#include "drevik/check.hpp"
#include "host/http_server.hpp"
#include "host/json_log.hpp"
#include "host/metrics.hpp"
#include "host/options.hpp"
#include "host/sessions.hpp"
#include "ventrel/nats/stream.hpp"
#include "ventrel/server/registry.hpp"

namespace {

using ventrel::log::Level;
using ventrel::server::Request;
using ventrel::server::Response;

constexpr std::string_view kTarget = "ventrel_server";
constexpr auto kSessionLifetime = std::chrono::hours(24 * 14);

std::optional<std::string> environment(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

Response plain(int status, std::string body) {
  return Response{status, {{"Content-Type", "text/plain"}}, std::move(body)};
}

// The site as the checker sees it, or the checker's failure line.
std::expected<drevik::Checked, drevik::CheckFailure> load(const host::Options& options) {
  drevik::Options check;
  check.path = options.path;
  check.repo = options.repo;
  check.branch = options.branch;
  check.subdir = options.subdir;
  return drevik::load_checked(check);
}

void install(const ventrel::server::AppState& state, drevik::Checked checked) {
  state.catalogue->store(
      std::make_shared<const ventrel::content::Catalogue>(std::move(checked.catalogue)));
  state.schemas->store(
      std::make_shared<const ventrel::aggregates::AggregateSchemas>(std::move(checked.schemas)));
  state.site->store(std::make_shared<const ventrel::content::SiteConfig>(std::move(checked.site)));
}

// What the NATS connection's callbacks report, read by the probes without locking. Lives
// as long as the process: nats.c may run the last callback after the connection is gone.
struct NatsHealth {
  std::atomic<bool> up = false;
  std::atomic<bool> closed = false;
  std::atomic<bool> quitting = false;  // the host closes the connection itself
};

Response with_retry_after(Response response) {
  response.headers.emplace_back("Retry-After", "1");
  return response;
}

// Connects, sets up the stream and the session bucket; waits for NATS up to `wait`, one
// attempt a second, logging each failed one.
struct Storage {
  ventrel::nats::Client client;
  ventrel::nats::Bucket sessions;
};

std::optional<Storage> open_storage(const host::Options& options, NatsHealth& health,
                                    host::Metrics& metrics) {
  ventrel::nats::ConnectOptions connect;
  connect.timeout = std::chrono::milliseconds(options.nats_timeout_ms);
  connect.on_event = [&health, &metrics](ventrel::nats::ConnectionEvent event) {
    using ventrel::nats::ConnectionEvent;
    switch (event) {
      case ConnectionEvent::Disconnected:
        health.up = false;
        metrics.nats_connected(false);
        if (!health.quitting)
          ventrel::log::emit(Level::Warn, kTarget, "NATS disconnected; reconnecting");
        break;
      case ConnectionEvent::Reconnected:
        health.up = true;
        metrics.nats_connected(true);
        metrics.nats_reconnected();
        ventrel::log::emit(Level::Info, kTarget, "NATS reconnected");
        break;
      case ConnectionEvent::Closed:
        health.up = false;
        health.closed = true;
        metrics.nats_connected(false);
        // At exit the log may already be gone when this runs.
        if (!health.quitting) ventrel::log::emit(Level::Warn, kTarget, "NATS connection closed");
        break;
    }
  };
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(options.nats_start_wait_ms);
  for (int attempt = 1;; ++attempt) {
    auto storage = [&]() -> ventrel::Result<Storage> {
      auto client = ventrel::nats::connect(options.nats_url, connect);
      if (!client) return std::unexpected(client.error());
      if (auto s = ventrel::nats::ensure_stream(*client, "EVENTS", "events.>"); !s)
        return ventrel::fail_with("setting up the stream EVENTS: ", s.error());
      // Session reads wait less than other calls: every signed-in request makes one.
      auto quick = ventrel::nats::with_deadline(
          *client, std::chrono::milliseconds(options.session_timeout_ms));
      if (!quick) return std::unexpected(quick.error());
      auto sessions = host::ensure_session_bucket(*quick, kSessionLifetime);
      if (!sessions) return ventrel::fail_with("setting up the session bucket: ", sessions.error());
      return Storage{std::move(*client), std::move(*sessions)};
    }();
    if (storage) {
      health.up = true;
      metrics.nats_connected(true);
      return std::move(*storage);
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      ventrel::log::emit(Level::Error, kTarget, "cannot connect to NATS; giving up",
                         {{"url", options.nats_url},
                          {"attempt", std::to_string(attempt)},
                          {"error", storage.error().message}});
      return std::nullopt;
    }
    ventrel::log::emit(Level::Warn, kTarget, "waiting for NATS",
                       {{"url", options.nats_url},
                        {"attempt", std::to_string(attempt)},
                        {"error", storage.error().message}});
    std::this_thread::sleep_for(
        std::min<std::chrono::steady_clock::duration>(std::chrono::seconds(1), deadline - now));
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  const auto parsed = host::parse_options(args, environment);
  if (std::holds_alternative<host::ShowHelp>(parsed)) {
    std::cout << host::kUsage << '\n';
    return 0;
  }
  if (const auto* usage = std::get_if<host::UsageError>(&parsed)) {
    std::cerr << usage->message << '\n' << host::kUsage << '\n';
    return 2;
  }
  const auto& options = std::get<host::Options>(parsed);

  auto checked = load(options);
  if (!checked) {
    std::cerr << checked.error().line << '\n';
    return 1;
  }
  if (checked->warning) std::cerr << *checked->warning << '\n';
  host::install_json_log();

  // Both live as long as the process (see NatsHealth).
  static auto* const metrics = new host::Metrics();
  static auto* const health = new NatsHealth();
  auto storage = open_storage(options, *health, *metrics);
  if (!storage) return 1;
  const auto& sessions = storage->sessions;

  const ventrel::server::AppState state{
      storage->client,
      std::make_shared<ventrel::server::Replaceable<ventrel::content::Catalogue>>(nullptr),
      std::make_shared<ventrel::server::Replaceable<ventrel::aggregates::AggregateSchemas>>(
          nullptr),
      std::make_shared<ventrel::server::Replaceable<ventrel::content::SiteConfig>>(nullptr),
      options.gitea_base,
      options.public_url,
      options.path ? *options.path : *options.repo + " (branch " + options.branch + ")",
  };
  install(state, std::move(*checked));
  metrics->content_installed();
  const bool secure_cookies = options.public_url.starts_with("https://");

  const auto route_of = [](std::string_view path) -> std::string_view {
    if (path == "/livez" || path == "/readyz" || path == "/metrics") return path;
    if (const auto* operation = ventrel::server::find_operation(path)) return operation->path;
    return "unmatched";
  };

  host::HttpHandlers handlers;
  handlers.immediate = [&](const Request& request) -> std::optional<Response> {
    // Probes read only atomics: they answer at once whatever NATS does.
    if (request.path == "/livez") {
      // Only a closed NATS connection is beyond recovery; a lost one is being retried.
      return health->closed ? plain(503, "NATS connection closed") : plain(200, "ok");
    }
    if (request.path == "/readyz") {
      const bool ready = state.site->load() != nullptr && health->up;
      return ready ? plain(200, "ready") : with_retry_after(plain(503, "not ready"));
    }
    if (request.path == "/metrics") {
      if (request.method != "GET") {
        auto response = plain(405, "method not allowed");
        response.headers.emplace_back("Allow", "GET");
        return response;
      }
      return Response{
          200, {{"Content-Type", std::string(host::kMetricsContentType)}}, metrics->text()};
    }
    if (ventrel::server::find_operation(request.path) == nullptr) return plain(404, "not found");
    if (request.method != "POST") {
      auto response = plain(405, "method not allowed");
      response.headers.emplace_back("Allow", "POST");
      return response;
    }
    return std::nullopt;
  };
  handlers.work = [&](const Request& request) {
    const auto* operation = ventrel::server::find_operation(request.path);
    const auto cookies = request.header("cookie");
    auto id = cookies ? host::session_id_from_cookies(*cookies) : std::nullopt;
    const bool fresh = !id;
    host::StoredSession session(sessions, std::move(id));
    ventrel::server::Context context{state, &session};
    context.max_form_pairs = options.max_form_pairs;
    auto response = operation->handler(request, context);
    if (const auto took = session.read_time()) metrics->session_read(*took);
    // A failure while storage is out of reach says "come back", not "broken".
    if (response.status == 500 && (session.store_failed() || !health->up)) {
      response.status = 503;
      response.headers.emplace_back("Retry-After", "1");
    }
    if (fresh)
      response.headers.emplace_back("Set-Cookie",
                                    host::session_cookie(host::new_session_id(), secure_cookies));
    return response;
  };
  handlers.reload = [&] {
    auto reloaded = load(options);
    if (!reloaded) {
      metrics->content_reload_failed();
      ventrel::log::emit(Level::Error, kTarget, "content reload failed; keeping the old content",
                         {{"source", state.content_source}, {"error", reloaded.error().line}});
      return;
    }
    const auto questions = reloaded->catalogue.size();
    install(state, std::move(*reloaded));
    metrics->content_installed();
    ventrel::log::emit(
        Level::Info, kTarget, "content reloaded",
        {{"source", state.content_source}, {"questions", std::to_string(questions)}});
  };
  handlers.listening = [&](const std::string& address) {
    std::string routes;
    for (const auto& operation : ventrel::server::operations()) {
      if (!routes.empty()) routes += ' ';
      routes += operation.path;
    }
    ventrel::log::emit(
        Level::Info, kTarget, "listening",
        {{"address", address}, {"source", state.content_source}, {"routes", routes}});
  };
  handlers.stopping = [] { ventrel::log::emit(Level::Info, kTarget, "shutting down"); };
  handlers.finished = [&](const Request& request, int status, std::chrono::duration<double> elapsed,
                          std::string_view peer) {
    const auto route =
        request.path.empty() ? std::string_view("unmatched") : route_of(request.path);
    metrics->request(route, status, elapsed);
    if (options.access_log)
      ventrel::log::emit(Level::Info, "ventrel_server::access", "request",
                         {{"method", request.method},
                          {"path", std::string(route)},
                          {"status", std::to_string(status)},
                          {"ms", std::to_string(elapsed.count() * 1000)},
                          {"client", std::string(peer)}});
  };
  handlers.in_flight = [](int delta) { metrics->in_flight(delta); };
  handlers.connections = [](int delta) { metrics->connections(delta); };

  host::HttpConfig config;
  config.host = options.listen_host;
  config.port = options.listen_port;
  config.workers = options.workers;
  config.queue_limit = options.queue_limit;
  config.grace = std::chrono::milliseconds(options.grace_ms);
  config.header_timeout = std::chrono::milliseconds(options.header_timeout_ms);
  config.body_timeout = std::chrono::milliseconds(options.body_timeout_ms);
  config.idle_timeout = std::chrono::milliseconds(options.idle_timeout_ms);
  config.max_connections = options.max_connections;
  // Keep descriptors for NATS, content reloads and logging: the cap on connections must
  // bite before the process runs out of them.
  if (rlimit limit{}; getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    constexpr rlim_t kReserve = 64;
    const auto usable =
        limit.rlim_cur > 2 * kReserve ? limit.rlim_cur - kReserve : limit.rlim_cur / 2;
    if (config.max_connections > usable) {
      config.max_connections = static_cast<std::size_t>(usable);
      ventrel::log::emit(Level::Warn, kTarget, "connection cap lowered to fit the open-file limit",
                         {{"max_connections", std::to_string(config.max_connections)},
                          {"open_file_limit", std::to_string(limit.rlim_cur)}});
    }
  }
  config.max_connections_per_client = options.max_connections_per_client;
  if (auto s = host::serve(config, handlers); !s) {
    ventrel::log::emit(Level::Error, kTarget, "cannot listen", {{"error", s.error().message}});
    health->quitting = true;
    return 1;
  }
  ventrel::log::emit(Level::Info, kTarget, "stopped");
  health->quitting = true;
  return 0;
}
