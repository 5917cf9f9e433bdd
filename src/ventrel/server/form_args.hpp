#pragma once

// Typed reading of operation arguments from an application/x-www-form-urlencoded body.
//
// Names may nest with brackets, "items[0][to]" or "params[key]" (brackets may arrive
// percent-encoded); up to five bracketed levels are read, and whatever follows them stays
// one literal segment. Records declare their fields with `read_record`, each `required` or
// `optional` (the same names as the YAML record reader); unknown fields are ignored, a
// required field that is missing, a field given twice or a value of the wrong kind fails
// with a description naming the field.

#include <algorithm>
#include <charconv>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "ventrel/support/error.hpp"
#include "ventrel/support/fields.hpp"

namespace ventrel::server::args {

inline constexpr std::size_t kMaxDepth = 5;
// How many name=value pairs a body may carry unless the host says otherwise.
inline constexpr std::size_t kDefaultMaxPairs = 1000;

// One name of the form: the values given for exactly this name, and the names nested
// below it in the order they first appeared.
struct Node {
  std::vector<std::string> values;
  std::vector<std::pair<std::string, Node>> children;

  [[nodiscard]] const Node* child(std::string_view name) const;
};

// Builds the tree of a form body. Fails on a name with an unclosed bracket, and on a body
// of more than `max_pairs` pairs before decoding any of them.
[[nodiscard]] Result<Node> parse_tree(std::string_view body,
                                      std::size_t max_pairs = kDefaultMaxPairs);

// Where a value sits, as it was written: "items[0][to]".
[[nodiscard]] std::string nested(std::string_view path, std::string_view name);

[[nodiscard]] Status read(const Node& node, std::string_view path, std::string& out);
// Exactly "true" or "false".
[[nodiscard]] Status read(const Node& node, std::string_view path, bool& out);
// A list sent with numeric indexes, ordered by index.
template <class T>
[[nodiscard]] Status read(const Node& node, std::string_view path, std::vector<T>& out);
// A map sent as name[key]=value.
template <class T>
[[nodiscard]] Status read(const Node& node, std::string_view path, std::map<std::string, T>& out);

// The fields of a record, declared with `required` (never a std::optional) and `optional`
// (a std::optional stays empty, anything else keeps its default).
using fields::Field;
using fields::optional;
using fields::required;

namespace detail {
[[nodiscard]] Status expect_record(const Node& node, std::string_view path);
[[nodiscard]] Error missing(std::string_view path);
[[nodiscard]] Error expected_nested(std::string_view path, std::string_view what);

template <class T>
Status read_one(const Node& node, std::string_view path, T& out) {
  return read(node, path, out);
}
template <class T>
Status read_one(const Node& node, std::string_view path, std::optional<T>& out) {
  T value{};
  if (auto s = read(node, path, value); !s) return s;
  out = std::move(value);
  return {};
}
}  // namespace detail

// Reads a record whose fields are nested under `path` (the empty path is the whole form).
template <class... T>
[[nodiscard]] Status read_record(const Node& node, std::string_view path, Field<T>... fields) {
  if (auto s = detail::expect_record(node, path); !s) return s;
  return fields::read_in_order(
      [&](std::string_view name) { return node.child(name); },
      [&](std::string_view name) { return detail::missing(nested(path, name)); },
      [&](const Node& value, auto& f) {
        return detail::read_one(value, nested(path, f.name), *f.out);
      },
      fields...);
}

template <class T>
Status read(const Node& node, std::string_view path, std::vector<T>& out) {
  if (!node.values.empty()) return std::unexpected(detail::expected_nested(path, "a list"));
  std::vector<std::pair<std::size_t, const Node*>> items;
  for (const auto& [name, child] : node.children) {
    std::size_t index = 0;
    const auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), index);
    if (name.empty() || ec != std::errc{} || end != name.data() + name.size())
      return fail("invalid index `" + name + "` in field `" + std::string(path) +
                  "`: expected a number");
    items.emplace_back(index, &child);
  }
  std::ranges::sort(items, {}, &std::pair<std::size_t, const Node*>::first);
  out.clear();
  for (const auto& [index, child] : items) {
    T value{};
    if (auto s = read(*child, nested(path, std::to_string(index)), value); !s) return s;
    out.push_back(std::move(value));
  }
  return {};
}

template <class T>
Status read(const Node& node, std::string_view path, std::map<std::string, T>& out) {
  if (!node.values.empty()) return std::unexpected(detail::expected_nested(path, "a map"));
  out.clear();
  for (const auto& [name, child] : node.children) {
    T value{};
    if (auto s = read(child, nested(path, name), value); !s) return s;
    out.emplace(name, std::move(value));
  }
  return {};
}

// Decodes a whole form body into an argument record, read with its `read` overload.
template <class T>
[[nodiscard]] Result<T> decode(std::string_view body, std::size_t max_pairs = kDefaultMaxPairs) {
  auto tree = parse_tree(body, max_pairs);
  if (!tree) return std::unexpected(tree.error());
  T out{};
  if (auto s = read(*tree, "", out); !s) return std::unexpected(s.error());
  return out;
}

}  // namespace ventrel::server::args
