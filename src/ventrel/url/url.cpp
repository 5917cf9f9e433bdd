// The serialization of a parsed URL and the reading and editing of its components.

#include <algorithm>

#include "ventrel/url/builder.hpp"
#include "ventrel/url/form.hpp"
#include "ventrel/url/percent_encoding.hpp"

namespace ventrel::url {

Url Builder::serialize() const {
  Url url;
  std::string& href = url.href_;
  href.reserve(r_.scheme.size() + r_.username.size() + r_.password.size() + r_.host.size() +
               r_.path.size() + r_.query.size() + r_.fragment.size() + 16);
  href += r_.scheme;
  url.scheme_end_ = href.size();
  href += ':';
  if (r_.host_kind != HostKind::none) {
    href += "//";
    url.username_begin_ = href.size();
    href += r_.username;
    // Until a password is written its range is empty here, so password() gives "" for a URL
    // without one.
    url.username_end_ = url.password_begin_ = url.password_end_ = href.size();
    if (!r_.password.empty()) {
      href += ':';
      url.password_begin_ = href.size();
      href += r_.password;
      url.password_end_ = href.size();
    }
    if (!r_.username.empty() || !r_.password.empty()) href += '@';
    url.host_begin_ = href.size();
    href += r_.host;
    url.host_end_ = href.size();
    if (r_.port) {
      href += ':';
      href += std::to_string(*r_.port);
    }
  } else {
    url.username_begin_ = url.username_end_ = url.password_begin_ = url.password_end_ =
        url.host_begin_ = url.host_end_ = href.size();
    // Without "/." a path starting with an empty segment would read back as a host.
    if (!r_.opaque_path && r_.path.starts_with("//")) href += "/.";
  }
  // Taken after any "/.", so path() returns "//p" for "sc:/.//p".
  url.path_begin_ = href.size();
  href += r_.path;
  url.path_end_ = href.size();
  // The flag decides, not the text: an empty query still writes its "?", and query() then gives ""
  // instead of nullopt.
  if (r_.has_query) {
    url.query_begin_ = href.size();
    href += '?';
    href += r_.query;
  }
  if (r_.has_fragment) {
    url.fragment_begin_ = href.size();
    href += '#';
    href += r_.fragment;
  }
  url.port_ = r_.port;
  url.host_kind_ = r_.host_kind;
  url.special_ = r_.special != nullptr;
  url.opaque_path_ = r_.opaque_path;
  return url;
}

// The views point into href_, so editing the URL invalidates them. "/a//b/" gives {"a", "", "b",
// ""}.
std::vector<std::string_view> Url::path_segments() const {
  std::vector<std::string_view> segments;
  if (opaque_path_) return segments;
  std::string_view rest = path();
  while (!rest.empty()) {
    rest.remove_prefix(1);  // the "/" before each segment
    const std::size_t end = std::min(rest.find('/'), rest.size());
    segments.push_back(rest.substr(0, end));
    rest.remove_prefix(end);
  }
  return segments;
}

std::optional<std::string_view> Url::query() const {
  if (query_begin_ == std::string::npos) return std::nullopt;
  const std::size_t end = fragment_begin_ == std::string::npos ? href_.size() : fragment_begin_;
  return slice(query_begin_ + 1, end);
}

std::optional<std::string_view> Url::fragment() const {
  if (fragment_begin_ == std::string::npos) return std::nullopt;
  return slice(fragment_begin_ + 1, href_.size());
}

void Url::replace_query(std::string_view text) {
  const std::size_t begin = path_end_;
  const std::size_t end = fragment_begin_ == std::string::npos ? href_.size() : fragment_begin_;
  href_.replace(begin, end - begin, text);
  query_begin_ = text.empty() ? std::string::npos : begin;
  if (fragment_begin_ != std::string::npos) fragment_begin_ = begin + text.size();
}

void Url::set_query(std::optional<std::string_view> query) {
  std::string text;
  if (query) {
    text += '?';
    // Encoded into a separate string, so `query` may be a view of this same URL. "#" is escaped,
    // as it would otherwise start a fragment.
    percent::encode(text, *query, special_ ? percent::Set::special_query : percent::Set::query);
  }
  replace_query(text);
  // With nothing after it, an opaque path's trailing spaces would be trimmed off when the
  // URL is read again, as the standard's setter trims them.
  if (!query && opaque_path_ && fragment_begin_ == std::string::npos) {
    while (path_end_ > path_begin_ && href_[path_end_ - 1] == ' ') --path_end_;
    href_.resize(path_end_);
  }
}

void Url::append_form_pair(std::string_view name, std::string_view value) {
  std::string fragment;
  // The fragment is set aside so that the pair can be written at the end of href_; fragment_begin_
  // is stale until the fragment is put back.
  if (fragment_begin_ != std::string::npos) {
    fragment = href_.substr(fragment_begin_);
    href_.resize(fragment_begin_);
  }
  if (query_begin_ == std::string::npos) {
    query_begin_ = href_.size();
    href_ += '?';
  } else if (href_.size() > query_begin_ + 1) {
    href_ += '&';
  }
  form::append_encoded(href_, name);
  href_ += '=';
  form::append_encoded(href_, value);
  if (!fragment.empty()) {
    fragment_begin_ = href_.size();
    href_ += fragment;
  }
}

}  // namespace ventrel::url
