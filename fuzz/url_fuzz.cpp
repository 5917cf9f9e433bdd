// Fuzz target for the URL parser and the form codec. The input is a base URL, a
// newline, then a URL to read against it (without a newline: a URL alone); newlines
// mean nothing inside a URL, the parser drops them. Beyond crashes, leaks and
// undefined behaviour it checks properties that must hold for any input.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "ventrel/url/form.hpp"
#include "ventrel/url/url.hpp"

namespace {

using ventrel::url::Url;

void require(bool condition, const char* what, std::string_view href) {
  if (condition) return;
  std::fprintf(stderr, "property broken: %s\nhref: %.*s\n", what, static_cast<int>(href.size()),
               href.data());
  std::abort();
}

std::string joined_path(const Url& url) {
  std::string path;
  for (const auto segment : url.path_segments()) {
    path += '/';
    path += segment;
  }
  return path;
}

void check(const Url& url) {
  const std::string& href = url.href();
  const auto again = ventrel::url::parse(href);
  require(again.has_value(), "the serialization parses", href);
  require(again->href() == href, "reparsing the serialization gives it back", href);
  require(again->host_kind() == url.host_kind(), "reparsing keeps the host kind", href);
  require(href.starts_with(std::string(url.scheme()) + ":"), "href starts with the scheme", href);
  require(url.has_opaque_path() || joined_path(url) == url.path(), "segments make the path", href);
  require(url.has_host() || url.username().empty(), "credentials need a host", href);
  // Printable ASCII; only an opaque path ("data:a b") keeps spaces as they are.
  for (std::size_t i = 0; i < href.size(); ++i) {
    const auto b = static_cast<unsigned char>(href[i]);
    const bool in_opaque_path = url.has_opaque_path() && href.data() + i >= url.path().data() &&
                                href.data() + i < url.path().data() + url.path().size();
    require(b > 0x20 ? b < 0x7F : b == ' ' && in_opaque_path, "href is printable ASCII", href);
  }

  if (const auto query = url.query()) {
    const auto pairs = ventrel::form::parse(*query);
    require(ventrel::form::parse(ventrel::form::serialize(pairs)) == pairs,
            "form pairs survive serializing", href);
  }

  Url changed = url;
  changed.append_form_pair(href, "v a&l");
  const auto appended = ventrel::url::parse(changed.href());
  require(appended && appended->href() == changed.href(), "appending a pair keeps a valid URL",
          changed.href());
  require(appended->fragment() == url.fragment(), "appending a pair keeps the fragment",
          changed.href());
  for (const auto query :
       {std::optional<std::string_view>(href), std::optional<std::string_view>()}) {
    Url replaced = url;
    replaced.set_query(query);
    const auto reparsed = ventrel::url::parse(replaced.href());
    require(reparsed && reparsed->href() == replaced.href(), "setting the query keeps a valid URL",
            replaced.href());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto alone = ventrel::url::parse(text);
  if (alone) check(*alone);

  const auto newline = text.find('\n');
  if (newline == std::string_view::npos) return 0;
  const auto base = ventrel::url::parse(text.substr(0, newline));
  if (!base) return 0;
  const auto relative = ventrel::url::parse(text.substr(newline + 1), *base);
  if (relative) check(*relative);
  return 0;
}
