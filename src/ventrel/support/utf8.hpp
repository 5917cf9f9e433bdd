#pragma once

#include <string>
#include <string_view>

namespace ventrel::utf8 {

// Whether the bytes are well-formed UTF-8 (no surrogates, no overlong forms, nothing
// above U+10FFFF).
[[nodiscard]] bool is_valid(std::string_view bytes);

// Appends the bytes decoded as UTF-8, each maximal ill-formed subsequence replaced by
// U+FFFD, the way browsers decode text.
void append_replacing_invalid(std::string& out, std::string_view bytes);

}  // namespace ventrel::utf8
