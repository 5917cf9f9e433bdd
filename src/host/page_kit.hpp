#pragma once

// What every server-made page writes with: HTML escaping and the plain reading of the
// JSON values operations answer with.

#include <string>
#include <string_view>

#include "ventrel/support/json.hpp"

namespace host::page_kit {

// `text` with &, <, >, " and ' written as entities, for text and attribute values alike.
void escape(std::string& out, std::string_view text);
[[nodiscard]] std::string esc(std::string_view text);

// A value as a reader sees it: a string as itself, null as nothing, anything else as JSON.
[[nodiscard]] std::string text_of(const ventrel::json::Value& value);
// The string member `key` of an object; empty when there is none or it is no string.
[[nodiscard]] std::string str(const ventrel::json::Value& object, std::string_view key);
// The member `key` of an object; null when there is none.
[[nodiscard]] const ventrel::json::Value& member(const ventrel::json::Value& object,
                                                 std::string_view key);
// A list item or table cell: an object by its label (or name, title, id), a list joined.
[[nodiscard]] std::string cell_text(const ventrel::json::Value& value);
// "awaiting_summary" as "Awaiting summary".
[[nodiscard]] std::string humanise(std::string key);

}  // namespace host::page_kit
