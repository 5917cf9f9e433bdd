/*
 * Reads JSON into `Value` trees and writes it back as compact text. Both parse functions measure
 * nesting on the raw text first and hand it to the parser only when it is within the limit; parser
 * exceptions become failed results. For output, `dump` and `Writer` share the same string, number
 * and tree routines, so a value looks the same whichever way it is written. `Writer` appends to
 * one buffer and tracks commas with a single flag, leaving the right order of calls to its user.
 */
#include "ventrel/support/json.hpp"

#include <charconv>
#include <cmath>
#include <optional>
#include <set>
#include <vector>

#include "ventrel/support/json_depth.hpp"

namespace ventrel::json {

// Counts brackets without parsing, so it needs no recursion. With a limit of 1, "[[1]]" is over at
// the second bracket, while brackets inside strings do not count.
bool nests_deeper_than(std::string_view text, std::size_t limit) {
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        // Skips the escaped character, so that an escaped quote does not end the string.
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      // The test for a positive depth keeps a stray closing bracket from wrapping the unsigned
      // count; rejecting such text is left to the parser.
      --depth;
    }
  }
  return false;
}

namespace {

Error too_deep() { return Error{"nesting deeper than " + std::to_string(kMaxDepth) + " levels"}; }

}  // namespace

Result<Value> parse(std::string_view text) {
  if (nests_deeper_than(text, kMaxDepth)) return std::unexpected(too_deep());
  try {
    return Value::parse(text.begin(), text.end());
  } catch (const Value::exception& e) {
    return fail(e.what());
  }
}

// The parser by itself accepts repeated member names, so a callback watches for them. Names are
// compared per object: {"a":1,"b":{"a":2}} passes, {"a":1,"a":2} fails with "duplicate field `a`".
Result<Value> parse_unique(std::string_view text) {
  if (nests_deeper_than(text, kMaxDepth)) return std::unexpected(too_deep());
  // One set of member names per object being read, innermost last.
  std::vector<std::set<std::string, std::less<>>> open;
  std::optional<std::string> duplicate;
  const Value::parser_callback_t track = [&](int, Value::parse_event_t event, Value& parsed) {
    switch (event) {
      case Value::parse_event_t::object_start:
        open.emplace_back();
        break;
      case Value::parse_event_t::object_end:
        open.pop_back();
        break;
      case Value::parse_event_t::key: {
        auto name = parsed.get<std::string>();
        // Only the first repeat is remembered. `insert` copies the name, so it can still be moved
        // afterwards.
        if (!duplicate && !open.back().insert(name).second) duplicate = std::move(name);
        break;
      }
      default:
        break;
    }
    // True keeps the value; the callback only observes and filters nothing.
    return true;
  };
  try {
    auto value = Value::parse(text.begin(), text.end(), track);
    // Reached only once the whole text has parsed, so a syntax error further on is reported
    // instead of the duplicate.
    if (duplicate) return fail("duplicate field `" + *duplicate + "`");
    return value;
  } catch (const Value::exception& e) {
    return fail(e.what());
  }
}

void append_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  // Runs of characters that need no escape are copied at once.
  std::size_t plain = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Unsigned, so that bytes from 0x80 up do not turn negative and pass for control characters;
    // UTF-8 sequences are copied as they are.
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text, plain, i - plain);
    // The next run starts after the escaped byte, which the switch writes itself.
    plain = i + 1;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
    }
  }
  out.append(text, plain, text.size() - plain);
  out += '"';
}

void append_double(std::string& out, double value) {
  if (!std::isfinite(value)) {
    out += "null";  // JSON has no infinities; values parsed from JSON never hold one
    return;
  }
  // Shortest round-trip digits either way; the layout depends only on the magnitude, so the
  // same value is always written the same way (hashes and slugs depend on it).
  char buf[64];
  const double magnitude = std::fabs(value);
  // Plain notation covers zero and magnitudes from 1e-5 up to, but not including, 1e16: 0.00001
  // stays plain, 0.000005 becomes "5e-6".
  if (magnitude == 0.0 || (magnitude >= 1e-5 && magnitude < 1e16)) {
    const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
    const std::string_view digits(buf, static_cast<std::size_t>(end - buf));
    out += digits;
    // A whole number keeps a fraction, so 3.0 is written "3.0" and reads back as a floating-point
    // value, not an integer.
    if (digits.find('.') == std::string_view::npos) out += ".0";
    return;
  }
  // "1.5e-07" becomes "1.5e-7", "1e+16" becomes "1e16".
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  const std::string_view text(buf, static_cast<std::size_t>(end - buf));
  const auto e = text.find('e');
  out += text.substr(0, e + 1);
  auto exponent = text.substr(e + 1);
  if (exponent.front() == '-') {
    out += '-';
    exponent.remove_prefix(1);
  } else if (exponent.front() == '+') {
    exponent.remove_prefix(1);
  }
  while (exponent.size() > 1 && exponent.front() == '0') exponent.remove_prefix(1);
  out += exponent;
}

namespace {

// Takes whatever is neither array nor object; `dump_to` handles those two. Kinds without a case of
// their own, null among them, come out as null.
void dump_scalar(std::string& out, const Value& value) {
  switch (value.type()) {
    case Value::value_t::boolean:
      out += value.get<bool>() ? "true" : "false";
      break;
    case Value::value_t::number_integer:
      out += std::to_string(value.get<std::int64_t>());
      break;
    case Value::value_t::number_unsigned:
      out += std::to_string(value.get<std::uint64_t>());
      break;
    case Value::value_t::number_float:
      append_double(out, value.get<double>());
      break;
    case Value::value_t::string:
      append_string(out, value.get_ref<const std::string&>());
      break;
    default:
      out += "null";
      break;
  }
}

// Writes with an explicit stack: values from outside may nest deeper than the call
// stack could follow.
void dump_to(std::string& out, const Value& root) {
  // A container that is still open and its next child to write. Both refer into the caller's tree,
  // which must not change meanwhile.
  struct Frame {
    const Value* value;
    Value::const_iterator next;
  };
  std::vector<Frame> open;
  const auto enter = [&](const Value& value) {
    if (value.is_array()) {
      out += '[';
      open.push_back({&value, value.cbegin()});
    } else if (value.is_object()) {
      out += '{';
      open.push_back({&value, value.cbegin()});
    } else {
      dump_scalar(out, value);
    }
  };
  enter(root);
  while (!open.empty()) {
    Frame& top = open.back();
    if (top.next == top.value->cend()) {
      out += top.value->is_array() ? ']' : '}';
      open.pop_back();
      continue;
    }
    if (top.next != top.value->cbegin()) out += ',';
    // The frame is advanced and the child's iterator copied before `enter`, since a push may move
    // the frames.
    const auto item = top.next++;
    if (top.value->is_object()) {
      append_string(out, item.key());
      out += ':';
    }
    enter(*item);  // may grow `open`; `top` is not used after this
  }
}

}  // namespace

std::string dump(const Value& value) {
  std::string out;
  dump_to(out, value);
  return out;
}

// Called before each key and value. After '[' the flag is false, so 1 is written bare and sets it;
// the following 2 then gets its comma, giving "[1,2".
void Writer::separate() {
  if (need_comma_) out_ += ',';
  need_comma_ = true;
}

Writer& Writer::begin_object() {
  separate();
  out_ += '{';
  need_comma_ = false;
  return *this;
}

Writer& Writer::end_object() {
  out_ += '}';
  // A closed container is itself a finished value, so whatever follows it needs a comma. Nothing
  // checks that begin and end calls match.
  need_comma_ = true;
  return *this;
}

Writer& Writer::begin_array() {
  separate();
  out_ += '[';
  need_comma_ = false;
  return *this;
}

Writer& Writer::end_array() {
  out_ += ']';
  need_comma_ = true;
  return *this;
}

Writer& Writer::key(std::string_view name) {
  separate();
  append_string(out_, name);
  out_ += ':';
  // The value after the colon must not get a comma; writing that value sets the flag again for the
  // next key.
  need_comma_ = false;
  return *this;
}

Writer& Writer::string(std::string_view text) {
  separate();
  append_string(out_, text);
  return *this;
}

Writer& Writer::null() {
  separate();
  out_ += "null";
  return *this;
}

Writer& Writer::boolean(bool flag) {
  separate();
  out_ += flag ? "true" : "false";
  return *this;
}

Writer& Writer::integer(std::int64_t number) {
  separate();
  out_ += std::to_string(number);
  return *this;
}

Writer& Writer::unsigned_integer(std::uint64_t number) {
  separate();
  out_ += std::to_string(number);
  return *this;
}

Writer& Writer::number(double number) {
  separate();
  append_double(out_, number);
  return *this;
}

Writer& Writer::value(const Value& value) {
  separate();
  dump_to(out_, value);
  return *this;
}

// The text goes in unchecked and unescaped, so it has to be exactly one complete JSON value.
Writer& Writer::encoded(std::string_view json) {
  separate();
  out_ += json;
  return *this;
}

}  // namespace ventrel::json
