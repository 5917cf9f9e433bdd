/*
 * Turns the libyaml events of a text's first document into a flat array of nodes, then reads typed
 * values out of them. Document::parse runs a Builder, which keeps a stack of open collections and,
 * given a KeyHint, leaves out mapping entries the hint does not name. The document remembers which
 * mappings were thinned, so a read that needs more than was kept fails with kHintMismatch instead
 * of taking an entry for absent. The readers go through Reader::resolve, which follows aliases and
 * charges each visit to a budget, and their errors carry the position of the node at fault.
 */
#include "ventrel/support/yaml.hpp"

#include <yaml.h>

#include <array>
#include <charconv>
#include <cstring>
#include <memory>
#include <unordered_map>
#include <unordered_set>

#include "ventrel/support/ascii.hpp"

namespace ventrel::yaml {

std::string at(const Mark& mark) {
  return " at line " + std::to_string(mark.line + 1) + " column " + std::to_string(mark.column + 1);
}

// The position goes both into the text and into the error's Where, so callers need not parse the
// message for it.
Error error_at(std::string message, const Mark& mark) {
  message += at(mark);
  return Error{std::move(message), Where{{}, mark.line + 1, mark.column + 1}};
}

namespace {

Mark mark_of(const yaml_mark_t& m) { return {m.line, m.column}; }

// A mark of all zeros is taken as not set, though the first character of a text has the same one.
bool is_zero(const yaml_mark_t& m) { return m.line == 0 && m.column == 0; }

// libyaml's description: "{problem} at {mark}, {context} at {mark}".
Error syntax_error(const yaml_parser_t& p) {
  std::string message = p.problem ? p.problem : "unknown YAML error";
  if (!is_zero(p.problem_mark)) {
    message += at(mark_of(p.problem_mark));
  } else if (p.problem_offset != 0) {
    // Errors in decoding the bytes come with an offset and no mark.
    message += " at position " + std::to_string(p.problem_offset);
  }
  if (p.context) {
    message += ", ";
    message += p.context;
    // A context at the same place as the problem would only repeat the position.
    if (!is_zero(p.context_mark) && (p.context_mark.line != p.problem_mark.line ||
                                     p.context_mark.column != p.problem_mark.column))
      message += at(mark_of(p.context_mark));
  }
  Error error{std::move(message)};
  if (!is_zero(p.problem_mark) || p.problem_offset == 0)
    error.where = {{}, p.problem_mark.line + 1, p.problem_mark.column + 1};
  return error;
}

Tag tag_of(const yaml_char_t* tag) {
  if (tag == nullptr) return Tag::None;
  const std::string_view t(reinterpret_cast<const char*>(tag));
  // libyaml hands tags over expanded, so `!!int` arrives as this prefix and "int". A tag outside
  // the five names below counts as none, and the scalar's type then comes from its style and text.
  constexpr std::string_view kPrefix = "tag:yaml.org,2002:";
  if (!t.starts_with(kPrefix)) return Tag::None;
  const auto name = t.substr(kPrefix.size());
  if (name == "str") return Tag::Str;
  if (name == "null") return Tag::Null;
  if (name == "bool") return Tag::Bool;
  if (name == "int") return Tag::Int;
  if (name == "float") return Tag::Float;
  return Tag::None;
}

// Frees the parser on every way out of a parse. Copying is barred because two copies would free
// the same buffers.
struct ParserHandle {
  yaml_parser_t parser;
  ParserHandle() { yaml_parser_initialize(&parser); }
  ~ParserHandle() { yaml_parser_delete(&parser); }
  ParserHandle(const ParserHandle&) = delete;
  ParserHandle& operator=(const ParserHandle&) = delete;
};

struct EventHandle {
  yaml_event_t event{};
  // Whether `event` owns memory to free. It stays false after a failed parse, so nothing is
  // deleted then.
  bool live = false;
  ~EventHandle() { reset(); }
  void reset() {
    if (live) yaml_event_delete(&event);
    live = false;
  }
  // The parser's next event, in place of the one held.
  Status next(yaml_parser_t& parser) {
    reset();
    if (!yaml_parser_parse(&parser, &event)) return std::unexpected(syntax_error(parser));
    live = true;
    return {};
  }
};

// Buffers of the last document read on this thread, kept for the next one: a site has
// many small documents, and growing fresh buffers for each costs as much as parsing.
// Buffers grown by an unusually large document are let go.
struct Spare {
  std::vector<Node> nodes;
  std::vector<std::uint32_t> children;
  // A vector keeps its heap block when moved, so the nodes' views into the text survive a move of
  // the Document. A short std::string would hold its bytes in itself and leave them dangling.
  std::vector<char> text;
  std::vector<std::uint32_t> scratch;
};
thread_local Spare spare;
constexpr std::size_t kKeptBytes = std::size_t{1} << 20;

template <class T>
void take(std::vector<T>& to, std::vector<T>& from) {
  // The spare is left empty, so a second Document alive on this thread starts with fresh buffers
  // instead of sharing these. clear() drops the old elements but keeps the capacity, which is the
  // point of the reuse.
  to = std::move(from);
  from = {};
  to.clear();
}

template <class T>
void give(std::vector<T>& from, std::vector<T>& to) {
  // Of the buffer offered and the spare already held, the larger stays, unless the offered one
  // exceeds 1 MiB. An empty moved-from buffer has no capacity and so never displaces a spare.
  if (from.capacity() * sizeof(T) <= kKeptBytes && from.capacity() > to.capacity())
    to = std::move(from);
}

}  // namespace

// Gives the buffers to the thread that destroys the document, which need not be the one that
// parsed it. Views and node pointers taken from the document end here.
Document::~Document() {
  give(nodes_, spare.nodes);
  give(children_, spare.children);
  give(text_, spare.text);
}

// Builds nodes in the order their events start, so the root is node 0. Child indexes gather in
// scratch_ and move to the document when their collection closes, which keeps each collection's
// children side by side.
class Builder {
 public:
  Builder(Document& doc, const KeyHint* hint) : doc_(doc), root_hint_(hint) {
    take(scratch_, spare.scratch);
  }
  ~Builder() { give(scratch_, spare.scratch); }
  Builder(const Builder&) = delete;
  Builder& operator=(const Builder&) = delete;

  // Builds the first document's nodes from events; returns after its end event.
  Status build(yaml_parser_t& parser) {
    EventHandle ev;
    for (;;) {
      if (auto next = ev.next(parser); !next) return std::unexpected(next.error());
      const yaml_event_t& e = ev.event;
      if (e.type == YAML_DOCUMENT_END_EVENT) {
        // For a scalar, `first` and `count` are an offset and length in text_; for a collection
        // they are a range of children_, and for an alias `first` is the index of its target.
        for (Node& n : doc_.nodes_)
          if (n.kind == Kind::Scalar)
            n.text = std::string_view(doc_.text_.data() + n.first, n.count);
        return {};
      }
      if (e.type == YAML_SEQUENCE_END_EVENT || e.type == YAML_MAPPING_END_EVENT) {
        close();
        continue;
      }
      if (e.type != YAML_SCALAR_EVENT && e.type != YAML_SEQUENCE_START_EVENT &&
          e.type != YAML_MAPPING_START_EVENT && e.type != YAML_ALIAS_EVENT)
        continue;
      // A node: a key or value of the innermost mapping, an item of a sequence, or the root.
      const KeyHint* hint = root_hint_;
      if (!open_.empty()) {
        Open& parent = open_.back();
        hint = nullptr;
        // `at_key` is kept up just for mappings with a hint; in a mapping without one the hint
        // passed down is null, so everything below is built.
        if (parent.hint != nullptr && parent.kind == Kind::Mapping) {
          if (parent.at_key) {
            if (e.type == YAML_SCALAR_EVENT) {
              const std::string_view name(reinterpret_cast<const char*>(e.data.scalar.value),
                                          e.data.scalar.length);
              const KeyHint::Key* known = parent.hint->find(name);
              if (known == nullptr) {
                // skip_entry also consumes the value, so `at_key` stays true and the next event is
                // again a key or the mapping's end.
                if (auto s = skip_entry(parser, parent, e); !s) return s;
                continue;
              }
              // A null child means the value is wanted whole.
              parent.value_hint = known->child;
            } else {
              // An alias or a collection used as a key has no text here to look up, so the entry
              // is kept and its value built in full.
              parent.value_hint = nullptr;
            }
            // Set before the key's own events are read: when the key is a collection, the parent
            // resumes at the value once that collection closes.
            parent.at_key = false;
          } else {
            hint = parent.value_hint;
            parent.at_key = true;
          }
        } else if (parent.kind == Kind::Sequence) {
          // Items share the sequence's hint, and so do the items of a sequence nested directly in
          // it.
          hint = parent.hint;
        }
      }
      if (auto s = node(e, hint); !s) return s;
    }
  }

 private:
  struct Open {
    std::uint32_t node;
    // Length of scratch_ when the collection opened; the indexes from there on are its children.
    std::size_t scratch_start;
    Kind kind;
    const KeyHint* hint;  // mapping: its keys; sequence: its mapping items'
    bool at_key = true;
    const KeyHint* value_hint = nullptr;
    // Set once the mapping is listed in the document's filtered_, so that it is listed a single
    // time.
    bool filtered = false;
  };

  static Status too_deep(const yaml_mark_t& mark) {
    return std::unexpected(error_at("recursion limit exceeded: more than " +
                                        std::to_string(Document::kMaxDepth) + " nested collections",
                                    mark_of(mark)));
  }

  Status node(const yaml_event_t& e, const KeyHint* hint) {
    switch (e.type) {
      case YAML_SCALAR_EVENT: {
        const auto index = add(Kind::Scalar, e.start_mark, e.data.scalar.anchor);
        Node& n = doc_.nodes_[index];
        // Values go to one buffer; the views are set once it stops growing.
        const auto offset = doc_.text_.size();
        const auto* value = reinterpret_cast<const char*>(e.data.scalar.value);
        doc_.text_.insert(doc_.text_.end(), value, value + e.data.scalar.length);
        n.first = static_cast<std::uint32_t>(offset);
        n.count = static_cast<std::uint32_t>(e.data.scalar.length);
        n.plain = e.data.scalar.style == YAML_PLAIN_SCALAR_STYLE;
        n.tag = tag_of(e.data.scalar.tag);
        return {};
      }
      case YAML_SEQUENCE_START_EVENT:
        // Checked before the push, so exactly kMaxDepth open collections are allowed and one more
        // fails.
        if (open_.size() >= Document::kMaxDepth) return too_deep(e.start_mark);
        // Braces evaluate from left to right: add() first puts this node's index in the parent's
        // part of scratch_, and the size read after it marks where this node's own children begin.
        // Swapped, the collection would be listed as its own child.
        open_.push_back({add(Kind::Sequence, e.start_mark, e.data.sequence_start.anchor),
                         scratch_.size(), Kind::Sequence, hint});
        return {};
      case YAML_MAPPING_START_EVENT:
        if (open_.size() >= Document::kMaxDepth) return too_deep(e.start_mark);
        open_.push_back({add(Kind::Mapping, e.start_mark, e.data.mapping_start.anchor),
                         scratch_.size(), Kind::Mapping, hint});
        return {};
      case YAML_ALIAS_EVENT: {
        const std::string name(reinterpret_cast<const char*>(e.data.alias.anchor));
        const auto it = anchors_.find(name);
        if (it == anchors_.end()) {
          // Named by a value that was skipped: only a full build can follow it.
          if (skipped_anchors_.contains(name)) return fail(std::string(kHintMismatch));
          return std::unexpected(error_at("unknown anchor", mark_of(e.start_mark)));
        }
        // The alias keeps just the index of its target, so a value named many times is stored
        // once. It gets no anchor itself, hence an alias never leads to another alias.
        const auto index = add(Kind::Alias, e.start_mark, nullptr);
        doc_.nodes_[index].first = it->second;
        return {};
      }
      default:
        return {};
    }
  }

  // An anchor defined inside what is skipped: aliases may still name it.
  void skipped_anchor(const yaml_char_t* anchor) {
    if (anchor == nullptr) return;
    const std::string name(reinterpret_cast<const char*>(anchor));
    // A name stands for its latest definition. If `&a 1` was kept and a later `&a 2` skipped, `*a`
    // must not read 1, so the name moves to the skipped set and the alias reports a hint mismatch.
    anchors_.erase(name);
    skipped_anchors_.insert(name);
  }

  // Leaves out an unknown key (`key`, just read) and its value, reading the value's events
  // with the checks a build makes (depth, anchors), but no nodes.
  Status skip_entry(yaml_parser_t& parser, Open& mapping, const yaml_event_t& key) {
    if (!mapping.filtered) {
      mapping.filtered = true;
      // Stored with the hint used, so check_reads can later tell which names were sure to be kept.
      doc_.filtered_.emplace_back(mapping.node, mapping.hint);
    }
    skipped_anchor(key.data.scalar.anchor);
    ++doc_.skipped_nodes_;
    // Collections open inside the value. For `[1, {k: 2}]` it goes 1, 2, 1, 0, and the return
    // comes at 0; a scalar or alias value returns after one event.
    std::size_t depth = 0;
    EventHandle ev;
    for (;;) {
      if (auto next = ev.next(parser); !next) return std::unexpected(next.error());
      const yaml_event_t& e = ev.event;
      switch (e.type) {
        case YAML_SCALAR_EVENT:
          skipped_anchor(e.data.scalar.anchor);
          ++doc_.skipped_nodes_;
          break;
        case YAML_ALIAS_EVENT: {
          const std::string name(reinterpret_cast<const char*>(e.data.alias.anchor));
          // An alias to a skipped anchor is fine here, since this value is not built either; a
          // name defined nowhere before fails as in a full build.
          if (!anchors_.contains(name) && !skipped_anchors_.contains(name))
            return std::unexpected(error_at("unknown anchor", mark_of(e.start_mark)));
          ++doc_.skipped_nodes_;
          break;
        }
        case YAML_SEQUENCE_START_EVENT:
        case YAML_MAPPING_START_EVENT:
          // open_ already counts the mapping that holds the entry, so the limit falls at the same
          // depth as if the value were built.
          if (open_.size() + depth >= Document::kMaxDepth) return too_deep(e.start_mark);
          skipped_anchor(e.type == YAML_SEQUENCE_START_EVENT ? e.data.sequence_start.anchor
                                                             : e.data.mapping_start.anchor);
          ++doc_.skipped_nodes_;
          ++depth;
          continue;
        case YAML_SEQUENCE_END_EVENT:
        case YAML_MAPPING_END_EVENT:
          --depth;
          break;
        default:
          continue;
      }
      if (depth == 0) return {};
    }
  }

  std::uint32_t add(Kind kind, const yaml_mark_t& mark, const yaml_char_t* anchor) {
    const auto index = static_cast<std::uint32_t>(doc_.nodes_.size());
    Node& n = doc_.nodes_.emplace_back();
    n.kind = kind;
    n.mark = mark_of(mark);
    // The root has no parent to be listed under.
    if (!open_.empty()) scratch_.push_back(index);
    if (anchor != nullptr) {
      const std::string name(reinterpret_cast<const char*>(anchor));
      // The reverse of skipped_anchor: a kept definition replaces a skipped one, and a name is in
      // at most one of the two sets.
      skipped_anchors_.erase(name);
      // Registered as the node starts, before its children are read, and overwriting an earlier
      // anchor of the same name.
      anchors_[name] = index;
    }
    return index;
  }

  // Inner collections close first and take their indexes off scratch_, so the tail holds direct
  // children alone. For `[a, [b, c]]` the nodes are 0 to 4; the inner list writes 3, 4 to
  // children_, and the outer one then writes 1, 2 and gets first 2, count 2. A mapping's children
  // alternate key and value.
  void close() {
    const Open o = open_.back();
    open_.pop_back();
    Node& n = doc_.nodes_[o.node];
    n.first = static_cast<std::uint32_t>(doc_.children_.size());
    n.count = static_cast<std::uint32_t>(scratch_.size() - o.scratch_start);
    doc_.children_.insert(doc_.children_.end(),
                          scratch_.begin() + static_cast<std::ptrdiff_t>(o.scratch_start),
                          scratch_.end());
    scratch_.resize(o.scratch_start);
  }

  Document& doc_;
  const KeyHint* root_hint_;
  std::vector<Open> open_;
  std::vector<std::uint32_t> scratch_;
  std::unordered_map<std::string, std::uint32_t> anchors_;
  std::unordered_set<std::string> skipped_anchors_;
};

const KeyHint* Document::filtered(const Node& mapping) const {
  if (filtered_.empty() || mapping.kind != Kind::Mapping) return nullptr;
  // The index comes from the node's address, so `mapping` must be a node of this document itself,
  // not a copy.
  const auto index = static_cast<std::uint32_t>(&mapping - nodes_.data());
  for (const auto& [node, hint] : filtered_)
    if (node == index) return hint;
  return nullptr;
}

// To be asked before reading `names` from a mapping. An alias can lead to a mapping that was built
// under the hint of another place, where a name wanted here may have been left out; without this
// check it would look like a missing field.
Status Document::check_reads(const Node& mapping,
                             std::initializer_list<std::string_view> names) const {
  const KeyHint* hint = filtered(mapping);
  if (hint == nullptr) return {};
  for (const auto name : names)
    if (hint->find(name) == nullptr) return fail(std::string(kHintMismatch));
  return {};
}

// For callers that go through all entries of a mapping: a single omitted key makes that
// impossible.
Status Document::check_whole(const Node& mapping) const {
  if (filtered(mapping) != nullptr) return fail(std::string(kHintMismatch));
  return {};
}

Result<Document> Document::parse(std::string_view text) { return parse(text, nullptr); }

Result<Document> Document::parse(std::string_view text, const KeyHint* hint) {
  ParserHandle handle;
  yaml_parser_t& parser = handle.parser;
  // libyaml reads `text` in place while parsing; the finished document holds copies and keeps no
  // pointer into it.
  yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(text.data()),
                               text.size());
  EventHandle ev;
  // Stream start, then either the first document or the end of the stream.
  for (int i = 0; i < 2; ++i) {
    if (auto next = ev.next(parser); !next) return std::unexpected(next.error());
  }
  // An empty text, or one of comments alone, reaches the end of the stream here.
  if (ev.event.type != YAML_DOCUMENT_START_EVENT) return fail("EOF while parsing a value");

  Document doc;
  doc.source_size_ = text.size();
  take(doc.nodes_, spare.nodes);
  take(doc.children_, spare.children);
  take(doc.text_, spare.text);
  // An estimate of one node per 8 bytes: 800 bytes reserve 104. Both buffers still grow if needed,
  // and a larger spare is left as it is.
  doc.nodes_.reserve(text.size() / 8 + 4);
  doc.text_.reserve(text.size());
  Builder builder(doc, hint);
  if (auto s = builder.build(parser); !s) return std::unexpected(s.error());

  // One event past the document shows whether another follows, and brings out a syntax error right
  // after the first one. Further documents are noted, not built.
  if (auto next = ev.next(parser); !next) return std::unexpected(next.error());
  doc.more_documents_ = ev.event.type == YAML_DOCUMENT_START_EVENT;
  return doc;
}

// Each visit costs one from the node budget, and a scalar also costs its length, because aliases
// let a short text stand for a huge one: a 1000-byte string named by 50 aliases costs 50 visits
// and 50,000 bytes. Reading the same node twice is charged twice.
Result<const Node*> Reader::resolve(const Node& node) {
  if (budget_ == 0) return fail("repetition limit exceeded");
  --budget_;
  const Node* target = node.kind == Kind::Alias ? &doc_.node(node.first) : &node;
  if (target->kind == Kind::Scalar) {
    if (target->text.size() > byte_budget_) return fail("repetition limit exceeded");
    byte_budget_ -= target->text.size();
  }
  return target;
}

namespace {

bool is_null_text(std::string_view t) {
  return t.empty() || t == "~" || t == "null" || t == "Null" || t == "NULL";
}

bool is_bool_text(std::string_view t) {
  return t == "true" || t == "True" || t == "TRUE" || t == "false" || t == "False" || t == "FALSE";
}

bool all_of(std::string_view t, bool (*pred)(int)) {
  // Makes a bare "0x", "0o" or "-" no integer.
  if (t.empty()) return false;
  for (const char c : t)
    if (!pred(c)) return false;
  return true;
}

bool is_oct(int c) { return c >= '0' && c <= '7'; }

// A sign is taken before decimal digits only: "-12" and "007" are integers, while "-0x1F" is not
// and ends up a string.
bool is_int_text(std::string_view t) {
  if (t.starts_with("0x")) return all_of(t.substr(2), ascii::is_hex);
  if (t.starts_with("0o")) return all_of(t.substr(2), is_oct);
  if (!t.empty() && (t[0] == '-' || t[0] == '+')) t.remove_prefix(1);
  return all_of(t, ascii::is_digit);
}

bool is_float_text(std::string_view t) {
  if (!t.empty() && (t[0] == '-' || t[0] == '+')) t.remove_prefix(1);
  if (t == ".inf" || t == ".Inf" || t == ".INF") return true;
  if (t.empty()) return false;
  // [0-9]+ ( . [0-9]* )? | . [0-9]+ , then an optional exponent
  std::size_t i = 0;
  const std::size_t int_digits = [&] {
    std::size_t n = 0;
    while (i < t.size() && ascii::is_digit(t[i])) ++i, ++n;
    return n;
  }();
  std::size_t frac_digits = 0;
  if (i < t.size() && t[i] == '.') {
    ++i;
    while (i < t.size() && ascii::is_digit(t[i])) ++i, ++frac_digits;
  }
  // Digits are needed on at least one side of the point: "1." and ".5" pass, "." does not.
  if (int_digits == 0 && frac_digits == 0) return false;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '-' || t[i] == '+')) ++i;
    // Refuses an exponent without digits, such as "1e" or "1e+".
    if (i == t.size()) return false;
    while (i < t.size() && ascii::is_digit(t[i])) ++i;
  }
  return i == t.size();
}

bool is_nan_text(std::string_view t) { return t == ".nan" || t == ".NaN" || t == ".NAN"; }

}  // namespace

// A known tag decides without a look at the text, then any quoted or block style means a string,
// and plain text alone is matched against the patterns. So `5` is an integer, `"5"` a string and
// `!!str 5` a string.
ScalarType scalar_type(const Node& n) {
  switch (n.tag) {
    case Tag::Str:
      return ScalarType::String;
    case Tag::Null:
      return ScalarType::Null;
    case Tag::Bool:
      return ScalarType::Bool;
    case Tag::Int:
      return ScalarType::Int;
    case Tag::Float:
      return ScalarType::Float;
    case Tag::None:
      break;
  }
  if (!n.plain) return ScalarType::String;
  const std::string_view t = n.text;
  if (is_null_text(t)) return ScalarType::Null;
  if (is_bool_text(t)) return ScalarType::Bool;
  // Must come before the float test, which accepts plain digits too.
  if (is_int_text(t)) return ScalarType::Int;
  if (is_float_text(t) || is_nan_text(t)) return ScalarType::Float;
  return ScalarType::String;
}

bool is_null(const Node& n) {
  return n.kind == Kind::Scalar &&
         (n.tag == Tag::Null || (n.tag == Tag::None && n.plain && is_null_text(n.text)));
}

// Narrower than is_null: it holds for `key:` with nothing after it, but not for `~` or `null`.
bool is_empty_plain(const Node& n) {
  return n.kind == Kind::Scalar && n.plain && n.tag == Tag::None && n.text.empty();
}

namespace {

// The number a numeric scalar denotes, written as serde shows it.
std::string integer_display(std::string_view t) {
  bool negative = false;
  if (!t.empty() && (t[0] == '-' || t[0] == '+')) {
    negative = t[0] == '-';
    t.remove_prefix(1);
  }
  int base = 10;
  if (t.starts_with("0x"))
    base = 16, t.remove_prefix(2);
  else if (t.starts_with("0o"))
    base = 8, t.remove_prefix(2);
  unsigned long long value = 0;
  const auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), value, base);
  if (ec != std::errc() || ptr != t.data() + t.size()) return std::string(t);
  if (negative && value != 0) return "-" + std::to_string(value);
  return std::to_string(value);
}

std::string float_display(std::string_view t) {
  bool negative = false;
  std::string_view body = t;
  if (!body.empty() && (body[0] == '-' || body[0] == '+')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  if (is_nan_text(body)) return "NaN";
  if (body == ".inf" || body == ".Inf" || body == ".INF") return negative ? "-inf" : "inf";
  double value = 0;
  std::string text(t);
  // std::from_chars accepts a leading minus but no plus.
  if (!text.empty() && text[0] == '+') text.erase(0, 1);
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // A number beyond a double's range, such as 1e999, is shown as written.
  if (ec != std::errc()) return std::string(t);
  std::array<char, 400> buf{};
  // Fixed notation writes exponents out, so 1e3 becomes "1000" and then "1000.0". The largest
  // doubles take 309 digits, which the buffer has room for.
  const auto [end, ec2] =
      std::to_chars(buf.data(), buf.data() + buf.size(), value, std::chars_format::fixed);
  if (ec2 != std::errc()) return std::string(t);
  std::string out(buf.data(), end);
  if (out.find('.') == std::string::npos) out += ".0";
  return out;
}

}  // namespace

// Words what was found for invalid_type. The readers below pass resolved nodes, so a type error
// names the target's content and not the alias.
std::string unexpected(const Node& n) {
  switch (n.kind) {
    case Kind::Sequence:
      return "sequence";
    case Kind::Mapping:
      return "map";
    case Kind::Alias:
    case Kind::Scalar:
      break;
  }
  switch (scalar_type(n)) {
    case ScalarType::Null:
      return "unit value";
    case ScalarType::Bool:
      return "boolean `" +
             std::string(n.text.front() == 't' || n.text.front() == 'T' ? "true" : "false") + "`";
    case ScalarType::Int:
      return "integer `" + integer_display(n.text) + "`";
    case ScalarType::Float:
      return "floating point `" + float_display(n.text) + "`";
    case ScalarType::String:
      break;
  }
  return "string " + quoted_form(n.text);
}

// For a value reached through an alias, the position is that of the anchored node, since the
// readers pass the resolved one.
Error invalid_type(const Node& node, std::string_view expected) {
  return error_at("invalid type: " + unexpected(node) + ", expected " + std::string(expected),
                  node.mark);
}

Error missing_field(std::string_view key, const Mark& mark) {
  return error_at("missing field `" + std::string(key) + "`", mark);
}

Error duplicate_field(std::string_view key, const Mark& mark) {
  return error_at("duplicate field `" + std::string(key) + "`", mark);
}

// Any scalar counts as text, exactly as written: `1.10` reads as "1.10" and `null` as "null". The
// view points into the document and is valid as long as its buffer.
Result<std::string_view> read_text(Reader& r, const Node& node) {
  auto resolved = r.resolve(node);
  if (!resolved) return std::unexpected(resolved.error());
  const Node& n = **resolved;
  if (n.kind != Kind::Scalar) return std::unexpected(invalid_type(n, "a string"));
  return n.text;
}

Status read(Reader& r, const Node& node, std::string& out) {
  auto text = read_text(r, node);
  if (!text) return std::unexpected(text.error());
  out = *text;
  return {};
}

Status read(Reader& r, const Node& node, bool& out) {
  auto resolved = r.resolve(node);
  if (!resolved) return std::unexpected(resolved.error());
  const Node& n = **resolved;
  // Quoted "true" is refused unless tagged `!!bool`, and so are words like `yes`.
  if (n.kind == Kind::Scalar && (n.tag == Tag::Bool || (n.tag == Tag::None && n.plain)) &&
      is_bool_text(n.text)) {
    // is_bool_text has already limited the text to six spellings, so the first letter decides.
    out = n.text.front() == 't' || n.text.front() == 'T';
    return {};
  }
  return std::unexpected(invalid_type(n, "a boolean"));
}

namespace detail {

Result<const Node*> record_node(Reader& r, const Node& node, std::string_view expected) {
  auto resolved = r.resolve(node);
  if (!resolved) return resolved;
  const Node& n = **resolved;
  // A key with nothing after it reads as a record without fields, so callers must expect a scalar
  // node here as well as a mapping; an explicit `null` is an error.
  if (n.kind == Kind::Mapping || is_empty_plain(n)) return &n;
  return std::unexpected(invalid_type(n, expected));
}

// A key may be an alias to a scalar, and reading it draws on the same budget as values do.
Result<std::string_view> key_text(Reader& r, const Node& key) {
  auto resolved = r.resolve(key);
  if (!resolved) return std::unexpected(resolved.error());
  const Node& n = **resolved;
  if (n.kind != Kind::Scalar) return std::unexpected(invalid_type(n, "field identifier"));
  return std::string_view(n.text);
}

}  // namespace detail

}  // namespace ventrel::yaml
