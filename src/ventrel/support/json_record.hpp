#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "ventrel/support/error.hpp"
#include "ventrel/support/json.hpp"

// Reading a stored JSON record field by field, with the messages every record reader gives:
// "missing field `name`" and "invalid type for field `name`: <found>, expected <what>".
// Records already stored name what they found in their own words, so the reader is told which:
//   FoundWording::Described  "found a string" / "found null"
//   FoundWording::TypeName   "string" / "null" (the JSON library's type name)
//   FoundWording::Omitted    nothing: "invalid type for field `name`: expected <what>"
namespace ventrel::json {

enum class FoundWording { Described, TypeName, Omitted };

class RecordReader {
 public:
  explicit constexpr RecordReader(FoundWording wording) : wording_(wording) {}

  // What `value` is, in this reader's wording (empty where it is omitted).
  [[nodiscard]] std::string found(const Value& value) const {
    if (wording_ == FoundWording::Omitted) return {};
    if (wording_ == FoundWording::TypeName) return value.type_name();
    switch (value.type()) {
      case Value::value_t::null:
        return "found null";
      case Value::value_t::boolean:
        return "found a boolean";
      case Value::value_t::string:
        return "found a string";
      case Value::value_t::array:
        return "found an array";
      case Value::value_t::object:
        return "found an object";
      default:
        return "found a number";
    }
  }

  // "invalid type: <found>, expected <expected>" for a record that is not an object.
  [[nodiscard]] Status expect_object(const Value& value, std::string_view expected) const {
    if (value.is_object()) return {};
    return fail("invalid type: " + found_then(value) + "expected " + std::string(expected));
  }

  [[nodiscard]] static Error missing(std::string_view name) {
    return Error{"missing field `" + std::string(name) + "`"};
  }

  [[nodiscard]] Error wrong_type(std::string_view name, const Value& value,
                                 std::string_view expected) const {
    return Error{"invalid type for field `" + std::string(name) + "`: " + found_then(value) +
                 "expected " + std::string(expected)};
  }

  // The field `name` of `object`, which must be there.
  [[nodiscard]] static Result<const Value*> field(const Value& object, std::string_view name) {
    const auto it = object.find(name);
    if (it == object.end()) return std::unexpected(missing(name));
    return &*it;
  }

  // The required string field `name` of `object`.
  [[nodiscard]] Status read_string(const Value& object, std::string_view name,
                                   std::string& out) const {
    const auto value = field(object, name);
    if (!value) return std::unexpected(value.error());
    if (!(*value)->is_string()) return std::unexpected(wrong_type(name, **value, "a string"));
    out = (*value)->get<std::string>();
    return {};
  }

  // `value` (the field `name`) as a signed 64-bit integer.
  [[nodiscard]] Status read_int64(const Value& value, std::string_view name,
                                  std::int64_t& out) const {
    const auto read = as_int64(value);
    if (!read) return std::unexpected(wrong_type(name, value, "a signed 64-bit integer"));
    out = *read;
    return {};
  }

  // `value` (the field `name`) as an unsigned 64-bit integer.
  [[nodiscard]] Status read_uint64(const Value& value, std::string_view name,
                                   std::uint64_t& out) const {
    if (value.is_number_unsigned()) {
      out = value.get<std::uint64_t>();
      return {};
    }
    if (value.is_number_integer() && value.get<std::int64_t>() >= 0) {
      out = static_cast<std::uint64_t>(value.get<std::int64_t>());
      return {};
    }
    return std::unexpected(wrong_type(name, value, "an unsigned 64-bit integer"));
  }

 private:
  // What was found and the comma after it, or nothing where that is omitted.
  [[nodiscard]] std::string found_then(const Value& value) const {
    if (wording_ == FoundWording::Omitted) return {};
    return found(value) + ", ";
  }

  FoundWording wording_;
};

}  // namespace ventrel::json
