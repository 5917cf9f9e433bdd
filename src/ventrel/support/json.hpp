#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "ventrel/support/error.hpp"

namespace ventrel::json {

// A free-form JSON value held parsed. Objects keep members in byte order of names,
// so writing lists them in that order whatever order they arrived in.
using Value = nlohmann::json;

// The deepest nesting of arrays and objects that `parse` and `parse_unique` accept.
inline constexpr std::size_t kMaxDepth = 128;

// Parses JSON text; the failure carries the reader's description, or "nesting deeper than
// 128 levels".
[[nodiscard]] Result<Value> parse(std::string_view text);

// Parses JSON text like `parse`, but fails on an object that names a member twice
// ("duplicate field `name`"), where `parse` would keep the last one.
[[nodiscard]] Result<Value> parse_unique(std::string_view text);

// A JSON integer as a signed 64-bit one: nothing for another type or an unsigned value
// beyond its range.
[[nodiscard]] inline std::optional<std::int64_t> as_int64(const Value& value) {
  if (value.is_number_unsigned()) {
    const auto n = value.get<std::uint64_t>();
    if (n > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(n);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  return std::nullopt;
}

// Compact text of a free-form value: integers as integers, other numbers as
// `append_double` writes them.
[[nodiscard]] std::string dump(const Value& value);

// Appends a JSON string literal (quotes and escapes included).
void append_string(std::string& out, std::string_view text);

// Appends a double with the shortest digits that read back the same: plain decimal for
// 1e-5 <= |x| < 1e16 (".0" after an integral value), otherwise "1e16", "1.5e-7".
void append_double(std::string& out, double value);

// Writes compact JSON records with keys in the order the caller gives them.
class Writer {
 public:
  Writer& begin_object();
  Writer& end_object();
  Writer& begin_array();
  Writer& end_array();
  Writer& key(std::string_view name);

  Writer& string(std::string_view text);
  Writer& null();
  Writer& boolean(bool flag);
  Writer& integer(std::int64_t number);
  Writer& unsigned_integer(std::uint64_t number);
  Writer& number(double number);
  Writer& value(const Value& value);
  // JSON text encoded before, written as it stands.
  Writer& encoded(std::string_view json);

  Writer& optional_string(const std::optional<std::string>& text) {
    return text ? string(*text) : null();
  }

  [[nodiscard]] const std::string& text() const { return out_; }
  [[nodiscard]] std::string take() { return std::move(out_); }

 private:
  void separate();

  std::string out_;
  bool need_comma_ = false;
};

}  // namespace ventrel::json
