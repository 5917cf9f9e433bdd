#pragma once

#include <string>
#include <vector>

namespace ventrel::testing {

struct ProcessResult {
  // The exit status, or 128 plus the signal that ended the process.
  int status = -1;
  std::string out;
  std::string err;
};

// Runs argv[0] (a path, not searched for) with the arguments that follow, standard
// input closed, and waits for it, capturing both output streams.
ProcessResult run_process(const std::vector<std::string>& argv);

}  // namespace ventrel::testing
