#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace ventrel::utf8 {

// Whether the bytes are well-formed UTF-8 (no surrogates, no overlong forms, nothing
// above U+10FFFF).
[[nodiscard]] bool is_valid(std::string_view bytes);

// Appends the bytes decoded as UTF-8, each maximal ill-formed subsequence replaced by
// U+FFFD, the way browsers decode text.
void append_replacing_invalid(std::string& out, std::string_view bytes);

// The code point starting at `pos` (which must be inside `bytes`), advancing `pos`
// past it. An ill-formed subsequence reads as U+FFFD and is stepped over whole.
[[nodiscard]] std::uint32_t next_code_point(std::string_view bytes, std::size_t& pos);

}  // namespace ventrel::utf8
