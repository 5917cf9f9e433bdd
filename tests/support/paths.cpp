/*
 * Derives the tests' paths from two directories fixed at build time by macros, for the sources and
 * the build.
 */
#include "support/paths.hpp"

namespace ventrel::testing {

std::filesystem::path source_dir() { return VENTREL_SOURCE_DIR; }
std::filesystem::path binary_dir() { return VENTREL_BINARY_DIR; }
std::filesystem::path test_data() { return source_dir() / "tests" / "data"; }
std::filesystem::path drevik_path() { return binary_dir() / "drevik"; }

}  // namespace ventrel::testing
