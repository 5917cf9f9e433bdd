/*
 * Everything rests on the last of the 16 raw bytes, the tag: data() and size() branch on it, and
 * release() frees only when it says heap. Construction from characters goes through init(), which
 * overwrites the bytes without freeing, while assigning characters builds a new Text first and
 * then moves it in. Moves copy the 16 bytes and reset the source, so a heap block has one owner at
 * a time. OptionalText wraps a Text and works on its private bytes, adding an absent state that
 * Text's own readers do not handle.
 */
#pragma once

// Compact owned strings for records kept by the thousand (a site's pages): `Text` is a
// string in 16 bytes instead of std::string's 32, holding up to 15 bytes inline and
// longer texts in one heap block; `OptionalText` is an optional string in the same 16
// bytes instead of std::optional<std::string>'s 40. Both own their bytes and copy
// deeply, so a record never points into a buffer that may be gone. They read like the
// standard types they replace (views, comparisons, `+`, `*`, `->`, `value_or`); to edit
// a text, take a std::string, edit it and assign it back.

#include <compare>
#include <concepts>
#include <cstdint>
#include <cstring>
#include <functional>
#include <new>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace ventrel {

class OptionalText;

// Outside an OptionalText the tag is an inline length or kHeap. Zero bytes inside a text are kept
// when it is built from a view or std::string, because the length comes from the tag or the stored
// count, not from a terminator.
class Text {
 public:
  using value_type = char;
  using size_type = std::size_t;
  using const_iterator = const char*;
  static constexpr size_type npos = std::string_view::npos;

  Text() noexcept { set_empty(); }
  Text(std::string_view text) { init(text); }  // NOLINT(google-explicit-constructor)
  Text(const std::string& text) : Text(std::string_view(text)) {}  // NOLINT
  // The pointer must not be null, and the text ends at the first zero byte.
  Text(const char* text) : Text(std::string_view(text)) {}         // NOLINT
  Text(const Text& other) { init(other.view()); }
  // Copying the raw bytes works for both forms, as an inline text stores no pointer to itself. The
  // source must become empty, or both destructors would free the same block.
  Text(Text&& other) noexcept {
    std::memcpy(raw_, other.raw_, sizeof raw_);
    other.set_empty();
  }
  Text& operator=(const Text& other) {
    if (this != &other) assign(other.view());
    return *this;
  }
  // Without the self check, moving a text onto itself would free its block and leave it empty.
  Text& operator=(Text&& other) noexcept {
    if (this != &other) {
      release();
      std::memcpy(raw_, other.raw_, sizeof raw_);
      other.set_empty();
    }
    return *this;
  }
  Text& operator=(std::string_view text) {
    assign(text);
    return *this;
  }
  // The std::string and pointer overloads settle the choice: either argument converts equally well
  // to a Text and to a string_view, which would make the assignment ambiguous.
  Text& operator=(const std::string& text) { return *this = std::string_view(text); }
  Text& operator=(const char* text) { return *this = std::string_view(text); }
  ~Text() { release(); }

  // For an inline text the pointer leads into this object, so views of it end when the object is
  // moved, assigned or destroyed. A heap block keeps its address when its owner is moved.
  [[nodiscard]] const char* data() const noexcept {
    return on_heap() ? heap_data() : reinterpret_cast<const char*>(raw_);
  }
  // A zero follows the text in each form: init() clears the inline bytes, a 15-byte text has tag
  // 0, and a heap block gets one extra zero byte.
  [[nodiscard]] const char* c_str() const noexcept { return data(); }
  // A 5-byte inline text has tag 10, and 15 - 10 gives 5 back.
  [[nodiscard]] size_type size() const noexcept {
    return on_heap() ? heap_size() : kInline - raw_[kTag];
  }
  [[nodiscard]] size_type length() const noexcept { return size(); }
  [[nodiscard]] bool empty() const noexcept { return size() == 0; }
  [[nodiscard]] std::string_view view() const noexcept { return {data(), size()}; }
  [[nodiscard]] std::string str() const { return std::string(view()); }
  operator std::string_view() const noexcept { return view(); }  // NOLINT
  // Implicit, as the std::string these texts replace was: a copy where one is asked for.
  operator std::string() const { return str(); }  // NOLINT

  [[nodiscard]] const_iterator begin() const noexcept { return data(); }
  [[nodiscard]] const_iterator end() const noexcept { return data() + size(); }
  // There is no bounds check; an index equal to size() reads the terminating zero.
  [[nodiscard]] char operator[](size_type i) const noexcept { return data()[i]; }
  [[nodiscard]] char front() const noexcept { return data()[0]; }
  // The text must not be empty, or the index wraps below zero; front() on an empty text gives the
  // terminator.
  [[nodiscard]] char back() const noexcept { return data()[size() - 1]; }
  [[nodiscard]] size_type find(std::string_view s, size_type pos = 0) const noexcept {
    return view().find(s, pos);
  }
  [[nodiscard]] size_type find(char c, size_type pos = 0) const noexcept {
    return view().find(c, pos);
  }
  [[nodiscard]] size_type rfind(char c, size_type pos = npos) const noexcept {
    return view().rfind(c, pos);
  }
  // Returns a view into this text, not a copy, and throws std::out_of_range when `pos` is past the
  // end.
  [[nodiscard]] std::string_view substr(size_type pos, size_type n = npos) const {
    return view().substr(pos, n);
  }
  [[nodiscard]] bool starts_with(std::string_view s) const noexcept {
    return view().starts_with(s);
  }
  [[nodiscard]] bool starts_with(char c) const noexcept { return view().starts_with(c); }
  [[nodiscard]] bool ends_with(std::string_view s) const noexcept { return view().ends_with(s); }
  [[nodiscard]] bool ends_with(char c) const noexcept { return view().ends_with(c); }

  friend bool operator==(const Text& a, const Text& b) noexcept { return a.view() == b.view(); }
  // Comparing with the view directly spares a string or literal from being turned into a temporary
  // Text, which would allocate beyond 15 bytes.
  friend bool operator==(const Text& a, std::string_view b) noexcept { return a.view() == b; }
  friend bool operator==(const Text& a, const std::string& b) noexcept { return a.view() == b; }
  friend bool operator==(const Text& a, const char* b) noexcept { return a.view() == b; }
  // Order is by unsigned byte value, and a text that is a prefix of another sorts before it.
  friend std::strong_ordering operator<=>(const Text& a, const Text& b) noexcept {
    return a.view() <=> b.view();
  }
  friend std::strong_ordering operator<=>(const Text& a, std::string_view b) noexcept {
    return a.view() <=> b;
  }
  friend std::strong_ordering operator<=>(const Text& a, const std::string& b) noexcept {
    return a.view() <=> std::string_view(b);
  }
  friend std::strong_ordering operator<=>(const Text& a, const char* b) noexcept {
    return a.view() <=> std::string_view(b);
  }

  // Concatenation gives a std::string, so a longer chain goes on in an editable string. The
  // reservation covers both parts.
  friend std::string operator+(const std::string& a, const Text& b) {
    std::string out;
    out.reserve(a.size() + b.size());
    out += a;
    out += b.view();
    return out;
  }
  // Appends to the temporary's own buffer, so a chain of `+` reuses it instead of copying the left
  // side each time.
  friend std::string operator+(std::string&& a, const Text& b) {
    a += b.view();
    return std::move(a);
  }
  friend std::string operator+(const char* a, const Text& b) { return std::string(a) + b; }
  friend std::string operator+(const Text& a, const std::string& b) {
    std::string out = a.str();
    out += b;
    return out;
  }
  friend std::string operator+(const Text& a, const char* b) {
    std::string out = a.str();
    out += b;
    return out;
  }
  friend std::string operator+(const Text& a, char b) {
    std::string out = a.str();
    out += b;
    return out;
  }
  friend std::string operator+(char a, const Text& b) {
    std::string out(1, a);
    out += b.view();
    return out;
  }
  friend std::string& operator+=(std::string& a, const Text& b) { return a += b.view(); }
  friend std::ostream& operator<<(std::ostream& os, const Text& t) { return os << t.view(); }

 private:
  friend class OptionalText;

  // raw_[kTag] says where the bytes are: kInline - size for an inline text (so that a
  // text of kInline bytes ends in the tag's zero), kHeap for a heap block (pointer in
  // the first 8 bytes, size in the next 4), kAbsent for an OptionalText holding none.
  static constexpr std::size_t kTag = 15;
  static constexpr unsigned char kInline = 15;
  // Inline tags run from 15 (empty) down to 0 (full), so these two values cannot be mistaken for a
  // length.
  static constexpr unsigned char kHeap = 0xFE;
  static constexpr unsigned char kAbsent = 0xFF;

  [[nodiscard]] bool on_heap() const noexcept { return raw_[kTag] == kHeap; }
  [[nodiscard]] bool absent() const noexcept { return raw_[kTag] == kAbsent; }
  // Meaningful only while on_heap() holds. The pointer is copied out bytewise because the storage
  // is an array of unsigned char, not a pointer object.
  [[nodiscard]] char* heap_data() const noexcept {
    char* p;
    std::memcpy(&p, raw_, sizeof p);
    return p;
  }
  [[nodiscard]] std::size_t heap_size() const noexcept {
    std::uint32_t n;
    std::memcpy(&n, raw_ + 8, sizeof n);
    return n;
  }
  // Frees nothing, so any block must already be released or handed to another object.
  void set_empty() noexcept {
    std::memset(raw_, 0, sizeof raw_);
    raw_[kTag] = kInline;
  }
  // Size must not be asked for in this state: 15 - 255 would wrap to a huge number. OptionalText
  // therefore tests the tag before reading.
  void set_absent() noexcept {
    std::memset(raw_, 0, sizeof raw_);
    raw_[kTag] = kAbsent;
  }
  // Leaves the old pointer and tag in place, so the caller must overwrite them or be ending the
  // object's life; a second release would free the block again.
  void release() noexcept {
    if (on_heap()) ::operator delete(heap_data());
  }
  // Fills an object that owns nothing.
  void init(std::string_view text) {
    if (text.size() <= kInline) {
      std::memset(raw_, 0, sizeof raw_);
      // An empty view may carry a null pointer, which memcpy must not be given even for zero
      // bytes.
      if (!text.empty()) std::memcpy(raw_, text.data(), text.size());
      raw_[kTag] = static_cast<unsigned char>(kInline - text.size());
      return;
    }
    // The heap form keeps its length in 32 bits, so a longer text would lose its upper bits.
    if (text.size() > UINT32_MAX) throw std::length_error("Text longer than 4 GiB");
    auto* p = static_cast<char*>(::operator new(text.size() + 1));
    std::memcpy(p, text.data(), text.size());
    p[text.size()] = '\0';
    const auto n = static_cast<std::uint32_t>(text.size());
    std::memcpy(raw_, &p, sizeof p);
    std::memcpy(raw_ + 8, &n, sizeof n);
    std::memset(raw_ + 12, 0, 3);
    raw_[kTag] = kHeap;
  }
  // Building the copy first also means that a failed allocation leaves the old text as it was.
  void assign(std::string_view text) {
    // The text may be a view into this object's own bytes.
    Text copy(text);
    *this = std::move(copy);
  }

  alignas(8) unsigned char raw_[16];
};

static_assert(sizeof(Text) == 16);

// An optional Text in the size of a Text: absence is one more state of its tag byte.
class OptionalText {
 public:
  using value_type = Text;

  // The Text member starts empty and owns nothing, so its bytes can be re-marked without a
  // release.
  OptionalText() noexcept { value_.set_absent(); }
  OptionalText(std::nullopt_t) noexcept : OptionalText() {}                // NOLINT
  OptionalText(Text text) noexcept : value_(std::move(text)) {}            // NOLINT
  OptionalText(std::string_view text) : value_(text) {}                    // NOLINT
  OptionalText(const std::string& text) : value_(text) {}                  // NOLINT
  // Absence is given as nullopt, not as a null pointer; an empty string makes a present, empty
  // text.
  OptionalText(const char* text) : value_(text) {}                         // NOLINT
  OptionalText(const std::optional<std::string>& text) : OptionalText() {  // NOLINT
    if (text) value_ = Text(*text);
  }
  // An absent source must not reach Text's copying, which would read its wrapped size; the new
  // object then just stays absent.
  OptionalText(const OptionalText& other) : OptionalText() {
    if (other) value_ = Text(other.value_);
  }
  // The source becomes absent, unlike a moved-from std::optional, which still holds a value.
  OptionalText(OptionalText&& other) noexcept {
    std::memcpy(value_.raw_, other.value_.raw_, sizeof value_.raw_);
    other.value_.set_absent();
  }
  // An absent target can take the text directly, because release() ignores tags other than kHeap.
  OptionalText& operator=(const OptionalText& other) {
    if (this != &other) {
      if (other)
        value_ = other.value_;
      else
        reset();
    }
    return *this;
  }
  OptionalText& operator=(OptionalText&& other) noexcept {
    if (this != &other) {
      value_.release();
      std::memcpy(value_.raw_, other.value_.raw_, sizeof value_.raw_);
      other.value_.set_absent();
    }
    return *this;
  }
  OptionalText& operator=(std::nullopt_t) noexcept {
    reset();
    return *this;
  }
  // The argument is a complete Text before the old block is freed, so it may have been made from
  // this object's own text. Emptying it afterwards keeps its destructor from freeing the block
  // taken over.
  OptionalText& operator=(Text text) noexcept {
    value_.release();
    std::memcpy(value_.raw_, text.raw_, sizeof value_.raw_);
    text.set_empty();
    return *this;
  }
  OptionalText& operator=(std::string_view text) { return *this = Text(text); }
  OptionalText& operator=(const std::string& text) { return *this = Text(text); }
  OptionalText& operator=(const char* text) { return *this = Text(text); }
  // Text's destructor is enough, as the absent tag is not kHeap and so frees nothing.
  ~OptionalText() = default;

  [[nodiscard]] bool has_value() const noexcept { return !value_.absent(); }
  explicit operator bool() const noexcept { return has_value(); }
  // Unchecked, like `->`: has_value() must hold, since an absent text has no usable size. value()
  // is the checked way in.
  [[nodiscard]] const Text& operator*() const noexcept { return value_; }
  [[nodiscard]] Text& operator*() noexcept { return value_; }
  [[nodiscard]] const Text* operator->() const noexcept { return &value_; }
  [[nodiscard]] Text* operator->() noexcept { return &value_; }
  [[nodiscard]] const Text& value() const {
    if (!has_value()) throw std::bad_optional_access();
    return value_;
  }
  // Returns an owned copy, so the result outlives both this object and the fallback.
  [[nodiscard]] std::string value_or(std::string_view fallback) const {
    return std::string(has_value() ? value_.view() : fallback);
  }
  // The text, or nothing: for the places that want a plain optional view.
  [[nodiscard]] std::optional<std::string_view> view() const noexcept {
    if (!has_value()) return std::nullopt;
    return value_.view();
  }
  [[nodiscard]] std::optional<std::string> to_optional() const {
    if (!has_value()) return std::nullopt;
    return value_.str();
  }
  // The new text is built before the old one goes, so the arguments may refer to the old text, and
  // a throw leaves it in place.
  template <class... Args>
  const Text& emplace(Args&&... args) {
    *this = Text(std::forward<Args>(args)...);
    return value_;
  }
  // The release must come first: marking the value absent wipes the pointer, and the block could
  // no longer be freed.
  void reset() noexcept {
    value_.release();
    value_.set_absent();
  }

  // Two absent values are equal, while absent and present-but-empty differ.
  friend bool operator==(const OptionalText& a, const OptionalText& b) noexcept {
    return a.has_value() == b.has_value() && (!a.has_value() || *a == *b);
  }
  friend bool operator==(const OptionalText& a, std::nullopt_t) noexcept { return !a; }
  // An absent value equals no string, not even an empty one.
  friend bool operator==(const OptionalText& a, std::string_view b) noexcept {
    return a && *a == b;
  }
  friend bool operator==(const OptionalText& a, const std::string& b) noexcept {
    return a && *a == b;
  }
  friend bool operator==(const OptionalText& a, const char* b) noexcept { return a && *a == b; }
  friend bool operator==(const OptionalText& a, const std::optional<std::string>& b) noexcept {
    return a.has_value() == b.has_value() && (!a || *a == *b);
  }

 private:
  Text value_;
};

static_assert(sizeof(OptionalText) == 16);

}  // namespace ventrel

// Ranges algorithms (std::ranges::find with a projection) compare a Text with the
// standard string types through a common type: the standard one.
template <template <class> class TQual, template <class> class UQual>
struct std::basic_common_reference<ventrel::Text, std::string, TQual, UQual> {
  using type = std::string;
};
// Both orders are needed, because the trait is looked up with the types in the order given.
template <template <class> class TQual, template <class> class UQual>
struct std::basic_common_reference<std::string, ventrel::Text, TQual, UQual> {
  using type = std::string;
};
// With a string_view the common type is the view, so comparing copies no bytes.
template <template <class> class TQual, template <class> class UQual>
struct std::basic_common_reference<ventrel::Text, std::string_view, TQual, UQual> {
  using type = std::string_view;
};
template <template <class> class TQual, template <class> class UQual>
struct std::basic_common_reference<std::string_view, ventrel::Text, TQual, UQual> {
  using type = std::string_view;
};

// Equal texts hash alike, and a Text hashes the same as a std::string or string_view with the same
// bytes.
template <>
struct std::hash<ventrel::Text> {
  std::size_t operator()(const ventrel::Text& t) const noexcept {
    return std::hash<std::string_view>{}(t.view());
  }
};
