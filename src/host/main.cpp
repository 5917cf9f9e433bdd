// ventrel-server: serves the registered operations over HTTP for one site.

#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <stop_token>
#include <string_view>
#include <thread>
#include <vector>

#include "host/http_server.hpp"
#include "host/json_log.hpp"
#include "host/options.hpp"
#include "host/sessions.hpp"
#include "host/signin.hpp"
#include "ventrel/auth/oidc.hpp"
#include "ventrel/content/check.hpp"
#include "ventrel/nats/native.hpp"
#include "ventrel/nats/stream.hpp"
#include "ventrel/server/registry.hpp"

namespace {

using ventrel::log::Level;
using ventrel::server::Request;
using ventrel::server::Response;

constexpr std::string_view kTarget = "ventrel_server";

std::optional<std::string> environment(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

Response plain(int status, std::string body) {
  return Response{status, {{"Content-Type", "text/plain"}}, std::move(body)};
}

void install(const ventrel::server::AppState& state, ventrel::content::Checked checked) {
  state.catalogue->store(
      std::make_shared<const ventrel::content::Catalogue>(std::move(checked.catalogue)));
  state.schemas->store(
      std::make_shared<const ventrel::aggregates::AggregateSchemas>(std::move(checked.schemas)));
  state.site->store(std::make_shared<const ventrel::content::SiteConfig>(std::move(checked.site)));
}

// The sign-in settings, or the line that says why they cannot be used.
std::expected<ventrel::auth::OidcSettings, std::string> oidc_settings(
    const host::Options& options) {
  ventrel::auth::OidcSettings settings;
  settings.issuer = *options.oidc_issuer;
  settings.client_id = options.oidc_client_id;
  settings.scopes = options.oidc_scopes;
  settings.groups_claim = options.oidc_groups_claim;
  std::string base = options.public_url;
  while (!base.empty() && base.back() == '/') base.pop_back();
  settings.redirect_uri = base + "/auth/callback";
  if (options.oidc_client_secret_file) {
    std::ifstream in(*options.oidc_client_secret_file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    if (!in) return std::unexpected("cannot read " + *options.oidc_client_secret_file);
    auto secret = text.str();
    while (!secret.empty() && (secret.back() == '\n' || secret.back() == '\r')) secret.pop_back();
    if (secret.empty()) return std::unexpected(*options.oidc_client_secret_file + " is empty");
    settings.client_secret = std::move(secret);
  } else {
    settings.client_secret = options.oidc_client_secret;
  }
  return settings;
}

// Reaches the provider in the background until discovery succeeds, waiting longer after
// each failure; the host serves everything but sign-in meanwhile.
void discover_until_reached(const std::stop_token& stop, ventrel::auth::Oidc& oidc) {
  std::mutex mutex;
  std::condition_variable_any wake;
  auto delay = std::chrono::seconds(1);
  for (;;) {
    auto found = oidc.discover();
    if (found) {
      ventrel::log::emit(Level::Info, kTarget, "sign-in provider discovered",
                         {{"issuer", oidc.settings().issuer}});
      return;
    }
    ventrel::log::emit(Level::Warn, kTarget, "sign-in provider unreachable; retrying",
                       {{"issuer", oidc.settings().issuer},
                        {"error", found.error().message},
                        {"retry_in_s", std::to_string(delay.count())}});
    std::unique_lock lock(mutex);
    wake.wait_for(lock, stop, delay, [] { return false; });
    if (stop.stop_requested()) return;
    delay = std::min(delay * 2, std::chrono::seconds(30));
  }
}

bool nats_connected(const ventrel::nats::Client& client) {
  return natsConnection_Status(client.handles().connection.get()) == NATS_CONN_STATUS_CONNECTED;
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

  auto checked = ventrel::content::load_checked(options.content);
  if (!checked) {
    std::cerr << ventrel::content::report_line(checked.error()) << '\n';
    return 1;
  }
  if (checked->warning) std::cerr << *checked->warning << '\n';
  host::install_json_log();

  auto client = ventrel::nats::connect(options.nats_url);
  if (!client) {
    ventrel::log::emit(Level::Error, kTarget, "cannot connect to NATS",
                       {{"url", options.nats_url}, {"error", client.error().message}});
    return 1;
  }
  if (auto s = ventrel::nats::ensure_stream(*client, "EVENTS", "events.>"); !s) {
    ventrel::log::emit(Level::Error, kTarget, "cannot set up the stream EVENTS",
                       {{"error", s.error().message}});
    return 1;
  }
  auto sessions = host::ensure_session_bucket(*client, options.session_ttl);
  if (!sessions) {
    ventrel::log::emit(Level::Error, kTarget, "cannot set up the session bucket",
                       {{"error", sessions.error().message}});
    return 1;
  }

  const ventrel::server::AppState state{
      *client,
      std::make_shared<ventrel::server::Replaceable<ventrel::content::Catalogue>>(nullptr),
      std::make_shared<ventrel::server::Replaceable<ventrel::aggregates::AggregateSchemas>>(
          nullptr),
      std::make_shared<ventrel::server::Replaceable<ventrel::content::SiteConfig>>(nullptr),
      options.gitea_base,
      options.public_url,
      ventrel::content::describe(options.content),
  };
  install(state, std::move(*checked));
  const bool secure_cookies = options.public_url.starts_with("https://");
  const auto public_origin = host::origin_of(options.public_url);

  std::shared_ptr<ventrel::auth::Oidc> oidc;
  if (options.oidc_issuer) {
    auto settings = oidc_settings(options);
    if (!settings) {
      ventrel::log::emit(Level::Error, kTarget, "cannot set up sign-in",
                         {{"error", settings.error()}});
      return 1;
    }
    oidc = std::make_shared<ventrel::auth::Oidc>(std::move(*settings));
  }
  const host::SignIn sign_in(oidc, *sessions, secure_cookies);
  std::jthread discovery;
  if (oidc)
    discovery =
        std::jthread([&oidc](const std::stop_token& stop) { discover_until_reached(stop, *oidc); });

  host::HttpHandlers handlers;
  handlers.immediate = [&](const Request& request) -> std::optional<Response> {
    if (request.path == "/livez") return plain(200, "ok");
    if (request.path == "/readyz") {
      std::string missing;
      const auto lacking = [&](std::string_view what) {
        missing += missing.empty() ? "not ready: " : "; ";
        missing += what;
      };
      if (state.site->load() == nullptr) lacking("no content loaded");
      if (!nats_connected(state.nats)) lacking("not connected to NATS");
      if (oidc && !oidc->discovered())
        lacking("sign-in provider not reached yet (" + oidc->settings().issuer + ")");
      return missing.empty() ? plain(200, "ready") : plain(503, missing);
    }
    // A browser on another site may send our cookie along with a post; such a post must
    // not act for the signed-in visitor.
    if (request.method == "POST" &&
        (request.path.starts_with("/api/") || request.path == "/auth/logout")) {
      const auto cookies = request.header("cookie");
      if (cookies && host::session_id_from_cookies(*cookies) &&
          host::cross_site(request, public_origin))
        return plain(403,
                     "Cross-site request refused: this request carries the session cookie "
                     "but comes from another site.");
    }
    if (host::SignIn::owns(request.path)) return std::nullopt;
    if (ventrel::server::find_operation(request.path) == nullptr) return plain(404, "not found");
    if (request.method != "POST") {
      auto response = plain(405, "method not allowed");
      response.headers.emplace_back("Allow", "POST");
      return response;
    }
    return std::nullopt;
  };
  handlers.work = [&](const Request& request) {
    if (host::SignIn::owns(request.path)) return sign_in.handle(request);
    const auto* operation = ventrel::server::find_operation(request.path);
    const auto cookies = request.header("cookie");
    // Reading never hands out a cookie: only writing a session record does.
    host::StoredSession session(*sessions,
                                cookies ? host::session_id_from_cookies(*cookies) : std::nullopt);
    const ventrel::server::Context context{state, &session};
    return operation->handler(request, context);
  };
  handlers.reload = [&] {
    auto reloaded = ventrel::content::load_checked(options.content);
    if (!reloaded) {
      ventrel::log::emit(Level::Error, kTarget, "content reload failed; keeping the old content",
                         {{"source", state.content_source},
                          {"error", ventrel::content::report_line(reloaded.error())}});
      return;
    }
    const auto questions = reloaded->catalogue.size();
    install(state, std::move(*reloaded));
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

  host::HttpConfig config{
      options.listen_host, options.listen_port,
      options.workers != 0 ? options.workers : std::max(2u, std::thread::hardware_concurrency()),
      std::chrono::seconds(10)};
  if (auto s = host::serve(config, handlers); !s) {
    ventrel::log::emit(Level::Error, kTarget, "cannot listen", {{"error", s.error().message}});
    return 1;
  }
  ventrel::log::emit(Level::Info, kTarget, "stopped");
  return 0;
}
