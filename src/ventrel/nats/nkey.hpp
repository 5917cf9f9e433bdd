#pragma once

// NATS nkeys: Ed25519 keys written in base32 with a one-letter kind prefix and a CRC-16
// check. A user's seed ("SU…") is the secret; the server knows the user by the public key
// ("U…") derived from it.

#include <string>
#include <string_view>

#include "ventrel/support/error.hpp"

namespace ventrel::nats {

// The public key ("U…") of a user's seed ("SU…"). The failure never quotes the seed.
[[nodiscard]] Result<std::string> user_public_key(std::string_view seed);

// The user seed in a file: the file is the seed alone, or holds it among other lines (the
// block "-----BEGIN USER NKEY SEED-----" of a .creds file). The failure names the file,
// never its content.
[[nodiscard]] Result<std::string> read_user_seed(const std::string& path);

}  // namespace ventrel::nats
