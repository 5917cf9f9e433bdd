#pragma once

#include <cstddef>
#include <string_view>

namespace ventrel::json {

// Whether arrays and objects nest deeper than `limit` anywhere in the text; brackets inside
// strings do not count. Writing and hashing values recurse, so depth must stay bounded.
[[nodiscard]] bool nests_deeper_than(std::string_view text, std::size_t limit);

}  // namespace ventrel::json
