#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace ventrel::testing {

struct RunResult {
  int status = -1;  // exit status, or 128 + signal number
  std::string out;
  std::string err;
};

// Runs a program to completion (argv[0] is its path, not searched for), standard input
// closed, capturing both output streams.
// `cwd`, when not empty, is the working directory of the child.
RunResult run(const std::vector<std::string>& argv, const std::filesystem::path& cwd = {});

// The built drevik binary.
std::filesystem::path drevik_path();

}  // namespace ventrel::testing
