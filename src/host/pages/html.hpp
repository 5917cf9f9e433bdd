#pragma once

// HTML as the server-made pages write it. Text and attribute values always go through the
// escaping writers; tag and attribute names are literals checked when the program is
// compiled; markup that is not built here comes in only through `trusted_markup`, which
// takes nothing but a literal of the program. So no text a visitor, a content author or a
// resource supplies can become markup.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace host::html {

// A tag or attribute name: lowercase letters, digits and '-', fixed in the program's text.
class Name {
 public:
  template <std::size_t N>
  consteval Name(const char (&text)[N]) : text_(text, N - 1) {  // NOLINT: literals only
    if (text_.empty()) throw "an empty name";
    for (const char c : text_)
      if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'))
        throw "not a tag or attribute name";
  }
  [[nodiscard]] constexpr std::string_view view() const { return text_; }

 private:
  std::string_view text_;
};

// Markup fixed in the program's text.
class Literal {
 public:
  template <std::size_t N>
  consteval Literal(const char (&text)[N]) : text_(text, N - 1) {}  // NOLINT: literals only
  [[nodiscard]] constexpr std::string_view view() const { return text_; }

 private:
  std::string_view text_;
};

// Appends `text` as it must stand in text or in a quoted attribute value: &, <, >, " and '
// as entities; control characters other than tab, line feed and carriage return, and each
// ill-formed UTF-8 sequence, as U+FFFD (what a browser would show for them anyway).
void escape(std::string& out, std::string_view text);

// A fragment of a page, written front to back. A start tag stays open for attributes until
// the next content; `close` ends the innermost element still open.
class Writer {
 public:
  // `<tag`, an element with content: ended by `close`.
  Writer& open(Name tag);
  // `<tag`, an element without content or end tag (input, img, meta, link, br).
  Writer& lone(Name tag);
  // ` name="value"` on the start tag just opened.
  Writer& attr(Name name, std::string_view value);
  // ` name`, a boolean attribute on the start tag just opened.
  Writer& flag(Name name);
  Writer& text(std::string_view text);
  // The end tag of the innermost open element.
  Writer& close();
  // `<tag>text</tag>`.
  Writer& element(Name tag, std::string_view text);
  // A fragment built by another writer, whole (every element it opened closed).
  Writer& append(Writer fragment);
  // Markup written in the program itself, as it stands.
  Writer& trusted_markup(Literal markup);

  [[nodiscard]] bool empty() const { return out_.empty(); }
  // The markup so far; every element opened must have been closed.
  [[nodiscard]] const std::string& markup();
  [[nodiscard]] std::string take() &&;
  void reserve(std::size_t bytes) { out_.reserve(bytes); }

 private:
  void end_start_tag();

  std::string out_;
  std::vector<std::string_view> open_;
  bool in_start_tag_ = false;
};

}  // namespace host::html
