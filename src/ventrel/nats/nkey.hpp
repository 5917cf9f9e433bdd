#pragma once

// NATS nkeys: Ed25519 keys written in base32 with a one-letter kind prefix and a CRC-16
// check. A user's seed ("SU…") is the secret; the server knows the user by the public key
// ("U…") derived from it.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ventrel/support/error.hpp"

namespace ventrel::nats {

// An nkey as text: `bytes` (kind prefix and key) with their CRC-16 check, in base32.
[[nodiscard]] std::string encode_key(std::vector<std::uint8_t> bytes);

// The public key ("U…") of a user's seed ("SU…"). The failure never quotes the seed.
[[nodiscard]] Result<std::string> user_public_key(std::string_view seed);

// The user seed in a file: the file is the seed alone, or holds it among other lines (the
// block "-----BEGIN USER NKEY SEED-----" of a .creds file). The failure names the file,
// never its content.
[[nodiscard]] Result<std::string> read_user_seed(const std::string& path);

}  // namespace ventrel::nats
