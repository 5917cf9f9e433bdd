#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ventrel/content/source.hpp"
#include "ventrel/nats/client.hpp"
#include "ventrel/resource/settings.hpp"
#include "ventrel/server/app_state.hpp"

namespace host {

inline constexpr std::string_view kUsage =
    "usage: ventrel-server [--config FILE] [--print-config] [--version]\n"
    "                      (--path <questions-dir> | --repo <gitea-url> [--branch main]\n"
    "                      [--subdir questions]) [--nats URL[,URL...]] [--replicas N]\n"
    "                      [--nats-creds FILE | --nats-nkey-seed FILE |\n"
    "                      --nats-user-password-file FILE] [--nats-tls-ca FILE]\n"
    "                      [--nats-tls-cert FILE --nats-tls-key FILE]\n"
    "                      [--listen HOST:PORT] [--trusted-proxy ADDR[,ADDR...]]\n"
    "                      [--gitea-base URL] [--public-url URL] [--workers N] [--io-threads N]\n"
    "                      [--queue-limit N] [--max-connections N]\n"
    "                      [--max-connections-per-client N] [--header-timeout-ms MS]\n"
    "                      [--body-timeout-ms MS] [--idle-timeout-ms MS] [--grace-ms MS]\n"
    "                      [--max-form-pairs N] [--nats-timeout-ms MS]\n"
    "                      [--session-timeout-ms MS] [--nats-start-wait-ms MS]\n"
    "                      [--access-log on|off] [--watch]\n"
    "                      [--fetch-timeout-ms MS] [--fetch-max-bytes N] [--extra-ca-file PATH]\n"
    "                      [--fetch-concurrency N] [--fetch-queue-limit N]\n"
    "                      [--max-list-entries N] [--max-list-bytes N] [--list-views N]\n"
    "                      [--nats-connections N]\n"
    "                      [--jq-workers N] [--jq-timeout-ms MS] [--jq-memory-mib N]\n"
    "                      [--jq-max-output-bytes N] [--jq-worker PATH]\n"
    "                      [--max-transition-items N] [--max-response-bytes N]\n"
    "                      [--attempts-per-client 20] [--attempts-per-answer 10]\n"
    "                      [--attempts-window 15m]\n"
    "                      [--max-file-bytes N] [--load-threads N] [--fetches N]\n"
    "                      [--session-ttl 14d] [--oidc-issuer URL --oidc-client-id ID\n"
    "                      [--oidc-client-secret-file PATH] [--oidc-scopes TEXT]\n"
    "                      [--oidc-groups-claim NAME]] [--signing-key-file PATH]\n"
    "Each option falls back to an environment variable: VENTREL_ and its name in capitals\n"
    "with underscores (VENTREL_PATH, VENTREL_NATS_URL for --nats, VENTREL_MAX_FORM_PAIRS...),\n"
    "then to the configuration file (--config or VENTREL_CONFIG: a YAML mapping of the\n"
    "options' names without the dashes, such as `grace-ms: 10000`), then to its default.\n"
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
  // Files that say who the host is to NATS and how the connection is secured.
  ventrel::nats::SecurityFiles nats_security;
  std::string listen_host = "127.0.0.1";
  std::uint16_t listen_port = 8080;
  std::string gitea_base;
  // The address browsers use; "https://…" makes the session cookie Secure.
  std::string public_url;
  unsigned workers = 16;    // threads that run requests, which may wait on NATS
  unsigned io_threads = 0;  // threads that read and write HTTP; 0: one per core
  // Load balancers or proxies (IP addresses) whose X-Forwarded-For names the client.
  std::vector<std::string> trusted_proxies;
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
  // Reload when the local content's files change, and show a failed reload on every page.
  bool watch = false;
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
  // The longest responses_json one submission may carry.
  std::size_t max_response_bytes = std::size_t{64} << 10;
  // Failed self transitions allowed per client address and per answer within the window.
  ventrel::server::AttemptLimits attempts;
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
  // Print the settings above, secrets redacted, instead of serving.
  bool print_config = false;
  // The key that signs failures carried back to a page; one of the process's own without it.
  std::optional<std::string> signing_key_file;
};

struct ShowHelp {};
struct ShowVersion {};
// A usage error, with the line to print before the usage text.
struct UsageError {
  std::string message;
};

// "90s", "30m", "12h", "14d": a positive whole number and a unit.
[[nodiscard]] std::optional<std::chrono::seconds> parse_duration(std::string_view text);

using ParsedOptions = std::variant<Options, ShowHelp, ShowVersion, UsageError>;

// A configuration file's text, or why it cannot be read.
using ReadFile = std::expected<std::string, std::string> (*)(const std::string& path);
[[nodiscard]] std::expected<std::string, std::string> read_config_file(const std::string& path);

// Reads the arguments after the program name; `env` looks an environment variable up and
// `read_file` reads the configuration file that --config or VENTREL_CONFIG names.
[[nodiscard]] ParsedOptions parse_options(std::span<const std::string_view> args,
                                          std::optional<std::string> (*env)(const char* name),
                                          ReadFile read_file = read_config_file);

// Every option's name as the command line spells it ("--grace-ms"), also the names a
// configuration file takes without the dashes.
[[nodiscard]] std::vector<std::string_view> option_names();

// The effective settings as a configuration file would give them, one `name: value` line
// each, every option included; secrets (a client secret, a password in a URL) redacted.
[[nodiscard]] std::string print_config(const Options& options);

}  // namespace host
