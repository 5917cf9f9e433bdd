// Fuzz target for resource URL templating, the route values allowed in resource urls and
// the public-address rule. The input is a
// template, then lines of "name=value" parameters. Beyond crashes, leaks and undefined
// behaviour it checks properties that must hold for any input. Only hosts that are IP
// literals are checked, so fuzzing never sends a name to the resolver.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "ventrel/resource/address_guard.hpp"
#include "ventrel/resource/url_template.hpp"
#include "ventrel/url/percent_encoding.hpp"
#include "ventrel/url/url.hpp"

namespace {

using namespace ventrel::resource;

void require(bool condition, const char* what, std::string_view text) {
  if (condition) return;
  std::fprintf(stderr, "property broken: %s\ntext: %.*s\n", what, static_cast<int>(text.size()),
               text.data());
  std::abort();
}

void check_encoding(std::string_view value) {
  const std::string encoded = urlencoding_encode(value);
  for (const char c : encoded) {
    const bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                         (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~' ||
                         c == '%';
    require(allowed, "encoding leaves only unreserved bytes and escapes", encoded);
  }
  std::string decoded;
  ventrel::percent::decode(decoded, encoded);
  require(decoded == value, "decoding the encoding gives the value back", encoded);
}

// A route value that may fill a url stays the one segment it fills, once encoded.
void check_route_value(std::string_view value) {
  if (!check_url_route_value(value)) {
    return;
  }
  require(value.find_first_of("\\?#") == std::string_view::npos,
          "a value holding a backslash, \"?\" or \"#\" is refused", value);
  const std::string encoded = urlencoding_encode(value);
  const auto url = ventrel::url::parse("https://h.example/a/" + encoded + "/b");
  require(
      url.has_value() && url->path() == "/a/" + encoded + "/b" && !url->query() && !url->fragment(),
      "an allowed route value stays in its segment", value);
}

void check_host(const ventrel::url::Url& url) {
  if (url.host_kind() != ventrel::url::HostKind::ipv4 &&
      url.host_kind() != ventrel::url::HostKind::ipv6)
    return;
  std::string_view host = url.host();
  if (url.host_kind() == ventrel::url::HostKind::ipv6) host = host.substr(1, host.size() - 2);
  const auto ip = IpAddress::parse(host);
  require(ip.has_value(), "a parsed IP host reads as an address", url.href());
  require(IpAddress::parse(ip->to_string())->bytes == ip->bytes, "addresses survive printing",
          url.href());
  const auto checked = check_public_https_url(url);
  const bool should_pass = url.scheme() == "https" && is_public_ip(*ip);
  require(checked.has_value() == should_pass, "the check follows the scheme and the table",
          url.href());
  if (checked) {
    require(checked->addresses.size() == 1 && checked->addresses[0].bytes == ip->bytes,
            "a literal resolves to itself", url.href());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto newline = text.find('\n');
  const std::string_view templ = text.substr(0, newline);
  Params params;
  if (newline != std::string_view::npos) {
    std::string_view rest = text.substr(newline + 1);
    while (!rest.empty()) {
      const auto end = rest.find('\n');
      const std::string_view line = rest.substr(0, end);
      const auto eq = line.find('=');
      params[std::string(line.substr(0, eq))] =
          eq == std::string_view::npos ? std::string() : std::string(line.substr(eq + 1));
      if (end == std::string_view::npos) break;
      rest.remove_prefix(end + 1);
    }
  }
  for (const auto& [name, value] : params) {
    check_encoding(value);
    check_route_value(value);
  }

  const auto [filled, unused] = template_url(templ, params);
  if (params.empty()) require(filled == templ, "no parameters leave the template", filled);
  // A name with braces may overlap other placeholders, which its replacement then removes
  // before their own turn ("{a]{b}}" takes "{b}" with it).
  bool overlapping = false;
  for (const auto& [name, value] : params)
    overlapping = overlapping || name.find_first_of("{}") != std::string::npos;
  for (const auto& [name, value] : unused) {
    const auto it = params.find(name);
    require(it != params.end() && it->second == value, "unused parameters are given ones", name);
    if (!overlapping)
      require(std::string(templ).find("{" + name + "}") == std::string::npos,
              "a parameter whose placeholder is in the template is used", name);
  }

  auto url = ventrel::url::parse(filled);
  if (!url) return 0;
  check_host(*url);
  for (const auto& [name, value] : unused) url->append_form_pair(name, value);
  check_host(*url);
  return 0;
}
