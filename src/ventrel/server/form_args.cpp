/*
 * Turns a form body into a tree of names and reads plain values out of it. `parse_tree` counts the
 * pairs, splits each name into segments and grows the tree in a flat pool, which `finish` then
 * converts into nested Nodes. The `read` overloads take a node together with its path, which
 * serves solely to name the field in error messages. Whether a node holds a plain value or nested
 * names is judged when it is read, not while the tree is built.
 */
#include "ventrel/server/form_args.hpp"

#include <unordered_map>

#include "ventrel/url/form.hpp"

namespace ventrel::server::args {

// Siblings built by `parse_tree` have distinct names, so the first match is the sole one. The
// pointer lives as long as this node's `children` stay unchanged.
const Node* Node::child(std::string_view name) const {
  for (const auto& [key, node] : children)
    if (key == name) return &node;
  return nullptr;
}

namespace {

// The pairs form::parse would yield: non-empty sequences between "&".
std::size_t count_pairs(std::string_view body) {
  // Counts without decoding or allocating. For `a=1&&b=2` the sequences are `a=1`, an empty one
  // that is skipped, and `b=2`, so the result is 2.
  std::size_t count = 0;
  std::size_t begin = 0;
  while (begin <= body.size()) {
    auto end = body.find('&', begin);
    if (end == std::string_view::npos) end = body.size();
    if (end > begin) ++count;
    begin = end + 1;
  }
  return count;
}

// Splits "a[b][c]" into a, b, c; after kMaxDepth bracketed levels the rest is one segment.
Result<std::vector<std::string_view>> segments(std::string_view name) {
  // The segments are views into `name`, which must outlive them.
  std::vector<std::string_view> out;
  const auto open = name.find('[');
  out.push_back(name.substr(0, open));
  if (open == std::string_view::npos) return out;
  std::string_view rest = name.substr(open);
  std::size_t depth = 0;
  while (!rest.empty()) {
    // Also catches text after a closing bracket: `a[b]c` gives a, b, c. With five levels read,
    // `a[1][2][3][4][5][6][7]` ends in the segment `[6][7]`, seven in all, and brackets in that
    // remainder are no longer checked.
    if (depth == kMaxDepth || rest.front() != '[') {
      out.push_back(rest);
      break;
    }
    const auto close = rest.find(']');
    if (close == std::string_view::npos)
      return fail("invalid field name `" + std::string(name) + "`: unclosed bracket");
    out.push_back(rest.substr(1, close - 1));
    rest.remove_prefix(close + 1);
    ++depth;
  }
  return out;
}

}  // namespace

namespace {

// The tree while it grows: nodes in a pool, each with an index of its children's
// names, so that a form with many names costs one hashed look-up per segment.
struct Growing {
  std::vector<std::string> values;
  std::vector<std::pair<std::string, std::size_t>> children;  // name, pool index
  std::unordered_map<std::string, std::size_t> by_name;       // name -> place in children
};

// Empties the pool as it goes: strings are moved out, so a pool entry can be converted once. That
// suffices because every entry but the root has exactly one parent.
Node finish(std::vector<Growing>& pool, std::size_t index) {
  Node node;
  node.values = std::move(pool[index].values);
  node.children.reserve(pool[index].children.size());
  for (auto& [name, child] : pool[index].children)
    node.children.emplace_back(std::move(name), finish(pool, child));  // at most kMaxDepth + 2 deep
  return node;
}

}  // namespace

Result<Node> parse_tree(std::string_view body, std::size_t max_pairs) {
  if (count_pairs(body) > max_pairs)
    return fail("too many form fields: more than " + std::to_string(max_pairs));
  // Entry 0 is the root. It never receives a value, since a name has at least one segment and so
  // ends below it.
  std::vector<Growing> pool(1);
  for (auto& [name, value] : form::parse(body)) {
    auto parts = segments(name);
    if (!parts) return std::unexpected(parts.error());
    std::size_t node = 0;
    for (const auto part : *parts) {
      const std::string key(part);
      // The current child count is the place a new name will take; for a known name it is ignored
      // and the stored place is used. In `items[0][to]=x` as the first pair, items, 0 and to
      // become pool entries 1, 2 and 3, and x lands in entry 3.
      const auto [it, added] = pool[node].by_name.try_emplace(key, pool[node].children.size());
      const std::size_t place = it->second;
      if (added) {
        pool[node].children.emplace_back(key, pool.size());
        pool.emplace_back();  // may move the pool: nothing held refers into it
      }
      node = pool[node].children[place].second;
    }
    // A repeated name adds to the same node: `a=1&a=2` leaves two values there, which the plain
    // readers reject as a duplicate.
    pool[node].values.push_back(std::move(value));
  }
  return finish(pool, 0);
}

std::string nested(std::string_view path, std::string_view name) {
  std::string out(path);
  // An empty path is the form itself, whose names carry no brackets: `items` first, then
  // `items[0]`, then `items[0][to]`.
  if (path.empty()) {
    out += name;
  } else {
    out += '[';
    out += name;
    out += ']';
  }
  return out;
}

namespace detail {

Error missing(std::string_view path) { return Error{"missing field `" + std::string(path) + "`"}; }

Error expected_nested(std::string_view path, std::string_view what) {
  return Error{"invalid type for field `" + std::string(path) + "`: expected " + std::string(what) +
               " sent with bracketed keys, found a plain value"};
}

Status expect_record(const Node& node, std::string_view path) {
  // Values here mean the name was also sent plainly, as in `a=1` where `a[b]=1` was expected.
  if (node.values.empty()) return {};
  return std::unexpected(expected_nested(path, "a record"));
}

}  // namespace detail

namespace {

Result<const std::string*> single_value(const Node& node, std::string_view path) {
  if (!node.children.empty())
    return fail("invalid type for field `" + std::string(path) +
                "`: expected a plain value, found bracketed keys");
  if (node.values.size() > 1) return fail("duplicate field `" + std::string(path) + "`");
  // Below the root, a node without children has at least one value, because `parse_tree` stores
  // one at the end of every name. The pointer borrows from `node`.
  return &node.values.front();
}

}  // namespace

Status read(const Node& node, std::string_view path, std::string& out) {
  auto value = single_value(node, path);
  if (!value) return std::unexpected(value.error());
  out = **value;
  return {};
}

// Case matters, and `1`, `on` or an empty value fail too. On failure `out` is left untouched.
Status read(const Node& node, std::string_view path, bool& out) {
  auto value = single_value(node, path);
  if (!value) return std::unexpected(value.error());
  if (**value == "true") {
    out = true;
  } else if (**value == "false") {
    out = false;
  } else {
    return fail("invalid value for field `" + std::string(path) +
                "`: expected true or false, found `" + **value + "`");
  }
  return {};
}

}  // namespace ventrel::server::args
