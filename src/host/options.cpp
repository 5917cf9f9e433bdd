#include "host/options.hpp"

#include <charconv>
#include <map>

namespace host {

namespace {

bool parse_number(std::string_view text, auto& out) {
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return !text.empty() && ec == std::errc{} && end == text.data() + text.size();
}

}  // namespace

std::variant<Options, ShowHelp, UsageError> parse_options(
    std::span<const std::string_view> args, std::optional<std::string> (*env)(const char* name)) {
  // Environment first, so that the command line overrides it.
  static constexpr std::pair<std::string_view, const char*> kNames[] = {
      {"--path", "VENTREL_PATH"},
      {"--repo", "VENTREL_REPO"},
      {"--branch", "VENTREL_BRANCH"},
      {"--subdir", "VENTREL_SUBDIR"},
      {"--nats", "VENTREL_NATS_URL"},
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
  };
  std::map<std::string_view, std::string> given;
  for (const auto& [option, variable] : kNames)
    if (auto value = env(variable)) given[option] = std::move(*value);
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--help" || args[i] == "-h") return ShowHelp{};
    bool known = false;
    for (const auto& [option, variable] : kNames) known |= option == args[i];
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
  if (const auto* path = value("--path"); path && !path->empty()) options.path = *path;
  if (const auto* repo = value("--repo"); repo && !repo->empty()) options.repo = *repo;
  if (!options.path && !options.repo) return UsageError{"no content given: use --path or --repo"};
  if (const auto* v = value("--branch")) options.branch = *v;
  if (const auto* v = value("--subdir")) options.subdir = *v;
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
  const auto positive = [&](std::string_view option, auto& out) -> std::optional<UsageError> {
    const auto* v = value(option);
    if (v == nullptr) return std::nullopt;
    auto parsed = out;
    if (!parse_number(*v, parsed) || parsed == 0)
      return UsageError{"invalid " + std::string(option) + " value " + *v +
                        ": expected a positive number"};
    out = parsed;
    return std::nullopt;
  };
  for (auto error :
       {positive("--workers", options.workers), positive("--queue-limit", options.queue_limit),
        positive("--max-connections", options.max_connections),
        positive("--max-connections-per-client", options.max_connections_per_client),
        positive("--header-timeout-ms", options.header_timeout_ms),
        positive("--body-timeout-ms", options.body_timeout_ms),
        positive("--idle-timeout-ms", options.idle_timeout_ms),
        positive("--grace-ms", options.grace_ms),
        positive("--max-form-pairs", options.max_form_pairs),
        positive("--nats-timeout-ms", options.nats_timeout_ms),
        positive("--session-timeout-ms", options.session_timeout_ms),
        positive("--nats-start-wait-ms", options.nats_start_wait_ms)})
    if (error) return std::move(*error);
  if (const auto* v = value("--access-log")) {
    if (*v == "on" || *v == "1" || *v == "true") {
      options.access_log = true;
    } else if (*v == "off" || *v == "0" || *v == "false" || v->empty()) {
      options.access_log = false;
    } else {
      return UsageError{"invalid --access-log value " + *v + ": expected on or off"};
    }
  }
  return options;
}

}  // namespace host
