#pragma once

#include <filesystem>

namespace ventrel::testing {

// Certificates made with the `openssl` command in `dir` for TLS tests on 127.0.0.1: a CA
// (ca.pem, ca.key), a server certificate it signed for 127.0.0.1 and localhost (server.pem,
// server.key), a client certificate it signed (client.pem, client.key), and a CA that signed
// neither (other_ca.pem). Throws std::runtime_error when `openssl` fails.
struct Certificates {
  std::filesystem::path ca, server_cert, server_key, client_cert, client_key, other_ca;
};
[[nodiscard]] Certificates make_certificates(const std::filesystem::path& dir);

}  // namespace ventrel::testing
