/*
 * Turns text and JSON values into the pieces a server-made page is written from. escape is the
 * base: it appends to a buffer the caller owns, and esc wraps it for use inside an expression. The
 * JSON readers do not escape, so their results must pass through esc before they reach HTML. Input
 * of an unexpected kind gives an empty or null result instead of an error.
 */
#include "host/page_kit.hpp"

#include "ventrel/support/ascii.hpp"

namespace host::page_kit {

using ventrel::json::Value;

void escape(std::string& out, std::string_view text) {
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
}

std::string esc(std::string_view text) {
  std::string out;
  escape(out, text);
  return out;
}

std::string text_of(const Value& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_null()) return "";
  return ventrel::json::dump(value);
}

std::string str(const Value& object, std::string_view key) {
  if (!object.is_object()) return "";
  const auto found = object.find(key);
  return found == object.end() || !found->is_string() ? "" : found->get<std::string>();
}

const Value& member(const Value& object, std::string_view key) {
  // Shared by every miss, so that the returned reference stays valid after the call.
  static const Value kNull;
  if (!object.is_object()) return kNull;
  const auto found = object.find(key);
  return found == object.end() ? kNull : *found;
}

std::string cell_text(const Value& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_object()) {
    for (const auto* key : {"label", "name", "title", "id"})
      if (const auto found = value.find(key); found != value.end() && found->is_string())
        return found->get<std::string>();
  }
  if (value.is_array()) {
    std::string joined;
    // The comma depends on what is joined so far: ["a","b"] gives "a, b", while an empty first
    // item adds no comma before the second.
    for (const auto& item : value) joined += (joined.empty() ? "" : ", ") + cell_text(item);
    return joined;
  }
  return text_of(value);
}

std::string humanise(std::string key) {
  for (char& c : key)
    if (c == '_') c = ' ';
  if (!key.empty()) key[0] = ventrel::ascii::to_upper(key[0]);
  return key;
}

}  // namespace host::page_kit
