#pragma once

#include <string>
#include <string_view>

namespace ventrel::base64 {

enum class Padding { Keep, Drop };

// RFC 4648 section 5: the URL-safe alphabet.
[[nodiscard]] std::string url(std::string_view bytes, Padding padding);

}  // namespace ventrel::base64
