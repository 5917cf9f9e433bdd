#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace ventrel::base64 {

enum class Padding { Keep, Drop };

// RFC 4648 section 5: the URL-safe alphabet.
[[nodiscard]] std::string url(std::string_view bytes, Padding padding);

// The bytes `text` encodes in the URL-safe alphabet, with its padding or without; nothing
// when it is not such an encoding.
[[nodiscard]] std::optional<std::string> from_url(std::string_view text);
// The same in the standard alphabet (RFC 4648 section 4).
[[nodiscard]] std::optional<std::string> from_standard(std::string_view text);

}  // namespace ventrel::base64
