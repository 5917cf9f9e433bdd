// ventrel-server: serves the registered operations over HTTP for one site.

#include <nats/nats.h>
#include <systemd/sd-daemon.h>

#include <algorithm>
#include <boost/version.hpp>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/json_log.hpp"
#include "host/options.hpp"
#include "host/startup.hpp"
#include "ventrel/content/check.hpp"
#include "ventrel/support/version.hpp"

namespace {

// Copies the variable into a string. One set to the empty string comes back as an empty value, not
// as nullopt, so in parse_options it still overrides the configuration file.
std::optional<std::string> environment(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

}  // namespace

int main(int argc, char** argv) {
  // Skips the program's name. The views point into argv, which outlives the parse.
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  const auto parsed = host::parse_options(args, environment);
  if (std::holds_alternative<host::ShowHelp>(parsed)) {
    std::cout << host::kUsage << '\n';
    return 0;
  }
  if (std::holds_alternative<host::ShowVersion>(parsed)) {
    namespace support = ventrel::support;
    std::string boost = BOOST_LIB_VERSION;
    // Boost spells its version with underscores between the numbers.
    std::ranges::replace(boost, '_', '.');
    std::cout << "ventrel-server " << support::build_version() << '\n'
              << "nats.c " << nats_GetVersion() << ", " << support::curl_version() << ", jq "
              << support::jq_package_version() << " (the Debian package built against), Boost "
              << boost << ", " << support::openssl_version() << '\n';
    return 0;
  }
  // Status 2 means the settings were wrong; 1 means that loading, opening or serving failed.
  if (const auto* usage = std::get_if<host::UsageError>(&parsed)) {
    std::cerr << usage->message << '\n' << host::kUsage << '\n';
    return 2;
  }
  const auto& options = std::get<host::Options>(parsed);
  if (options.print_config) {
    std::cout << host::print_config(options);
    return 0;
  }

  // The content is loaded before the JSON log is installed, so its errors and warnings reach
  // standard error as plain lines.
  auto checked = ventrel::content::load_checked(options.content, options.load);
  if (!checked) {
    std::cerr << ventrel::content::report_line(checked.error()) << '\n';
    return 1;
  }
  for (const auto& warning : checked->warnings) std::cerr << warning << '\n';
  // Stands before Host::open so that the events of opening and serving are written as JSON.
  host::install_json_log();
  // Each failure is logged where it happens.
  auto server = host::Host::open(options, std::move(*checked),
                                 [](const std::string& state) { sd_notify(0, state.c_str()); });
  if (!server) return 1;
  return (*server)->serve() ? 0 : 1;
}
