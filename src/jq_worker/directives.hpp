#pragma once

#include <optional>
#include <string_view>

namespace ventrel::jq_worker {

// The first word of a jq filter that would load a module or data file: an `import` or
// `include` directive, or the `modulemeta` builtin. Words are found as the engine's lexer
// finds them, outside strings and comments; one followed by ":" is an object key. Nothing
// when there is none.
[[nodiscard]] std::optional<std::string_view> module_loading_word(std::string_view filter);

}  // namespace ventrel::jq_worker
