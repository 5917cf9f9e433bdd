#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ventrel/support/error.hpp"
#include "ventrel/support/fields.hpp"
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

  // Reads the declared fields of `object` in declaration order, stopping at the first
  // failure. A field is a string, a boolean, a signed or unsigned 64-bit integer, a list of
  // strings, a
  // free-form value (moved out of `object` when it may be changed) or a std::optional of
  // one of these, which also reads null as empty.
  template <class Object, class... T>
  [[nodiscard]] Status read_record(Object& object, fields::Field<T>... fields) const {
    return fields::read_in_order(
        [&](std::string_view name) {
          const auto it = object.find(name);
          return it == object.end() ? nullptr : &*it;
        },
        [](std::string_view name) { return missing(name); },
        [&](auto& value, auto& field) { return read_value(value, field.name, *field.out); },
        fields...);
  }

 private:
  // Each reader below names what the field must hold; `or_null` follows that where null is
  // allowed as well.
  [[nodiscard]] Status read_value(const Value& value, std::string_view name, std::string& out,
                                  std::string_view or_null = {}) const {
    if (!value.is_string())
      return std::unexpected(wrong_type(name, value, "a string" + std::string(or_null)));
    out = value.get<std::string>();
    return {};
  }

  [[nodiscard]] Status read_value(const Value& value, std::string_view name, std::int64_t& out,
                                  std::string_view or_null = {}) const {
    const auto read = as_int64(value);
    if (!read)
      return std::unexpected(
          wrong_type(name, value, "a signed 64-bit integer" + std::string(or_null)));
    out = *read;
    return {};
  }

  [[nodiscard]] Status read_value(const Value& value, std::string_view name, std::uint64_t& out,
                                  std::string_view or_null = {}) const {
    if (value.is_number_unsigned()) {
      out = value.get<std::uint64_t>();
      return {};
    }
    if (value.is_number_integer() && value.get<std::int64_t>() >= 0) {
      out = static_cast<std::uint64_t>(value.get<std::int64_t>());
      return {};
    }
    return std::unexpected(
        wrong_type(name, value, "an unsigned 64-bit integer" + std::string(or_null)));
  }

  [[nodiscard]] Status read_value(const Value& value, std::string_view name, bool& out,
                                  std::string_view or_null = {}) const {
    if (!value.is_boolean())
      return std::unexpected(wrong_type(name, value, "a boolean" + std::string(or_null)));
    out = value.get<bool>();
    return {};
  }

  // A list names the element at fault.
  [[nodiscard]] Status read_value(const Value& value, std::string_view name,
                                  std::vector<std::string>& out) const {
    constexpr std::string_view kExpected = "an array of strings";
    if (!value.is_array()) return std::unexpected(wrong_type(name, value, kExpected));
    out.clear();
    for (const auto& item : value) {
      if (!item.is_string()) return std::unexpected(wrong_type(name, item, kExpected));
      out.push_back(item.get<std::string>());
    }
    return {};
  }

  [[nodiscard]] static Status read_value(const Value& value, std::string_view, Value& out) {
    out = value;
    return {};
  }
  [[nodiscard]] static Status read_value(Value& value, std::string_view, Value& out) {
    out = std::move(value);
    return {};
  }

  template <class T>
  [[nodiscard]] Status read_value(const Value& value, std::string_view name,
                                  std::optional<T>& out) const {
    if (value.is_null()) {
      out.reset();
      return {};
    }
    T read{};
    if (auto s = read_value(value, name, read, " or null"); !s) return s;
    out = std::move(read);
    return {};
  }

  // What was found and the comma after it, or nothing where that is omitted.
  [[nodiscard]] std::string found_then(const Value& value) const {
    if (wording_ == FoundWording::Omitted) return {};
    return found(value) + ", ";
  }

  FoundWording wording_;
};

}  // namespace ventrel::json
