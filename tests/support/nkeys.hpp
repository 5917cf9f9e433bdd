#pragma once

// Keys and tokens for a nats-server that checks who connects, made as the NATS tools make
// them (nkeys: Ed25519 keys in base32 with a kind prefix and a CRC-16; JWTs signed with
// them), so that tests need no tool outside Debian.

#include <cstdint>
#include <string>

namespace ventrel::testing {

enum class NkeyKind : std::uint8_t { Operator = 14 << 3, Account = 0, User = 20 << 3 };

struct Nkey {
  std::string seed;        // "SO…", "SA…", "SU…"
  std::string public_key;  // "O…", "A…", "U…"
  std::string raw_seed;    // the 32 bytes of the Ed25519 private key
};

// A new random key of that kind.
[[nodiscard]] Nkey new_nkey(NkeyKind kind);

// A JWT whose claims are `claims` (a JSON object's members, without braces, besides jti,
// iat and iss, which this adds), signed by `issuer`.
[[nodiscard]] std::string sign_jwt(const Nkey& issuer, const std::string& claims);

// An operator, one account with JetStream and one user of it: the server configuration that
// trusts them (to add to a configuration file written in `dir`) and the user's .creds text.
struct OperatorSetup {
  std::string server_config;
  std::string creds;
};
[[nodiscard]] OperatorSetup operator_setup(const std::string& dir);

}  // namespace ventrel::testing
