#pragma once

// A strict, typed YAML reader on libyaml's event API.
//
// `Document::parse` reads exactly one document into a compact node tree that keeps
// what typed reading needs: scalar style (plain or quoted), standard tags, anchors and
// aliases, and positions. Records are read with `read_struct` and the `read` overloads
// below; every failure names what was found, what was expected and where.

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ventrel/support/boxed.hpp"
#include "ventrel/support/error.hpp"
#include "ventrel/support/fields.hpp"
#include "ventrel/support/quoted.hpp"

namespace ventrel::yaml {

struct Mark {
  std::size_t line = 0;  // 0-based, as libyaml counts
  std::size_t column = 0;
};

enum class Kind : std::uint8_t { Scalar, Sequence, Mapping, Alias };

// Standard tags given explicitly (`!!str`, `!!null`, ...); other tags read as untagged.
enum class Tag : std::uint8_t { None, Str, Null, Bool, Int, Float };

struct Node {
  Kind kind = Kind::Scalar;
  Tag tag = Tag::None;
  bool plain = false;  // scalar written without quotes or block indicators
  Mark mark;
  std::string_view text;    // scalar value as written, held by the document
  std::uint32_t first = 0;  // collection: first child slot; alias: target node
  std::uint32_t count = 0;  // collection: child slots (two per mapping entry)
                            // (while building, a scalar's place in the text buffer)
};

// What a scalar reads as under the YAML 1.2 core schema.
enum class ScalarType : std::uint8_t { Null, Bool, Int, Float, String };

// Which keys a record's reader reads from a mapping, so that building the node tree can skip
// the others' values without building them: a document of a million unknown keys then costs
// what its known keys cost. For a known key, `child` (when set) is the hint for its value: a
// mapping, or each mapping of a sequence. A hint is only an optimisation: a reader that finds
// its record's mapping was built under a hint lacking one of its fields reports
// `kHintMismatch`, and `read_document` reads the text again without hints.
struct KeyHint {
  struct Key {
    std::string_view name;
    const KeyHint* child = nullptr;  // null: the value is built whole
  };
  std::vector<Key> keys;

  [[nodiscard]] const Key* find(std::string_view name) const {
    for (const auto& key : keys)
      if (key.name == name) return &key;
    return nullptr;
  }
};

// The failure of a reader that met a mapping built under a hint that did not list its field.
inline constexpr std::string_view kHintMismatch = "internal: a key hint left out a read key";

class Document {
 public:
  Document() = default;
  Document(Document&&) noexcept = default;
  Document& operator=(Document&&) noexcept = default;
  // Scalars are views into the document's own buffer: a copy would point into another's.
  Document(const Document&) = delete;
  Document& operator=(const Document&) = delete;
  // Hands the buffers to the next document read on this thread.
  ~Document();

  // Reads a text holding exactly one document. An empty text fails with
  // "EOF while parsing a value"; syntax errors carry libyaml's description and position.
  [[nodiscard]] static Result<Document> parse(std::string_view text);
  // The same, skipping the values of keys the hint does not list (`KeyHint`).
  [[nodiscard]] static Result<Document> parse(std::string_view text, const KeyHint* hint);

  [[nodiscard]] const Node& root() const { return nodes_[0]; }
  [[nodiscard]] const Node& node(std::uint32_t index) const { return nodes_[index]; }
  [[nodiscard]] const Node& child(const Node& parent, std::uint32_t i) const {
    return nodes_[children_[parent.first + i]];
  }
  [[nodiscard]] std::size_t size() const { return nodes_.size(); }
  // True when another document follows the first one in the text.
  [[nodiscard]] bool more_documents() const { return more_documents_; }
  // Bytes of the text the document was read from.
  [[nodiscard]] std::size_t source_size() const { return source_size_; }
  // Nodes the text holds, those skipped under a hint included.
  [[nodiscard]] std::size_t source_nodes() const { return nodes_.size() + skipped_nodes_; }
  // The hint a mapping was built under when it left keys out; null when it holds every key.
  [[nodiscard]] const KeyHint* filtered(const Node& mapping) const;
  // Fails with `kHintMismatch` when `mapping` left out keys and a reader of `names` needs
  // one that its hint does not list.
  [[nodiscard]] Status check_reads(const Node& mapping,
                                   std::initializer_list<std::string_view> names) const;
  // Fails with `kHintMismatch` when `mapping` left out keys: for readers of every key.
  [[nodiscard]] Status check_whole(const Node& mapping) const;

  // Open collections deeper than this are refused: no real document needs them, and
  // libyaml's cost grows with the square of the flow nesting depth.
  static constexpr std::size_t kMaxDepth = 1000;

 private:
  std::vector<Node> nodes_;
  std::vector<std::uint32_t> children_;
  std::vector<char> text_;  // every scalar's value, back to back
  bool more_documents_ = false;
  std::size_t source_size_ = 0;
  std::size_t skipped_nodes_ = 0;
  // Mappings that left keys out (by node index), with the hint they were built under.
  std::vector<std::pair<std::uint32_t, const KeyHint*>> filtered_;
  friend class Builder;
};

// " at line L column C", 1-based.
[[nodiscard]] std::string at(const Mark& mark);
// A failure found at a mark: the message with " at line L column C" added, and the
// same place in its `where`.
[[nodiscard]] Error error_at(std::string message, const Mark& mark);

// Reading context: the document and a budget against alias expansion bombs. Aliases
// let a small text name the same nodes many times over; reading may visit nodes and
// copy scalar bytes only a bounded multiple of what the text itself holds.
class Reader {
 public:
  explicit Reader(const Document& doc)
      : doc_(doc),
        budget_(16 * doc.source_nodes() + 10000),
        byte_budget_(16 * doc.source_size() + (std::size_t{1} << 20)) {}

  [[nodiscard]] const Document& doc() const { return doc_; }

  // Follows an alias to its anchored node; fails once aliases have expanded too far.
  [[nodiscard]] Result<const Node*> resolve(const Node& node);

 private:
  const Document& doc_;
  std::size_t budget_;       // nodes still to visit
  std::size_t byte_budget_;  // scalar bytes still to hand out
};

[[nodiscard]] ScalarType scalar_type(const Node& scalar);
[[nodiscard]] bool is_null(const Node& node);         // unquoted null forms or !!null
[[nodiscard]] bool is_empty_plain(const Node& node);  // an empty value

// "invalid type: {what node is}, expected {expected}" at the node's position.
[[nodiscard]] Error invalid_type(const Node& node, std::string_view expected);
// The serde-style description of what a node is: "map", "sequence", "unit value",
// "boolean `true`", "integer `7`", "floating point `1.5`", "string \"x\"".
[[nodiscard]] std::string unexpected(const Node& node);

[[nodiscard]] Error missing_field(std::string_view key, const Mark& mark);
[[nodiscard]] Error duplicate_field(std::string_view key, const Mark& mark);

// Basic values. Text keeps any scalar as written; flags take exactly true/True/TRUE/
// false/False/FALSE; lists take a sequence or an empty value.
// A scalar's text as written, for every reader of text; any other node is refused as
// "a string".
[[nodiscard]] Result<std::string_view> read_text(Reader& r, const Node& node);
[[nodiscard]] Status read(Reader& r, const Node& node, std::string& out);
[[nodiscard]] Status read(Reader& r, const Node& node, bool& out);

template <class T>
[[nodiscard]] Status read(Reader& r, const Node& node, std::optional<T>& out);
template <class T>
[[nodiscard]] Status read(Reader& r, const Node& node, Boxed<T>& out);
template <class T>
[[nodiscard]] Status read(Reader& r, const Node& node, std::vector<T>& out);
template <class T>
[[nodiscard]] Status read(Reader& r, const Node& node, std::vector<std::pair<std::string, T>>& out);

// A null leaves an optional (std::optional or Boxed) empty; anything else is read as its value.
template <class Optional>
Status read_nullable(Reader& r, const Node& node, Optional& out) {
  auto resolved = r.resolve(node);
  if (!resolved) return std::unexpected(resolved.error());
  if (is_null(**resolved)) {
    out.reset();
    return {};
  }
  typename Optional::value_type value{};
  if (auto s = read(r, **resolved, value); !s) return s;
  out = std::move(value);
  return {};
}

template <class T>
Status read(Reader& r, const Node& node, std::optional<T>& out) {
  return read_nullable(r, node, out);
}

template <class T>
Status read(Reader& r, const Node& node, Boxed<T>& out) {
  return read_nullable(r, node, out);
}

template <class T>
Status read(Reader& r, const Node& node, std::vector<T>& out) {
  auto resolved = r.resolve(node);
  if (!resolved) return std::unexpected(resolved.error());
  const Node& n = **resolved;
  out.clear();
  if (n.kind == Kind::Scalar && is_empty_plain(n)) return {};
  if (n.kind != Kind::Sequence) return std::unexpected(invalid_type(n, "a sequence"));
  out.reserve(n.count);
  for (std::uint32_t i = 0; i < n.count; ++i) {
    T item{};
    if (auto s = read(r, r.doc().child(n, i), item); !s) return s;
    out.push_back(std::move(item));
  }
  return {};
}

// A mapping with text keys, kept in file order; a key given twice is refused.
template <class T>
Status read(Reader& r, const Node& node, std::vector<std::pair<std::string, T>>& out) {
  auto resolved = r.resolve(node);
  if (!resolved) return std::unexpected(resolved.error());
  const Node& n = **resolved;
  out.clear();
  if (n.kind == Kind::Scalar && is_empty_plain(n)) return {};
  if (n.kind != Kind::Mapping) return std::unexpected(invalid_type(n, "a map"));
  if (auto whole = r.doc().check_whole(n); !whole) return whole;
  std::set<std::string, std::less<>> seen;
  for (std::uint32_t i = 0; i < n.count; i += 2) {
    std::string key;
    if (auto s = read(r, r.doc().child(n, i), key); !s) return s;
    T value{};
    if (auto s = read(r, r.doc().child(n, i + 1), value); !s) return s;
    if (!seen.insert(key).second)
      return std::unexpected(
          error_at("duplicate entry with key " + quoted_form(key), r.doc().child(n, i).mark));
    out.emplace_back(std::move(key), std::move(value));
  }
  return {};
}

// The keys of a record, declared with `required` and `optional`.
using fields::Field;
using fields::optional;
using fields::required;

namespace detail {
// Finds the mapping to read a record from: an empty value is an empty mapping.
[[nodiscard]] Result<const Node*> record_node(Reader& r, const Node& node,
                                              std::string_view expected);
// The text of a mapping key, which must be a scalar.
[[nodiscard]] Result<std::string_view> key_text(Reader& r, const Node& key);
}  // namespace detail

// Reads a record from a mapping: keys matched exactly, unknown keys skipped, a key
// given twice refused, required keys reported missing in declaration order.
template <class... T>
[[nodiscard]] Status read_struct(Reader& r, const Node& node, std::string_view expected,
                                 Field<T>... fields) {
  auto mapping = detail::record_node(r, node, expected);
  if (!mapping) return std::unexpected(mapping.error());
  const Node& m = **mapping;
  constexpr std::size_t kCount = sizeof...(T);
  bool seen[kCount] = {};
  const std::string_view names[kCount] = {fields.name...};
  if (auto checked = r.doc().check_reads(m, {fields.name...}); !checked) return checked;
  for (std::uint32_t i = 0; i < m.count; i += 2) {
    const Node& key = r.doc().child(m, i);
    auto name = detail::key_text(r, key);
    if (!name) return std::unexpected(name.error());
    std::size_t index = kCount;
    for (std::size_t f = 0; f < kCount; ++f)
      if (names[f] == *name) index = f;
    if (index == kCount) continue;
    if (seen[index]) return std::unexpected(duplicate_field(names[index], key.mark));
    seen[index] = true;
    const Node& value = r.doc().child(m, i + 1);
    Status status;
    std::size_t f = 0;
    const auto dispatch = [&](auto& fld) {
      if (f++ == index) status = read(r, value, *fld.out);
    };
    (dispatch(fields), ...);
    if (!status) return status;
  }
  std::size_t f = 0;
  std::optional<Error> missing;
  const auto check = [&](const auto& fld) {
    if (!missing && fld.required && !seen[f]) missing = missing_field(fld.name, m.mark);
    ++f;
  };
  (check(fields), ...);
  if (missing) return std::unexpected(*missing);
  return {};
}

// Reads a whole text as one T: the document's own failures first, then the value's,
// then a refusal when the text holds more than one document.
namespace detail {
template <class T>
[[nodiscard]] Result<T> read_document_once(std::string_view text, const KeyHint* hint) {
  auto doc = Document::parse(text, hint);
  if (!doc) return std::unexpected(doc.error());
  Reader r(*doc);
  T value{};
  if (auto s = read(r, doc->root(), value); !s) return std::unexpected(s.error());
  if (doc->more_documents())
    return fail("deserializing from YAML containing more than one document is not supported");
  return value;
}
}  // namespace detail

// With a hint, the values of keys it does not list are skipped while the text is read.
template <class T>
[[nodiscard]] Result<T> read_document(std::string_view text, const KeyHint* hint = nullptr) {
  auto value = detail::read_document_once<T>(text, hint);
  if (!value && hint != nullptr && value.error().message.find(kHintMismatch) != std::string::npos)
    return detail::read_document_once<T>(text, nullptr);
  return value;
}

}  // namespace ventrel::yaml
