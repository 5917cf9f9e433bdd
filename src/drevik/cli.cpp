#include "drevik/cli.hpp"

namespace drevik {

std::variant<Options, UnknownArgument> parse_args(std::span<const std::string_view> args) {
  Options options;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    const bool has_value = i + 1 < args.size();
    const auto value = [&] { return std::string(args[++i]); };
    if (arg == "--repo") {
      options.repo = has_value ? std::optional(value()) : std::nullopt;
    } else if (arg == "--path") {
      options.path = has_value ? std::optional(value()) : std::nullopt;
    } else if (arg == "--branch") {
      if (has_value) options.branch = value();
    } else if (arg == "--subdir") {
      if (has_value) options.subdir = value();
    } else {
      return UnknownArgument{std::string(arg)};
    }
  }
  return options;
}

ventrel::content::ContentSource content_source(const Options& options) {
  if (options.path) return ventrel::content::Directory{*options.path};
  return ventrel::content::RepositoryBranch{*options.repo, options.branch, options.subdir};
}

}  // namespace drevik
