#pragma once

#include <string>
#include <string_view>

namespace ventrel::support {

// The project's version, with `git describe` of the sources it was built from when known:
// "0.7.0 (git 6b42ffa1c2d3-dirty)".
[[nodiscard]] std::string_view build_version();

// The version of Debian's libjq package the build found, or "unknown": libjq has no call
// that tells its own.
[[nodiscard]] std::string_view jq_package_version();

// "libcurl 7.88.1 (OpenSSL/3.0.15)", as the libcurl this process runs with reports itself.
[[nodiscard]] std::string curl_version();

// "OpenSSL 3.0.15 3 Sep 2024", from the library the process runs with.
[[nodiscard]] std::string openssl_version();

}  // namespace ventrel::support
