#pragma once

#include <filesystem>

namespace ventrel::testing {

// The repository's root, the build directory, and the shared test data beside the checkout.
std::filesystem::path source_dir();
std::filesystem::path binary_dir();
std::filesystem::path shared_testdata();

}  // namespace ventrel::testing
