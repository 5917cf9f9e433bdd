#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "drevik/report.hpp"
#include "ventrel/content/source.hpp"

namespace drevik {

inline constexpr std::string_view kUsage =
    "usage: drevik --repo <gitea-url> [--branch main] [--subdir questions] | --path <local-dir>";

struct Options {
  std::optional<std::string> repo;
  std::string branch = "main";
  std::string subdir = "questions";
  std::optional<std::string> path;
  ventrel::content::LoadSettings settings;  // --max-file-bytes, --threads, --fetches
  Format format = Format::Text;             // --format
  bool all = false;                         // --all: every independent failure
  bool watch = false;                       // --watch: check again on every change
};

// The first argument that is none of the four options.
struct UnknownArgument {
  std::string argument;
};

// A setting given a value it does not take.
struct InvalidValue {
  std::string option;
  std::string value;
  std::string expected = "a positive whole number";
};

// Reads the arguments after the program name. An option takes the next argument
// whatever it looks like; with nothing after it, --repo and --path become unset
// while --branch, --subdir and --format keep their value. --all and --watch take none.
[[nodiscard]] std::variant<Options, UnknownArgument, InvalidValue> parse_args(
    std::span<const std::string_view> args);

// The content the options name: --path wins over --repo; one of them is set.
[[nodiscard]] ventrel::content::ContentSource content_source(const Options& options);

}  // namespace drevik
