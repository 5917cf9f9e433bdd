#pragma once

#include <string>
#include <string_view>

namespace ventrel {

// The value in double quotes, with a backslash before '"' and '\' and control
// characters escaped (\n, \t, \r, \0, \u{1b}), as messages show inserted values.
[[nodiscard]] std::string quoted_form(std::string_view text);

}  // namespace ventrel
