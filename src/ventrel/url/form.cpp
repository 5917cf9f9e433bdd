/*
 * Converts between form-encoded text and ordered name/value pairs. Parsing splits the raw bytes
 * first and decodes each piece afterwards, so an escaped "&" or "=" stays data. Both directions
 * replace invalid UTF-8 instead of failing.
 */
#include "ventrel/url/form.hpp"

#include <algorithm>
#include <cstddef>

#include "ventrel/support/utf8.hpp"
#include "ventrel/url/percent_encoding.hpp"

namespace ventrel::form {

namespace {

std::string decode(std::string_view text) {
  std::string out;
  if (text.find('+') == std::string_view::npos) {
    percent::decode(out, text);
  } else {
    // Must come before percent-decoding, or a "+" written as "%2B" would turn into a space too:
    // "a+b%2Bc" gives "a b+c".
    std::string spaced(text);
    std::replace(spaced.begin(), spaced.end(), '+', ' ');
    percent::decode(out, spaced);
  }
  // Checked after decoding because escapes can form invalid bytes, as "%FF" does.
  if (utf8::is_valid(out)) return out;
  std::string replaced;
  utf8::append_replacing_invalid(replaced, out);
  return replaced;
}

// The form set holds the space, which a form writes as "+".
void append_encoded_valid(std::string& out, std::string_view text) {
  percent::encode_runs(
      out, text, [](unsigned char b) { return percent::contains(percent::Set::form, b); },
      [](std::string& o, unsigned char b) {
        if (b == ' ') {
          o += '+';
        } else {
          percent::append_escape(o, b);
        }
      });
}

}  // namespace

Pairs parse(std::string_view bytes) {
  Pairs pairs;
  std::size_t begin = 0;
  while (begin <= bytes.size()) {
    std::size_t end = bytes.find('&', begin);
    if (end == std::string_view::npos) end = bytes.size();
    const std::string_view sequence = bytes.substr(begin, end - begin);
    // After the last piece this is one past the size, which ends the loop.
    begin = end + 1;
    if (sequence.empty()) continue;
    // Only the first "=" splits: "a=b=c" gives "a" and "b=c".
    const std::size_t equals = sequence.find('=');
    if (equals == std::string_view::npos) {
      pairs.emplace_back(decode(sequence), std::string());
    } else {
      pairs.emplace_back(decode(sequence.substr(0, equals)), decode(sequence.substr(equals + 1)));
    }
  }
  return pairs;
}

void append_encoded(std::string& out, std::string_view text) {
  if (utf8::is_valid(text)) {
    append_encoded_valid(out, text);
    return;
  }
  std::string replaced;
  utf8::append_replacing_invalid(replaced, text);
  append_encoded_valid(out, replaced);
}

std::string serialize(const Pairs& pairs) {
  std::string out;
  for (const auto& [name, value] : pairs) {
    // Compares addresses, not text, so a later pair repeating the first name still gets its "&".
    if (&name != &pairs.front().first) out += '&';
    append_encoded(out, name);
    out += '=';
    append_encoded(out, value);
  }
  return out;
}

}  // namespace ventrel::form
