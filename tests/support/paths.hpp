#pragma once

#include <filesystem>

namespace ventrel::testing {

// The repository's root, the build directory, and the test data kept in the repository.
std::filesystem::path source_dir();
std::filesystem::path binary_dir();
std::filesystem::path test_data();
// The built drevik binary.
std::filesystem::path drevik_path();

}  // namespace ventrel::testing
