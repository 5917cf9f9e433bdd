/*
 * Writes HTML into one growing string, escaping text and attribute values on the way. The Writer
 * keeps a stack of open elements and a flag for a start tag whose '>' is still to come; attributes
 * need that flag set, and whatever adds content or ends an element clears it first. markup and
 * take finish the fragment and expect the stack to be empty.
 */
#include "host/pages/html.hpp"

#include <cassert>

#include "ventrel/support/utf8.hpp"

namespace host::html {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Covers 0x00 to 0x1F without tab, line feed and carriage return, then 0x7F to 0x9F.
bool is_control(std::uint32_t c) {
  return (c < 0x20 && c != '\t' && c != '\n' && c != '\r') || (c >= 0x7F && c <= 0x9F);
}

}  // namespace

void escape(std::string& out, std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto byte = static_cast<unsigned char>(text[pos]);
    if (byte < 0x80) {
      switch (byte) {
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
          if (is_control(byte))
            out += kReplacement;
          else
            out += static_cast<char>(byte);
      }
      ++pos;
      continue;
    }
    const auto start = pos;
    // Advances pos past the sequence it read, which is what moves the loop on; start keeps the
    // beginning so the original bytes can be copied.
    const auto code_point = ventrel::utf8::next_code_point(text, pos);
    const auto bytes = text.substr(start, pos - start);
    // An ill-formed sequence reads as U+FFFD too, but is not one.
    if (is_control(code_point) || (code_point == 0xFFFD && bytes != kReplacement))
      out += kReplacement;
    else
      out += bytes;
  }
}

void Writer::end_start_tag() {
  if (!in_start_tag_) return;
  out_ += '>';
  in_start_tag_ = false;
}

Writer& Writer::open(Name tag) {
  lone(tag);
  // The stored view stays valid because a Name refers to a string literal.
  open_.push_back(tag.view());
  return *this;
}

Writer& Writer::lone(Name tag) {
  end_start_tag();
  out_ += '<';
  out_ += tag.view();
  // The '>' is held back so that attr and flag can still add to the tag.
  in_start_tag_ = true;
  return *this;
}

Writer& Writer::attr(Name name, std::string_view value) {
  assert(in_start_tag_ && "an attribute outside a start tag");
  out_ += ' ';
  out_ += name.view();
  out_ += "=\"";
  escape(out_, value);
  out_ += '"';
  return *this;
}

Writer& Writer::flag(Name name) {
  assert(in_start_tag_ && "an attribute outside a start tag");
  out_ += ' ';
  out_ += name.view();
  return *this;
}

Writer& Writer::text(std::string_view text) {
  // Even an empty text ends the start tag, so no attribute can follow it.
  end_start_tag();
  escape(out_, text);
  return *this;
}

Writer& Writer::close() {
  assert(!open_.empty() && "an end tag without an open element");
  end_start_tag();
  out_ += "</";
  // The name comes from the stack, so end tags match in reverse order of opening.
  out_ += open_.back();
  out_ += '>';
  open_.pop_back();
  return *this;
}

Writer& Writer::element(Name tag, std::string_view text) { return open(tag).text(text).close(); }

Writer& Writer::append(Writer fragment) {
  end_start_tag();
  // markup() first ends the fragment's own last start tag, as when it finishes with a lone
  // element.
  out_ += fragment.markup();
  return *this;
}

Writer& Writer::trusted_markup(Literal markup) {
  end_start_tag();
  out_ += markup.view();
  return *this;
}

const std::string& Writer::markup() {
  assert(open_.empty() && "a fragment with elements left open");
  end_start_tag();
  return out_;
}

std::string Writer::take() && {
  (void)markup();
  return std::move(out_);
}

}  // namespace host::html
