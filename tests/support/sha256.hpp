#pragma once

#include <string>

namespace ventrel::testing {

// The SHA-256 digest of `text` in lowercase hexadecimal, computed without the code under test.
[[nodiscard]] std::string sha256_hex(const std::string& text);

}  // namespace ventrel::testing
