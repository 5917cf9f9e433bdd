#pragma once

#include <optional>
#include <ostream>
#include <string>

#include "drevik/cli.hpp"
#include "ventrel/aggregates/schema.hpp"
#include "ventrel/content/catalogue.hpp"
#include "ventrel/content/site.hpp"

namespace drevik {

// A site that passed every check, the built-in schema added.
struct Checked {
  ventrel::content::Catalogue catalogue;
  ventrel::aggregates::AggregateSchemas schemas;
  ventrel::content::SiteConfig site;
  // The advisory line, when event pages exist but nothing reads the events bucket.
  std::optional<std::string> warning;
};

// The report line of a failed load or check, exactly as the checker prints it.
struct CheckFailure {
  std::string line;
};

// Loads the site the options name and runs every check.
[[nodiscard]] std::expected<Checked, CheckFailure> load_checked(const Options& options);

// Loads the site the options name, runs every check, writes the report lines and
// answers the exit status: 0 when all checks pass, 1 on the first failure. The
// options name a local directory or a repository.
[[nodiscard]] int run_check(const Options& options, std::ostream& out, std::ostream& err);

}  // namespace drevik
