/*
 * Turns the command line into Options in one pass from left to right and stops at the first
 * argument it cannot use. The outcome is a variant, so callers must ask which alternative they
 * hold before reading options. Nothing here checks that a path or repository was given:
 * content_source dereferences repo when path is unset, so the caller has to check that first.
 */
#include "drevik/cli.hpp"

#include <charconv>

namespace drevik {

namespace {

// For unsigned types from_chars takes no sign, so "-1" is refused, as are "0", "8k" (parsing stops
// before the k) and numbers too large for T.
template <class T>
std::optional<T> positive(std::string_view text) {
  T value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size() || value == 0) return std::nullopt;
  return value;
}

}  // namespace

std::variant<Options, UnknownArgument, InvalidValue> parse_args(
    std::span<const std::string_view> args) {
  Options options;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    const bool has_value = i + 1 < args.size();
    // Moves i onto the value, so the loop does not read it as an option; call it once, and only
    // when has_value holds.
    const auto value = [&] { return std::string(args[++i]); };
    if (arg == "--repo") {
      options.repo = has_value ? std::optional(value()) : std::nullopt;
    } else if (arg == "--path") {
      options.path = has_value ? std::optional(value()) : std::nullopt;
    } else if (arg == "--branch") {
      if (has_value) options.branch = value();
    } else if (arg == "--subdir") {
      if (has_value) options.subdir = value();
    } else if (arg == "--format") {
      if (!has_value) continue;
      const std::string text = value();
      if (text == "text")
        options.format = Format::Text;
      else if (text == "json")
        options.format = Format::Json;
      else if (text == "github")
        options.format = Format::Github;
      else if (text == "sarif")
        options.format = Format::Sarif;
      else
        return InvalidValue{std::string(arg), text, "text, json, github or sarif"};
    } else if (arg == "--all") {
      options.all = true;
    } else if (arg == "--watch") {
      options.watch = true;
    } else if (arg == "--max-file-bytes" || arg == "--fetches" || arg == "--threads") {
      if (!has_value) continue;
      const std::string text = value();
      // Parsed by the type of its field: where size_t has 64 bits, 5000000000 is a valid byte
      // limit but too large for --threads.
      if (arg != "--max-file-bytes") {
        const auto n = positive<unsigned>(text);
        if (!n) return InvalidValue{std::string(arg), text};
        (arg == "--fetches" ? options.settings.fetches : options.settings.threads) = *n;
      } else {
        const auto n = positive<std::size_t>(text);
        if (!n) return InvalidValue{std::string(arg), text};
        options.settings.max_file_bytes = *n;
      }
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
