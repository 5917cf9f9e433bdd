#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ventrel/support/error.hpp"

namespace ventrel::url {

enum class HostKind : std::uint8_t {
  none,    // no authority at all ("mailto:x", "sc:/p")
  domain,  // an ASCII domain after IDNA processing
  ipv4,
  ipv6,
  opaque,  // the host of a non-special URL, kept percent-encoded
  empty,   // an authority with an empty host ("file:///p", "sc://")
};

// A URL parsed by the WHATWG URL Standard, held as its serialization with the bounds of
// each component, so reading a component never allocates.
class Url {
 public:
  // The serialization, fragment included.
  [[nodiscard]] const std::string& href() const { return href_; }

  // Lower-case, without the ":".
  [[nodiscard]] std::string_view scheme() const { return slice(0, scheme_end_); }

  [[nodiscard]] std::string_view username() const { return slice(username_begin_, username_end_); }
  [[nodiscard]] std::string_view password() const { return slice(password_begin_, password_end_); }

  [[nodiscard]] HostKind host_kind() const { return host_kind_; }
  [[nodiscard]] bool has_host() const { return host_kind_ != HostKind::none; }
  // The serialized host: an IPv6 address in brackets, an IPv4 address in dotted
  // decimal; empty when there is no host.
  [[nodiscard]] std::string_view host() const { return slice(host_begin_, host_end_); }
  // The port written in the URL, unless it is the scheme's default.
  [[nodiscard]] std::optional<std::uint16_t> port() const { return port_; }

  // A path that is one opaque text ("mailto:x"): such a URL cannot serve as a base.
  [[nodiscard]] bool has_opaque_path() const { return opaque_path_; }
  // The serialized path: "/a/b" or, for an opaque path, the text itself.
  [[nodiscard]] std::string_view path() const { return slice(path_begin_, path_end_); }
  // The segments of a path that is not opaque, as written (percent-escapes kept):
  // "/a/b" gives {"a", "b"}, "/" gives {""}; an opaque path gives none.
  [[nodiscard]] std::vector<std::string_view> path_segments() const;

  // Without the "?" / "#"; absent is not the same as empty ("http://h/?").
  [[nodiscard]] std::optional<std::string_view> query() const;
  [[nodiscard]] std::optional<std::string_view> fragment() const;

  // Replaces the query, percent-encoding what the URL's query may not hold as such
  // ("%" stays, so encoded text is kept); nullopt removes it.
  void set_query(std::optional<std::string_view> query);
  // Appends "name=value" to the query, both application/x-www-form-urlencoded, after
  // a "&" when the query is not empty.
  void append_form_pair(std::string_view name, std::string_view value);

 private:
  friend class Builder;
  Url() = default;

  [[nodiscard]] std::string_view slice(std::size_t begin, std::size_t end) const {
    return std::string_view(href_).substr(begin, end - begin);
  }
  // Puts `text` between the path and the fragment.
  void replace_query(std::string_view text);

  std::string href_;
  std::size_t scheme_end_ = 0;
  std::size_t username_begin_ = 0, username_end_ = 0;
  std::size_t password_begin_ = 0, password_end_ = 0;
  std::size_t host_begin_ = 0, host_end_ = 0;
  std::size_t path_begin_ = 0, path_end_ = 0;       // the query or fragment follows path_end_
  std::size_t query_begin_ = std::string::npos;     // at the "?"
  std::size_t fragment_begin_ = std::string::npos;  // at the "#"
  std::optional<std::uint16_t> port_;
  HostKind host_kind_ = HostKind::none;
  bool special_ = false;  // http, https, ws, wss, ftp or file: the query encodes "'" too
  bool opaque_path_ = false;
};

// Parses an absolute URL. The failure message names the first fatal problem, such as
// "relative URL without a base" or "invalid port number".
[[nodiscard]] Result<Url> parse(std::string_view input);
// Parses a URL that may be relative to `base`.
[[nodiscard]] Result<Url> parse(std::string_view input, const Url& base);

}  // namespace ventrel::url
