#pragma once

// The field-reader core the record readers share (the YAML reader, form arguments, stored
// JSON records): a declared field names where its value goes and whether it must be
// present. Each reader keeps its own wording of failures.

#include <optional>
#include <string_view>
#include <type_traits>

#include "ventrel/support/error.hpp"

namespace ventrel::fields {

template <class T>
struct Field {
  std::string_view name;
  T* out;
  bool required;
};

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

// A field that must be present.
template <class T>
[[nodiscard]] Field<T> required(std::string_view name, T& out) {
  static_assert(!IsOptional<T>::value, "a required field is never left empty");
  return Field<T>{name, &out, true};
}

// A field that may be absent: a std::optional stays empty, anything else keeps its default.
template <class T>
[[nodiscard]] Field<T> optional(std::string_view name, T& out) {
  return Field<T>{name, &out, false};
}

// Reads the fields in declaration order and stops at the first failure: `find(name)` gives
// a field's value or null when it is absent, `missing(name)` the failure of a required
// field that is absent, and `read_one(value, field)` reads one that is present.
template <class Find, class Missing, class ReadOne, class... T>
[[nodiscard]] Status read_in_order(Find&& find, Missing&& missing, ReadOne&& read_one,
                                   Field<T>... fields) {
  Status status;
  const auto one = [&](auto& field) {
    if (!status) return;
    auto* value = find(field.name);
    if (value == nullptr) {
      if (field.required) status = std::unexpected(missing(field.name));
      return;
    }
    status = read_one(*value, field);
  };
  (one(fields), ...);
  return status;
}

}  // namespace ventrel::fields
