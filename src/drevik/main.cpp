#include <iostream>
#include <string_view>
#include <vector>

#include "drevik/check.hpp"
#include "drevik/cli.hpp"

int main(int argc, char** argv) {
  std::vector<std::string_view> args(argv + 1, argv + argc);
  const auto parsed = drevik::parse_args(args);
  if (const auto* unknown = std::get_if<drevik::UnknownArgument>(&parsed)) {
    std::cerr << "unknown argument: " << unknown->argument << '\n';
    return 2;
  }
  const auto& options = std::get<drevik::Options>(parsed);
  if (!options.path && !options.repo) {
    std::cerr << drevik::kUsage << '\n';
    return 2;
  }
  return drevik::run_check(options, std::cout, std::cerr);
}
