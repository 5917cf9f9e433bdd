/*
 * Takes the checker from its arguments to an exit status: the parsed options choose the content,
 * check_content produces a report, and write_report prints it and gives the status. With --watch
 * the two steps repeat after each change; otherwise they run once and the process ends on the
 * spot. Arguments that cannot be used end with status 2 before any content is read.
 */
#include <yaml.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <string_view>
#include <vector>

#include "drevik/cli.hpp"
#include "drevik/heap.hpp"
#include "drevik/report.hpp"
#include "ventrel/content/check.hpp"
#include "ventrel/content/watch.hpp"
#include "ventrel/support/version.hpp"

int main(int argc, char** argv) {
  std::vector<std::string_view> args(argv + 1, argv + argc);
  // Looked for anywhere and before parsing, so --version works next to arguments that would be
  // refused.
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
    std::cerr << "invalid value for " << invalid->option << ": " << invalid->value << " (expected "
              << invalid->expected << ")\n";
    return 2;
  }
  const auto& options = std::get<drevik::Options>(parsed);
  if (!options.path && !options.repo) {
    std::cerr << drevik::kUsage << '\n';
    return 2;
  }
  const ventrel::content::CheckOptions check{options.all, options.format != drevik::Format::Text};
  const auto check_content = [&] {
    return ventrel::content::check_content(drevik::content_source(options), options.settings,
                                           check);
  };
  const auto write_report = [&](const ventrel::content::CheckReport& report) {
    return drevik::write_report(report, options.format, std::cout, std::cerr);
  };
  if (options.watch) {
    if (!options.path) {
      std::cerr << "--watch needs --path: only a local directory can be watched\n";
      return 2;
    }
    auto watch = ventrel::content::ContentWatch::open(*options.path);
    if (!watch) {
      std::cerr << "Error: " << watch.error().message << '\n';
      return 1;
    }
    // Checks again after every change, until interrupted.
    for (const std::stop_token never;;) {
      // The status is dropped: failing content does not end the watch.
      write_report(check_content());
      // Flushed before the wait, which may last long, so that a piped report is seen at once.
      std::cout.flush();
      std::cerr.flush();
      if (!(*watch)->wait_for_change(std::chrono::milliseconds(100), never)) return 1;
    }
  }
  // Must come before check_content, whose allocations are the ones meant to land on the prepared
  // heap.
  if (options.path) drevik::prepare_heap();
  // Held here, where it outlives the end below: the process ends without freeing the
  // content page by page, which for a large site costs as much as a good share of checking
  // it.
  const auto report = check_content();
  const int status = write_report(report);
  // _Exit runs no destructors and does not flush the streams, so buffered report text would be
  // lost without this.
  std::cout.flush();
  std::cerr.flush();
  std::_Exit(status);
}
