#include <yaml.h>

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <string_view>
#include <vector>

#include "drevik/cli.hpp"
#include "drevik/heap.hpp"
#include "ventrel/content/check.hpp"
#include "ventrel/support/version.hpp"

namespace {

// Writes the report lines; 0 when every check passes, 1 on the first failure.
int report(
    const std::expected<ventrel::content::Checked, ventrel::content::CheckFailure>& checked) {
  if (!checked) {
    std::cerr << ventrel::content::report_line(checked.error()) << '\n';
    return 1;
  }
  for (const auto& warning : checked->warnings) std::cerr << warning << '\n';
  std::cout << "OK: " << checked->catalogue.size() << " question(s), " << checked->schemas.size()
            << " aggregate(s) valid\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string_view> args(argv + 1, argv + argc);
  if (std::ranges::find(args, "--version") != args.end()) {
    namespace support = ventrel::support;
    std::cout << "drevik " << support::build_version() << '\n'
              << "libyaml " << yaml_get_version_string() << ", " << support::curl_version() << ", "
              << support::openssl_version() << '\n';
    return 0;
  }
  const auto parsed = drevik::parse_args(args);
  if (const auto* unknown = std::get_if<drevik::UnknownArgument>(&parsed)) {
    std::cerr << "unknown argument: " << unknown->argument << '\n';
    return 2;
  }
  if (const auto* invalid = std::get_if<drevik::InvalidValue>(&parsed)) {
    std::cerr << "invalid value for " << invalid->option << ": " << invalid->value
              << " (expected a positive whole number)\n";
    return 2;
  }
  const auto& options = std::get<drevik::Options>(parsed);
  if (!options.path && !options.repo) {
    std::cerr << drevik::kUsage << '\n';
    return 2;
  }
  if (options.path) drevik::prepare_heap();
  const auto checked =
      ventrel::content::load_checked(drevik::content_source(options), options.settings);
  const int status = report(checked);
  // The report is written: end without freeing the content page by page, which for a
  // large site costs as much as a good share of checking it.
  std::cout.flush();
  std::cerr.flush();
  std::_Exit(status);
}
