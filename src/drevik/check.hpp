#pragma once

#include <ostream>

#include "drevik/cli.hpp"

namespace drevik {

// Loads the site the options name, runs every check, writes the report lines and
// answers the exit status: 0 when all checks pass, 1 on the first failure. The
// options name a local directory or a repository.
[[nodiscard]] int run_check(const Options& options, std::ostream& out, std::ostream& err);

}  // namespace drevik
