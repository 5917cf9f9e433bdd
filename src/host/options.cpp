#include "host/options.hpp"

#include <charconv>
#include <chrono>
#include <cstdint>
#include <map>

namespace host {

namespace {

bool parse_number(std::string_view text, auto& out) {
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return !text.empty() && ec == std::errc{} && end == text.data() + text.size();
}

}  // namespace

std::optional<std::chrono::seconds> parse_duration(std::string_view text) {
  if (text.size() < 2) return std::nullopt;
  std::int64_t unit = 0;
  switch (text.back()) {
    case 's':
      unit = 1;
      break;
    case 'm':
      unit = 60;
      break;
    case 'h':
      unit = 3600;
      break;
    case 'd':
      unit = 86400;
      break;
    default:
      return std::nullopt;
  }
  std::int64_t count = 0;
  if (!parse_number(text.substr(0, text.size() - 1), count) || count <= 0) return std::nullopt;
  // Beyond ten years a lifetime is a mistake, and its nanoseconds would not fit in 64 bits.
  if (count > 3650 * 86400 / unit) return std::nullopt;
  return std::chrono::seconds(count * unit);
}

std::variant<Options, ShowHelp, UsageError> parse_options(
    std::span<const std::string_view> args, std::optional<std::string> (*env)(const char* name)) {
  // Environment first, so that the command line overrides it.
  static constexpr std::pair<std::string_view, const char*> kNames[] = {
      {"--path", "VENTREL_PATH"},
      {"--repo", "VENTREL_REPO"},
      {"--branch", "VENTREL_BRANCH"},
      {"--subdir", "VENTREL_SUBDIR"},
      {"--nats", "VENTREL_NATS_URL"},
      {"--replicas", "VENTREL_REPLICAS"},
      {"--listen", "VENTREL_LISTEN"},
      {"--gitea-base", "VENTREL_GITEA_BASE"},
      {"--public-url", "VENTREL_PUBLIC_URL"},
      {"--workers", "VENTREL_WORKERS"},
      {"--queue-limit", "VENTREL_QUEUE_LIMIT"},
      {"--max-connections", "VENTREL_MAX_CONNECTIONS"},
      {"--max-connections-per-client", "VENTREL_MAX_CONNECTIONS_PER_CLIENT"},
      {"--header-timeout-ms", "VENTREL_HEADER_TIMEOUT_MS"},
      {"--body-timeout-ms", "VENTREL_BODY_TIMEOUT_MS"},
      {"--idle-timeout-ms", "VENTREL_IDLE_TIMEOUT_MS"},
      {"--grace-ms", "VENTREL_GRACE_MS"},
      {"--max-form-pairs", "VENTREL_MAX_FORM_PAIRS"},
      {"--nats-timeout-ms", "VENTREL_NATS_TIMEOUT_MS"},
      {"--session-timeout-ms", "VENTREL_SESSION_TIMEOUT_MS"},
      {"--nats-start-wait-ms", "VENTREL_NATS_START_WAIT_MS"},
      {"--access-log", "VENTREL_ACCESS_LOG"},
      {"--fetch-timeout-ms", "VENTREL_FETCH_TIMEOUT_MS"},
      {"--fetch-max-bytes", "VENTREL_FETCH_MAX_BYTES"},
      {"--extra-ca-file", "VENTREL_EXTRA_CA_FILE"},
      {"--fetch-concurrency", "VENTREL_FETCH_CONCURRENCY"},
      {"--fetch-queue-limit", "VENTREL_FETCH_QUEUE_LIMIT"},
      {"--max-list-entries", "VENTREL_MAX_LIST_ENTRIES"},
      {"--max-list-bytes", "VENTREL_MAX_LIST_BYTES"},
      {"--nats-connections", "VENTREL_NATS_CONNECTIONS"},
      {"--jq-workers", "VENTREL_JQ_WORKERS"},
      {"--jq-timeout-ms", "VENTREL_JQ_TIMEOUT_MS"},
      {"--jq-memory-mib", "VENTREL_JQ_MEMORY_MIB"},
      {"--jq-max-output-bytes", "VENTREL_JQ_MAX_OUTPUT_BYTES"},
      {"--jq-worker", "VENTREL_JQ_WORKER"},
      {"--max-transition-items", "VENTREL_MAX_TRANSITION_ITEMS"},
      {"--max-file-bytes", "VENTREL_MAX_FILE_BYTES"},
      {"--load-threads", "VENTREL_LOAD_THREADS"},
      {"--fetches", "VENTREL_FETCHES"},
      {"--session-ttl", "VENTREL_SESSION_TTL"},
      {"--oidc-issuer", "VENTREL_OIDC_ISSUER"},
      {"--oidc-client-id", "VENTREL_OIDC_CLIENT_ID"},
      {"--oidc-client-secret-file", "VENTREL_OIDC_CLIENT_SECRET_FILE"},
      {"--oidc-scopes", "VENTREL_OIDC_SCOPES"},
      {"--oidc-groups-claim", "VENTREL_OIDC_GROUPS_CLAIM"},
  };
  std::map<std::string_view, std::string> given;
  for (const auto& [option, variable] : kNames)
    if (auto value = env(variable)) given[option] = std::move(*value);
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--help" || args[i] == "-h") return ShowHelp{};
    bool known = false;
    for (const auto& [option, variable] : kNames) known |= option == args[i];
    if (args[i] == "--oidc-client-secret")
      return UsageError{
          "--oidc-client-secret is not accepted: command lines are visible to every local user; "
          "use VENTREL_OIDC_CLIENT_SECRET or --oidc-client-secret-file"};
    if (!known) return UsageError{"unknown argument: " + std::string(args[i])};
    if (i + 1 == args.size()) return UsageError{"missing value after " + std::string(args[i])};
    given[args[i]] = std::string(args[i + 1]);
    ++i;
  }

  Options options;
  const auto value = [&](std::string_view option) -> const std::string* {
    const auto it = given.find(option);
    return it == given.end() ? nullptr : &it->second;
  };
  const auto* path = value("--path");
  const auto* repo = value("--repo");
  if (path && !path->empty()) {
    options.content = ventrel::content::Directory{*path};
  } else if (repo && !repo->empty()) {
    ventrel::content::RepositoryBranch branch{*repo};
    if (const auto* v = value("--branch")) branch.branch = *v;
    if (const auto* v = value("--subdir")) branch.subdir = *v;
    options.content = std::move(branch);
  } else {
    return UsageError{"no content given: use --path or --repo"};
  }
  if (const auto* v = value("--nats")) options.nats_url = *v;
  if (const auto* v = value("--gitea-base")) options.gitea_base = *v;
  if (const auto* v = value("--public-url")) options.public_url = *v;
  if (const auto* v = value("--listen")) {
    const auto colon = v->rfind(':');
    if (colon == std::string::npos || colon == 0 ||
        !parse_number(std::string_view(*v).substr(colon + 1), options.listen_port))
      return UsageError{"invalid --listen address " + *v + ": expected HOST:PORT"};
    options.listen_host = v->substr(0, colon);
    if (options.listen_host.size() > 2 && options.listen_host.front() == '[' &&
        options.listen_host.back() == ']')
      options.listen_host = options.listen_host.substr(1, options.listen_host.size() - 2);
  }
  // Positive whole numbers, each at most `max`.
  const auto positive = [&](std::string_view option, std::uint64_t max,
                            auto&& store) -> std::optional<UsageError> {
    const auto* v = value(option);
    if (v == nullptr) return std::nullopt;
    std::uint64_t number = 0;
    if (!parse_number(*v, number) || number == 0 || number > max)
      return UsageError{"invalid " + std::string(option) + " " + *v +
                        ": expected a number from 1 to " + std::to_string(max)};
    store(number);
    return std::nullopt;
  };
  using std::chrono::milliseconds;
  const std::optional<UsageError> errors[] = {
      // JetStream keeps at most five copies of a stream.
      positive("--replicas", 5, [&](auto n) { options.replicas = static_cast<int>(n); }),
      positive("--workers", 4096, [&](auto n) { options.workers = static_cast<unsigned>(n); }),
      positive("--queue-limit", 1'000'000, [&](auto n) { options.queue_limit = n; }),
      positive("--max-connections", 1'000'000, [&](auto n) { options.max_connections = n; }),
      positive("--max-connections-per-client", 1'000'000,
               [&](auto n) { options.max_connections_per_client = n; }),
      positive("--header-timeout-ms", 3'600'000,
               [&](auto n) { options.header_timeout_ms = static_cast<std::uint32_t>(n); }),
      positive("--body-timeout-ms", 3'600'000,
               [&](auto n) { options.body_timeout_ms = static_cast<std::uint32_t>(n); }),
      positive("--idle-timeout-ms", 3'600'000,
               [&](auto n) { options.idle_timeout_ms = static_cast<std::uint32_t>(n); }),
      positive("--grace-ms", 3'600'000,
               [&](auto n) { options.grace_ms = static_cast<std::uint32_t>(n); }),
      positive("--max-form-pairs", 1'000'000, [&](auto n) { options.max_form_pairs = n; }),
      positive("--nats-timeout-ms", 600'000,
               [&](auto n) { options.nats_timeout_ms = static_cast<std::uint32_t>(n); }),
      positive("--session-timeout-ms", 600'000,
               [&](auto n) { options.session_timeout_ms = static_cast<std::uint32_t>(n); }),
      positive("--nats-start-wait-ms", 3'600'000,
               [&](auto n) { options.nats_start_wait_ms = static_cast<std::uint32_t>(n); }),
      positive("--fetch-timeout-ms", 3'600'000,
               [&](auto n) { options.fetch.timeout = milliseconds(n); }),
      positive("--fetch-max-bytes", std::uint64_t{1} << 32,
               [&](auto n) { options.fetch.max_body_bytes = n; }),
      positive("--fetch-concurrency", 4096,
               [&](auto n) { options.fetch_concurrency = static_cast<unsigned>(n); }),
      positive("--fetch-queue-limit", 1'000'000,
               [&](auto n) { options.fetch_queue_limit = static_cast<std::size_t>(n); }),
      positive("--max-list-entries", 100'000'000,
               [&](auto n) { options.list.max_entries = static_cast<std::size_t>(n); }),
      positive("--max-list-bytes", std::uint64_t{1} << 34,
               [&](auto n) { options.list.max_bytes = static_cast<std::size_t>(n); }),
      positive("--nats-connections", 64,
               [&](auto n) { options.nats_connections = static_cast<unsigned>(n); }),
      positive("--jq-workers", 256, [&](auto n) { options.jq.workers = static_cast<unsigned>(n); }),
      positive("--jq-timeout-ms", 600'000, [&](auto n) { options.jq.timeout = milliseconds(n); }),
      positive("--jq-memory-mib", 65'536,
               [&](auto n) { options.jq.memory_bytes = static_cast<std::size_t>(n) << 20; }),
      positive("--jq-max-output-bytes", std::uint64_t{1} << 31,
               [&](auto n) { options.jq.max_output_bytes = n; }),
      positive("--max-transition-items", 1'000'000,
               [&](auto n) { options.max_transition_items = static_cast<std::size_t>(n); }),
      positive("--max-file-bytes", std::uint64_t{1} << 40,
               [&](auto n) { options.load.max_file_bytes = static_cast<std::size_t>(n); }),
      positive("--load-threads", 1024,
               [&](auto n) { options.load.threads = static_cast<unsigned>(n); }),
      positive("--fetches", 1024, [&](auto n) { options.load.fetches = static_cast<unsigned>(n); }),
  };
  for (const auto& error : errors)
    if (error) return *error;
  if (const auto* v = value("--access-log")) {
    if (*v == "on" || *v == "1" || *v == "true") {
      options.access_log = true;
    } else if (*v == "off" || *v == "0" || *v == "false" || v->empty()) {
      options.access_log = false;
    } else {
      return UsageError{"invalid --access-log value " + *v + ": expected on or off"};
    }
  }
  if (const auto* v = value("--extra-ca-file")) options.fetch.extra_ca_file = *v;
  if (const auto* v = value("--jq-worker")) options.jq.worker_path = *v;
  if (const auto* v = value("--session-ttl")) {
    const auto ttl = parse_duration(*v);
    if (!ttl) return UsageError{"invalid --session-ttl " + *v + ": expected a duration like 14d"};
    options.session_ttl = *ttl;
  }
  if (const auto* v = value("--oidc-issuer"); v && !v->empty()) options.oidc_issuer = *v;
  if (const auto* v = value("--oidc-client-id")) options.oidc_client_id = *v;
  if (const auto* v = value("--oidc-client-secret-file"); v && !v->empty())
    options.oidc_client_secret_file = *v;
  if (auto secret = env("VENTREL_OIDC_CLIENT_SECRET"); secret && !secret->empty())
    options.oidc_client_secret = std::move(*secret);
  if (const auto* v = value("--oidc-scopes")) options.oidc_scopes = *v;
  if (const auto* v = value("--oidc-groups-claim")) options.oidc_groups_claim = *v;
  if (options.oidc_issuer) {
    if (options.oidc_client_id.empty()) return UsageError{"--oidc-issuer needs --oidc-client-id"};
    if (options.public_url.empty())
      return UsageError{"--oidc-issuer needs --public-url: the provider sends visitors back there"};
    const auto padded = " " + options.oidc_scopes + " ";
    if (padded.find(" openid ") == std::string::npos)
      return UsageError{"--oidc-scopes must include openid"};
  }
  return options;
}

}  // namespace host
