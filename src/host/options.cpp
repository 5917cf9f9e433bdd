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
  if (const auto* v = value("--workers");
      v && (!parse_number(*v, options.workers) || options.workers == 0))
    return UsageError{"invalid --workers count " + *v + ": expected a positive number"};
  return options;
}

}  // namespace host
