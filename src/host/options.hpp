#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "ventrel/content/source.hpp"
#include "ventrel/resource/settings.hpp"

namespace host {

inline constexpr std::string_view kUsage =
    "usage: ventrel-server (--path <questions-dir> | --repo <gitea-url> [--branch main]\n"
    "                      [--subdir questions]) [--nats URL[,URL...]] [--replicas N]\n"
    "                      [--listen HOST:PORT]\n"
    "                      [--gitea-base URL] [--public-url URL] [--workers N]\n"
    "                      [--queue-limit N] [--max-connections N]\n"
    "                      [--max-connections-per-client N] [--header-timeout-ms MS]\n"
    "                      [--body-timeout-ms MS] [--idle-timeout-ms MS] [--grace-ms MS]\n"
    "                      [--max-form-pairs N] [--nats-timeout-ms MS]\n"
    "                      [--session-timeout-ms MS] [--nats-start-wait-ms MS]\n"
    "                      [--access-log on|off]\n"
    "                      [--fetch-timeout-ms MS] [--fetch-max-bytes N] [--extra-ca-file PATH]\n"
    "                      [--fetch-concurrency N] [--fetch-queue-limit N]\n"
    "                      [--max-list-entries N] [--max-list-bytes N] [--nats-connections N]\n"
    "                      [--jq-workers N] [--jq-timeout-ms MS] [--jq-memory-mib N]\n"
    "                      [--jq-max-output-bytes N] [--jq-worker PATH]\n"
    "                      [--max-transition-items N]\n"
    "                      [--max-file-bytes N] [--load-threads N] [--fetches N]\n"
    "                      [--session-ttl 14d] [--oidc-issuer URL --oidc-client-id ID\n"
    "                      [--oidc-client-secret-file PATH] [--oidc-scopes TEXT]\n"
    "                      [--oidc-groups-claim NAME]]\n"
    "Each option falls back to an environment variable: VENTREL_ and its name in capitals\n"
    "with underscores (VENTREL_PATH, VENTREL_NATS_URL for --nats, VENTREL_MAX_FORM_PAIRS...).\n"
    "--path wins over --repo. The client secret is read from VENTREL_OIDC_CLIENT_SECRET or\n"
    "the file, never from the command line.\n"
    "Durations are a whole number with a unit: 90s, 30m, 12h, 14d.";

struct Options {
  // Content: a local questions directory, or else a branch of a Gitea repository.
  ventrel::content::ContentSource content;
  // Loading it, at start and on SIGHUP: the largest file, threads, parallel fetches.
  ventrel::content::LoadSettings load;
  // One server, or several servers of one cluster separated by commas.
  std::string nats_url = "nats://127.0.0.1:4222";
  // Copies of the stream and buckets this host creates: 3 on a three-node cluster.
  int replicas = 1;
  std::string listen_host = "127.0.0.1";
  std::uint16_t listen_port = 8080;
  std::string gitea_base;
  // The address browsers use; "https://…" makes the session cookie Secure.
  std::string public_url;
  unsigned workers = 16;  // threads that run requests, which may wait on NATS
  std::size_t queue_limit = 1024;
  std::size_t max_connections = 4096;
  std::size_t max_connections_per_client = 256;
  std::uint32_t header_timeout_ms = 10000;
  std::uint32_t body_timeout_ms = 30000;
  std::uint32_t idle_timeout_ms = 30000;
  std::uint32_t grace_ms = 10000;
  std::size_t max_form_pairs = 1000;
  std::uint32_t nats_timeout_ms = 2000;      // every NATS call
  std::uint32_t session_timeout_ms = 500;    // reading a session record
  std::uint32_t nats_start_wait_ms = 30000;  // for NATS to answer at start
  bool access_log = false;
  // Outgoing resource fetches and the jq workers that shape their values.
  ventrel::resource::FetchSettings fetch;
  ventrel::resource::JqSettings jq;
  // Fetches running at once and waiting for a place; unset: half and a quarter of the workers.
  std::optional<unsigned> fetch_concurrency;
  std::optional<std::size_t> fetch_queue_limit;
  // Reading a whole bucket for a kv resource without a key.
  ventrel::resource::ListSettings list;
  // Connections to NATS, over which the workers are spread.
  unsigned nats_connections = 8;
  // The most answers one /api/transition_answers call may move.
  std::size_t max_transition_items = 1000;
  // How long a session record lives after it is written.
  std::chrono::seconds session_ttl = std::chrono::hours(24 * 14);
  // Sign-in with OpenID Connect: off without an issuer.
  std::optional<std::string> oidc_issuer;
  std::string oidc_client_id;
  // From the environment only: a command line is visible to every local user.
  std::optional<std::string> oidc_client_secret;
  std::optional<std::string> oidc_client_secret_file;
  std::string oidc_scopes = "openid profile email";
  std::string oidc_groups_claim = "groups";
};

struct ShowHelp {};
// A usage error, with the line to print before the usage text.
struct UsageError {
  std::string message;
};

// "90s", "30m", "12h", "14d": a positive whole number and a unit.
[[nodiscard]] std::optional<std::chrono::seconds> parse_duration(std::string_view text);

// Reads the arguments after the program name; `env` looks an environment variable up.
[[nodiscard]] std::variant<Options, ShowHelp, UsageError> parse_options(
    std::span<const std::string_view> args, std::optional<std::string> (*env)(const char* name));

}  // namespace host
