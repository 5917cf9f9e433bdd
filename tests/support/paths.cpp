#include "support/paths.hpp"

namespace ventrel::testing {

std::filesystem::path source_dir() { return VENTREL_SOURCE_DIR; }
std::filesystem::path binary_dir() { return VENTREL_BINARY_DIR; }
std::filesystem::path shared_testdata() { return source_dir() / ".." / "shared" / "testdata"; }

}  // namespace ventrel::testing
