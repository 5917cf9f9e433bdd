#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

// Bytes as lowercase hexadecimal, SHA-256 digests and random tokens.
namespace ventrel::digest {

// Each byte as two lowercase hexadecimal digits.
[[nodiscard]] std::string lower_hex(std::span<const unsigned char> bytes);

// The SHA-256 digest of `text` in lowercase hexadecimal (64 digits).
[[nodiscard]] std::string sha256_hex(std::string_view text);

// `bytes` bytes from the operating system's random source, base64url without padding; the
// process aborts when none can be had, since a guessable token would be worse.
[[nodiscard]] std::string random_token(std::size_t bytes = 32);

}  // namespace ventrel::digest
