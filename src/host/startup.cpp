/*
 * Builds the running host from its options and already checked content, then serves until the
 * server stops. `Host::open` works in a fixed order: signing key, NATS, application state,
 * content, sign-in, readiness, routes, handlers, limits and last the content watcher; a failed
 * required step returns an error and destroys what was built so far. All of it lives in one
 * heap-allocated `Parts`, whose members refer to each other, so its address must not change. Later
 * reloads load new content aside and replace the shared pointers only once it has passed its
 * checks, so a failed one leaves the old content serving.
 */
#include "host/startup.hpp"

#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <stop_token>
#include <string_view>
#include <thread>
#include <vector>

#include "host/http_server.hpp"
#include "host/live.hpp"
#include "host/metrics.hpp"
#include "host/options.hpp"
#include "host/readiness.hpp"
#include "host/reloads.hpp"
#include "host/router.hpp"
#include "host/sessions.hpp"
#include "host/signin.hpp"
#include "host/web.hpp"
#include "ventrel/auth/oidc.hpp"
#include "ventrel/chain/node.hpp"
#include "ventrel/content/check.hpp"
#include "ventrel/content/gitea.hpp"
#include "ventrel/content/watch.hpp"
#include "ventrel/events/store/store.hpp"
#include "ventrel/nats/stream.hpp"
#include "ventrel/resource/fetch_gate.hpp"
#include "ventrel/resource/http_get.hpp"
#include "ventrel/resource/jq.hpp"
#include "ventrel/resource/listing.hpp"
#include "ventrel/server/registry.hpp"
#include "ventrel/support/log.hpp"
#include "ventrel/support/parallel.hpp"

namespace {

using ventrel::log::Level;
using ventrel::server::Request;

constexpr std::string_view kTarget = "ventrel_server";

// Each new object is complete before its pointer is stored, and a reader that still holds the old
// pointer keeps the old object alive. `state` is const because only what its holders point at is
// replaced.
void install(const ventrel::server::AppState& state, ventrel::content::Checked checked) {
  state.catalogue->store(
      std::make_shared<const ventrel::content::Catalogue>(std::move(checked.catalogue)));
  state.schemas->store(
      std::make_shared<const ventrel::aggregates::AggregateSchemas>(std::move(checked.schemas)));
  state.site->store(std::make_shared<const ventrel::content::SiteConfig>(std::move(checked.site)));
  // Loading and checking leave much freed memory behind, and a reload frees the old content
  // unless a request still reads it: give what is free back to the system now rather than
  // keep it resident.
  malloc_trim(0);
}

// 1 << 20 is 1048576 bytes, the 1 MiB named in the error below.
constexpr std::size_t kHeroLimit = 1 << 20;

// The site's hero module from the content source: beside the questions directory, or at
// the repository root of the branch. Without one (plain hero, or a failed read) nothing.
std::shared_ptr<const host::HeroModule> load_hero(const host::Options& options,
                                                  const ventrel::content::SiteConfig& site) {
  if (site.hero.kind != "module" || !site.hero.module) return nullptr;
  const std::string& path = *site.hero.module;
  // Starts as an error because there is no text yet; each branch below replaces it with the
  // module's text or with its own reason.
  ventrel::Result<std::string> text = std::unexpected(ventrel::Error{"no content source"});
  if (const auto* dir = std::get_if<ventrel::content::Directory>(&options.content)) {
    std::string questions = dir->questions;  // the content root is its parent
    while (questions.size() > 1 && questions.back() == '/') questions.pop_back();
    // Trailing slashes had to go first, since the parent of "content/questions/" would be
    // "content/questions" and not "content". A plain "questions" has an empty parent, which
    // becomes "." below.
    const auto root = std::filesystem::path(questions).parent_path();
    const auto file = (root.empty() ? std::filesystem::path(".") : root) / path;
    std::ifstream in(file, std::ios::binary);
    std::string bytes(kHeroLimit + 1, '\0');  // one byte more tells an oversized file
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // A file shorter than the buffer sets both eof and fail, which is the normal case. Fail
    // without eof means the file could not be opened or read.
    if (in.bad() || (!in && !in.eof())) {
      text = std::unexpected(ventrel::Error{"cannot read " + file.string()});
    } else {
      // Cuts the buffer to what was read: a 5-byte file leaves 5 bytes, while one over the limit
      // leaves 1048577 and fails the size check further down.
      bytes.resize(static_cast<std::size_t>(in.gcount()));
      text = std::move(bytes);
    }
  } else {
    const auto& repo = std::get<ventrel::content::RepositoryBranch>(options.content);
    const auto base = ventrel::content::gitea_api_base(repo.url);
    const auto owner_repo = ventrel::content::parse_owner_repo(repo.url);
    if (!base) {
      text = std::unexpected(base.error());
    } else if (!owner_repo) {
      text = std::unexpected(owner_repo.error());
    } else {
      // The limit comes to 2162688 bytes. A 1 MiB file takes 1398104 bytes in Base64, which leaves
      // 764584 for the rest of the answer.
      ventrel::http::Client client;
      // The contents answer carries the file again in Base64, hence twice the limit.
      client.set_limits({2 * kHeroLimit + 65536, 30000});
      text = ventrel::content::fetch_gitea_file(client, *base, owner_repo->owner, owner_repo->repo,
                                                repo.branch, path);
    }
  }
  // Needed for both sources: the directory read stops one byte past the limit, and the fetch limit
  // above has room for files larger than 1 MiB.
  if (text && text->size() > kHeroLimit)
    text = std::unexpected(ventrel::Error{"larger than 1 MiB"});
  // The failure goes no further than the log. Start-up continues without a module, and a reload
  // replaces the earlier module with nothing rather than keep it beside new content.
  if (!text) {
    ventrel::log::emit(Level::Error, kTarget, "cannot load the hero module; the hero stays plain",
                       {{"module", path}, {"error", text.error().message}});
    return nullptr;
  }
  return std::make_shared<const host::HeroModule>(host::HeroModule{path, std::move(*text)});
}

// Logs at warn every existing stream among `streams` whose replicas or storage differ from
// what this host would create; it is left as it is, since changing the copies or the storage
// of stored data is the operator's decision.
void warn_on_settings(const ventrel::nats::Client& client,
                      const std::vector<std::string>& streams) {
  for (const auto& name : streams) {
    const auto info = ventrel::nats::lookup_stream(client, name);
    // A failed lookup is passed over as well, so this check cannot hold up start-up or a reload.
    if (!info || !*info) continue;  // absent (made with the wanted settings when needed)
    const auto differs = ventrel::nats::settings_mismatch(client, **info);
    if (differs.empty()) continue;
    ventrel::log::emit(
        Level::Warn, kTarget, "stream settings differ from the configured ones; left unchanged",
        {{"stream", name},
         {"differs", differs},
         {"todo", "change the stream's replicas with a stream update (nats stream edit " + name +
                      " --replicas N), or set --replicas to match; storage cannot change in place: "
                      "copy the data to a new stream"}});
  }
}

// The streams behind the answer buckets the content names.
std::vector<std::string> answer_streams(const ventrel::content::Catalogue& catalogue) {
  // NATS keeps a key-value bucket in a stream named "KV_" plus the bucket. Two alternatives
  // recording as "votes" give one "KV_votes", at the place where it was first met.
  std::vector<std::string> names;
  for (const auto* question : catalogue.ordered())
    for (const auto& alternative : question->alternatives)
      if (alternative.record_as &&
          std::ranges::find(names, "KV_" + *alternative.record_as) == names.end())
        names.push_back("KV_" + *alternative.record_as);
  return names;
}

// Connects, sets up the stream and the session bucket; waits for NATS up to `wait`, one
// attempt a second, logging each failed one.
struct Storage {
  ventrel::nats::Client client;
  // Opened through a client with the shorter session deadline, unlike `client` above, which keeps
  // the general timeout.
  ventrel::nats::Bucket sessions;
};

// The connection's callbacks keep `health` and `metrics` for as long as they may run, which
// nats.c may do after the connection is gone.
std::optional<Storage> open_storage(const host::Options& options,
                                    const std::shared_ptr<host::NatsHealth>& health,
                                    const std::shared_ptr<host::Metrics>& metrics) {
  ventrel::nats::ConnectOptions connect;
  connect.timeout = std::chrono::milliseconds(options.nats_timeout_ms);
  connect.replicas = options.replicas;
  connect.security = options.nats_security;
  connect.connections = options.nats_connections;
  connect.on_event = [health, metrics](ventrel::nats::ConnectionEvent event,
                                       std::string_view reason) {
    // An empty reason adds no "error" field to the log line.
    const auto why = [&]() -> ventrel::log::Fields {
      if (reason.empty()) return {};
      return {{"error", std::string(reason)}};
    };
    using ventrel::nats::ConnectionEvent;
    switch (event) {
      case ConnectionEvent::Disconnected:
        // The state is recorded even while the host is quitting; just the log line is held back
        // then, as losing the connection is expected.
        health->up = false;
        metrics->nats_connected(false);
        if (!health->quitting)
          ventrel::log::emit(Level::Warn, kTarget, "NATS disconnected; reconnecting", why());
        break;
      case ConnectionEvent::Reconnected:
        health->up = true;
        metrics->nats_connected(true);
        metrics->nats_reconnected();
        ventrel::log::emit(Level::Info, kTarget, "NATS reconnected");
        break;
      case ConnectionEvent::Error:
        if (!health->quitting)
          ventrel::log::emit(Level::Warn, kTarget, "NATS reported an error", why());
        break;
      case ConnectionEvent::Closed:
        health->up = false;
        // nats.c does not reconnect a closed connection, so no case here resets this flag, whereas
        // `up` returns to true after a reconnect.
        health->closed = true;
        metrics->nats_connected(false);
        // At exit the log may already be gone when this runs.
        if (!health->quitting)
          ventrel::log::emit(Level::Warn, kTarget, "NATS connection closed", why());
        break;
    }
  };
  // Measured on the steady clock, so setting the system time does not change the wait. It is
  // tested only after a failed attempt, so a wait of 0 still makes one attempt.
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(options.nats_start_wait_ms);
  for (int attempt = 1;; ++attempt) {
    // One attempt covers the connection, the stream and the session bucket. A failure in any of
    // them drops this attempt's client, and the next attempt starts from a new connection.
    auto storage = [&]() -> ventrel::Result<Storage> {
      auto client = ventrel::nats::connect(options.nats_url, connect);
      if (!client) return std::unexpected(client.error());
      // Comes before the stream and the bucket are created, so it reports on what was already
      // there.
      warn_on_settings(*client, {std::string(ventrel::events::store::kStream),
                                 "KV_" + std::string(host::kSessionBucket),
                                 "KV_" + std::string(ventrel::chain::kBucket)});
      if (auto s = ventrel::nats::ensure_stream(*client, "EVENTS", "events.>"); !s)
        return ventrel::fail_with("setting up the stream EVENTS: ", s.error());
      // Session reads wait less than other calls: every signed-in request makes one.
      auto quick = ventrel::nats::with_deadline(
          *client, std::chrono::milliseconds(options.session_timeout_ms));
      if (!quick) return std::unexpected(quick.error());
      auto sessions = host::ensure_session_bucket(*quick, options.session_ttl);
      if (!sessions) return ventrel::fail_with("setting up the session bucket: ", sessions.error());
      return Storage{std::move(*client), std::move(*sessions)};
    }();
    if (storage) {
      // The callback has no case for the first connection, so the connected state is set here.
      health->up = true;
      metrics->nats_connected(true);
      return std::move(*storage);
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      // The URL may carry a user and password, which must not reach the log.
      ventrel::log::emit(Level::Error, kTarget, "cannot connect to NATS; giving up",
                         {{"url", ventrel::nats::without_userinfo(options.nats_url)},
                          {"attempt", std::to_string(attempt)},
                          {"error", storage.error().message}});
      return std::nullopt;
    }
    ventrel::log::emit(Level::Warn, kTarget, "waiting for NATS",
                       {{"url", ventrel::nats::without_userinfo(options.nats_url)},
                        {"attempt", std::to_string(attempt)},
                        {"error", storage.error().message}});
    // `now` was below the deadline, so the difference is positive. With 1.4 s left this sleeps 1
    // s, and with 0.4 s left it sleeps 0.4 s and then tries once more.
    std::this_thread::sleep_for(
        std::min<std::chrono::steady_clock::duration>(std::chrono::seconds(1), deadline - now));
  }
}

// The sign-in settings, or the line that says why they cannot be used.
std::expected<ventrel::auth::OidcSettings, std::string> oidc_settings(
    const host::Options& options) {
  ventrel::auth::OidcSettings settings;
  // The caller must have checked that an issuer is set; `Host::open` calls this only then.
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
    // Inserting an empty file sets the fail bit on `text` and not on `in`. So the test of `in`
    // below catches a file that cannot be opened, and an empty one gets its own message further
    // down.
    text << in.rdbuf();
    if (!in) return std::unexpected("cannot read " + *options.oidc_client_secret_file);
    // Line ends at the end of the file are not part of the secret: "abc\r\n" gives "abc". Spaces
    // stay, and a file of nothing but line ends counts as empty.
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
  // Guards no data; the condition variable needs a lock to wait on.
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
    // The predicate is never true, so either the delay or a stop request ends the wait. A stop
    // that arrives during `discover` takes effect here at once, without waiting out the delay.
    wake.wait_for(lock, stop, delay, [] { return false; });
    if (stop.stop_requested()) return;
    // The waits are 1, 2, 4, 8 and 16 seconds, then 30 each time.
    delay = std::min(delay * 2, std::chrono::seconds(30));
  }
}

// Logs a failure that stops start-up and gives it back as an error.
ventrel::Error stop_start(std::string_view message, ventrel::log::Fields fields,
                          const std::string& error) {
  // The fields go to the log only, while the returned error joins the message and its cause, as in
  // "cannot listen: " followed by the reason.
  ventrel::log::emit(Level::Error, kTarget, std::string(message), std::move(fields));
  return ventrel::Error{std::string(message) + ": " + error};
}

}  // namespace

namespace host {

// Declared in the order they are built: each reaches only those before it, and the threads
// stop (in reverse order) before anything they reach is gone.
struct Host::Parts {
  // A copy, because reloads and the access log read the options after `Host::open` has returned.
  Options options;
  Notify notify;
  // Shared with the NATS connection's callbacks (see `open_storage`).
  std::shared_ptr<Metrics> metrics_owned = std::make_shared<Metrics>();
  std::shared_ptr<NatsHealth> health_owned = std::make_shared<NatsHealth>();
  // The two references must follow the pointers they are taken from, as members are initialised in
  // the order of declaration.
  Metrics& metrics = *metrics_owned;
  NatsHealth& health = *health_owned;
  std::optional<Seal> seal;
  std::optional<Storage> storage;
  std::optional<ventrel::server::AppState> state;
  // Atomic because a reload may replace the module while requests are reading it.
  std::atomic<std::shared_ptr<const HeroModule>> hero;
  std::shared_ptr<ventrel::auth::Oidc> oidc;
  std::jthread discovery;
  LivePreview live;
  std::optional<NatsReadiness> readiness;
  std::jthread readiness_checks;
  std::optional<Services> services;
  std::optional<Router> router;
  HttpHandlers handlers;
  std::optional<Coalesced> reloads;
  HttpConfig config;
  // Declared last and therefore stopped and joined first, since its loop calls `handlers.reload`,
  // which reaches `reloads`.
  std::jthread watcher;

  void notify_state(const std::string& line) const {
    if (notify) notify(line);
  }
  void reload_once();
};

void Host::Parts::reload_once() {
  // Under systemd (Type=notify) `systemctl reload` waits until READY follows.
  notify_state("RELOADING=1");
  // The destructor sends READY on each way out, including the early return after a failed load, so
  // systemd is not left waiting for a reload that was refused.
  struct Ready {
    const Parts& parts;
    ~Ready() { parts.notify_state("READY=1"); }
  } ready{*this};
  auto reloaded = ventrel::content::load_checked(options.content, options.load);
  if (!reloaded) {
    metrics.content_reload_failed();
    if (options.watch) live.refused(ventrel::content::report_line(reloaded.error()));
    ventrel::log::emit(Level::Error, kTarget, "content reload failed; keeping the old content",
                       {{"source", state->content_source},
                        {"error", ventrel::content::report_line(reloaded.error())}});
    return;
  }
  // Counted now because `install` below moves the content away; the hero and the stream check read
  // it before that for the same reason.
  const auto questions = reloaded->catalogue.size();
  hero.store(load_hero(options, reloaded->site));
  warn_on_settings(state->nats, answer_streams(reloaded->catalogue));
  install(*state, std::move(*reloaded));
  metrics.content_installed();
  if (options.watch) live.loaded();
  ventrel::log::emit(Level::Info, kTarget, "content reloaded",
                     {{"source", state->content_source}, {"questions", std::to_string(questions)}});
}

ventrel::Result<std::unique_ptr<Host>> Host::open(const Options& options,
                                                  ventrel::content::Checked checked,
                                                  Notify notify) {
  // On the heap so that its address stays the same when the pointer moves into the Host; the
  // handlers and threads made below keep references into it.
  auto parts = std::make_unique<Parts>();
  Parts& p = *parts;
  p.options = options;
  p.notify = std::move(notify);
  {
    // The key and the NATS security settings are checked before connecting. `open_storage` retries
    // whatever fails, so a bad setting found there would use up the whole start wait.
    auto seal =
        options.signing_key_file ? Seal::from_file(*options.signing_key_file) : Seal::random();
    if (!seal)
      return std::unexpected(stop_start("cannot set up the signing key",
                                        {{"error", seal.error().message}}, seal.error().message));
    p.seal.emplace(std::move(*seal));
  }
  if (auto secured = ventrel::nats::check_security(options.nats_security); !secured)
    return std::unexpected(stop_start("cannot set up the NATS connection",
                                      {{"error", secured.error().message}},
                                      secured.error().message));
  p.storage = open_storage(options, p.health_owned, p.metrics_owned);
  // The cause is already in the log from `open_storage`, so this does not go through `stop_start`.
  if (!p.storage) return std::unexpected(ventrel::Error{"cannot connect to NATS"});

  // The three content holders start out null and are filled by `install` before any handler
  // exists. Unless set in the options, the fetch gate's numbers follow the workers: 8 workers give
  // 4 fetches at once and a queue limit of 2, and 1 worker gives 1 and 0.
  p.state.emplace(
      p.storage->client,
      std::make_shared<ventrel::server::Replaceable<ventrel::content::Catalogue>>(nullptr),
      std::make_shared<ventrel::server::Replaceable<ventrel::aggregates::AggregateSchemas>>(
          nullptr),
      std::make_shared<ventrel::server::Replaceable<ventrel::content::SiteConfig>>(nullptr),
      options.gitea_base, options.public_url, ventrel::content::describe(options.content),
      ventrel::resource::Settings{
          options.fetch, options.list, std::make_shared<ventrel::resource::JqPool>(options.jq),
          std::make_shared<ventrel::resource::FetchGate>(
              options.fetch_concurrency.value_or(std::max(1u, options.workers / 2)),
              options.fetch_queue_limit.value_or(options.workers / 4)),
          std::make_shared<ventrel::resource::Listings>()},
      ventrel::time::now_ms, options.max_transition_items, options.max_response_bytes,
      options.attempts);
  // Refers to the object inside `Parts`, so lambdas that capture it stay valid after this function
  // returns.
  const auto& state = *p.state;
  if (auto started = state.resources.jq->start(); !started)
    return std::unexpected(stop_start("cannot start the jq workers",
                                      {{"error", started.error().message}},
                                      started.error().message));
  if (!options.fetch.extra_ca_file.empty()) {
    if (auto loaded = ventrel::resource::check_ca_file(options.fetch.extra_ca_file); !loaded)
      return std::unexpected(
          stop_start("cannot read the extra certificate authorities",
                     {{"path", options.fetch.extra_ca_file}, {"error", loaded.error().message}},
                     loaded.error().message));
  }
  p.hero.store(load_hero(options, checked.site));
  warn_on_settings(state.nats, answer_streams(checked.catalogue));
  // Moves `checked` away, so the hero and the stream check above have to read it first.
  install(state, std::move(checked));
  p.metrics.content_installed();
  // Taken from the public URL, because behind a proxy that ends TLS the host itself sees plain
  // http. Browsers return a Secure cookie only over https, so it is not set for an http address.
  const bool secure_cookies = options.public_url.starts_with("https://");

  // Without an issuer `oidc` stays null and the sign-in routes answer 404.
  if (options.oidc_issuer) {
    auto settings = oidc_settings(options);
    if (!settings)
      return std::unexpected(
          stop_start("cannot set up sign-in", {{"error", settings.error()}}, settings.error()));
    p.oidc = std::make_shared<ventrel::auth::Oidc>(std::move(*settings));
  }
  // The thread holds its own share of the provider object, and start-up does not wait for it.
  // Until discovery succeeds the login and callback routes answer 503.
  if (p.oidc)
    p.discovery = std::jthread(
        [oidc = p.oidc](const std::stop_token& stop) { discover_until_reached(stop, *oidc); });

  // Readiness asks about every stream a request may write to: the events, the sessions, the
  // chain nodes and the answer buckets of the content now installed.
  p.readiness.emplace(
      state.nats,
      [&state] {
        // Built anew at each call, so buckets named by reloaded content are included. The flag is
        // true for the two streams that start-up sets up and false for those that may still be
        // absent.
        std::vector<NatsReadiness::Stream> streams{
            {std::string(ventrel::events::store::kStream), true},
            {"KV_" + std::string(kSessionBucket), true},
            {"KV_" + std::string(ventrel::chain::kBucket), false}};
        if (const auto catalogue = state.catalogue->load())
          for (auto& name : answer_streams(*catalogue)) streams.push_back({std::move(name), false});
        return streams;
      },
      std::chrono::milliseconds(options.nats_timeout_ms));
  // Runs once on this thread, so a first result exists before the services are built.
  p.readiness->check();
  p.readiness_checks = std::jthread(
      [&readiness = *p.readiness](const std::stop_token& stop) { readiness.run(stop); });

  p.services.emplace(state, p.storage->sessions, secure_cookies, p.oidc,
                     origin_of(options.public_url), &p.health, &p.metrics, options.max_form_pairs,
                     &p.hero, &*p.seal, options.watch ? &p.live : nullptr, &*p.readiness);
  p.router.emplace(host_routes(*p.services));

  auto& handlers = p.handlers;
  handlers.route = [&router = *p.router](const Request& request) {
    return router.dispatch(request);
  };
  // While one reload runs, any number of further SIGHUPs fold into one pending reload, so
  // at most one load is in memory beside the content being served.
  p.reloads.emplace([&p] { p.reload_once(); });
  // The watcher below calls this same handler, so its reloads are folded together with those asked
  // for by signal.
  handlers.reload = [&reloads = *p.reloads] { reloads.run(); };
  handlers.listening = [&p](const std::string& address) {
    std::string routes;
    for (const auto& operation : ventrel::server::operations()) {
      if (!routes.empty()) routes += ' ';
      routes += operation.path;
    }
    ventrel::log::emit(
        Level::Info, kTarget, "listening",
        {{"address", address}, {"source", p.state->content_source}, {"routes", routes}});
    // Started, for systemd: content is loaded and connections are taken. Whether NATS is
    // reachable is /readyz's to say, which a balancer follows while the process runs.
    p.notify_state("READY=1\nSTATUS=listening on " + address);
  };
  handlers.stopping = [&p] {
    p.notify_state("STOPPING=1");
    ventrel::log::emit(Level::Info, kTarget, "shutting down");
  };
  // Metrics count the request whether or not the access log is on. The logged path is the route
  // passed in, not `request.path`, and the elapsed seconds become milliseconds: 0.0125 s is
  // written as "12.500000".
  handlers.finished = [&p](const Request& request, std::string_view route, int status,
                           std::chrono::duration<double> elapsed, std::string_view peer) {
    p.metrics.request(route, status, elapsed);
    if (p.options.access_log)
      ventrel::log::emit(Level::Info, "ventrel_server::access", "request",
                         {{"method", request.method},
                          {"path", std::string(route)},
                          {"status", std::to_string(status)},
                          {"ms", std::to_string(elapsed.count() * 1000)},
                          {"client", std::string(peer)}});
  };
  handlers.in_flight = [&metrics = p.metrics](int delta) { metrics.in_flight(delta); };
  handlers.connections = [&metrics = p.metrics](int delta) { metrics.connections(delta); };

  auto& config = p.config;
  config.host = options.listen_host;
  config.port = options.listen_port;
  config.workers = options.workers;
  config.trusted_proxies = options.trusted_proxies;
  // One per core the host may run on: a cpuset or taskset narrows what the machine has.
  config.io_threads = options.io_threads != 0 ? options.io_threads : ventrel::parallel::cores();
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
    // A limit of 1024 leaves 960 for connections. At 128 or below half is taken instead, so 100
    // leaves 50 and a small limit is not used up by the reserve.
    const auto usable =
        limit.rlim_cur > 2 * kReserve ? limit.rlim_cur - kReserve : limit.rlim_cur / 2;
    // The cap is only ever lowered to fit. It stays as configured when the limit is unlimited or
    // cannot be read.
    if (config.max_connections > usable) {
      config.max_connections = static_cast<std::size_t>(usable);
      ventrel::log::emit(Level::Warn, kTarget, "connection cap lowered to fit the open-file limit",
                         {{"max_connections", std::to_string(config.max_connections)},
                          {"open_file_limit", std::to_string(limit.rlim_cur)}});
    }
  }
  // Set after the adjustment above, so the metric shows the cap in force.
  p.metrics.connection_limit(config.max_connections);
  config.max_connections_per_client = options.max_connections_per_client;
  // Live preview: a reload after every change to the content's files, once they are quiet.
  if (options.watch) {
    // Watching requires a content directory: std::get throws when the content is a repository
    // branch.
    auto watch = ventrel::content::ContentWatch::open(
        std::get<ventrel::content::Directory>(options.content).questions);
    if (!watch)
      return std::unexpected(stop_start("cannot watch the content",
                                        {{"error", watch.error().message}}, watch.error().message));
    // Started after `handlers.reload` is set, because the loop may call it straight away. The
    // watch moves into the thread's function and lives as long as the thread does; the loop ends
    // once `wait_for_change` returns false.
    p.watcher = std::jthread([&handlers, watch = std::move(*watch)](const std::stop_token& stop) {
      while (watch->wait_for_change(std::chrono::milliseconds(100), stop)) handlers.reload();
    });
    ventrel::log::emit(Level::Info, kTarget, "watching the content for changes",
                       {{"source", state.content_source}});
  }
  // Uses new because std::make_unique could not reach a private constructor. Only the pointer to
  // the parts moves, so the references into them still hold.
  return std::unique_ptr<Host>(new Host(std::move(parts)));
}

Host::Host(std::unique_ptr<Parts> parts) : parts_(std::move(parts)) {}

// Runs before the parts are destroyed, so a Host that never served also closes its NATS connection
// without log lines about it.
Host::~Host() {
  if (parts_) parts_->health.quitting = true;
}

// Both references point into the parts and are valid only while this Host exists.
const HttpConfig& Host::config() const { return parts_->config; }
const HttpHandlers& Host::handlers() const { return parts_->handlers; }

ventrel::Status Host::serve() {
  // Needs the namespace, since a plain `serve` would name this member function. The call returns
  // when the server has stopped or could not start.
  auto served = host::serve(parts_->config, parts_->handlers);
  // Set on success and failure alike, before the connection is torn down, so that the callback
  // stays silent from here on.
  parts_->health.quitting = true;
  if (!served)
    return std::unexpected(
        stop_start("cannot listen", {{"error", served.error().message}}, served.error().message));
  ventrel::log::emit(Level::Info, kTarget, "stopped");
  return {};
}

}  // namespace host
