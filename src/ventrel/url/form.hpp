#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ventrel::form {

// Name and value pairs in the order they were written; names may repeat.
using Pairs = std::vector<std::pair<std::string, std::string>>;

// Decodes application/x-www-form-urlencoded bytes: pairs split at "&" (empty ones
// skipped), name and value at the first "=", "+" read as a space, percent-escapes
// decoded as bytes, and bytes that do not form UTF-8 replaced by U+FFFD. Never fails.
[[nodiscard]] Pairs parse(std::string_view bytes);

// Appends one name or value encoded for such a body or query: space as "+", every
// byte other than ASCII letters, digits and "*-._" as "%XX". Invalid UTF-8 in the text
// is written as U+FFFD.
void append_encoded(std::string& out, std::string_view text);

// The pairs as "name=value" joined by "&".
[[nodiscard]] std::string serialize(const Pairs& pairs);

}  // namespace ventrel::form
