#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "ventrel/resource/address_guard.hpp"
#include "ventrel/resource/settings.hpp"
#include "ventrel/support/error.hpp"
#include "ventrel/url/url.hpp"

namespace ventrel::resource {

struct GetOptions {
  // Only https to public addresses, checked before every hop and again on each socket's
  // actual address as it connects, so a name that changes its answer between the check
  // and the connection still cannot reach an inner network. No proxy is used.
  bool public_only = false;
  // "Name: value" lines, sent only to the origin of the first request.
  std::vector<std::string> headers;
  // When the whole fetch must be done, name lookups included; unset: the settings' timeout
  // from now.
  std::optional<std::chrono::steady_clock::time_point> deadline;
  // The first URL's host as the caller already checked it, so that it is not looked up again.
  std::optional<CheckedHost> checked_first;
};

// GETs `url` on a fresh connection, following up to ten redirects itself, within the
// time and size limits of `settings`, and returns the body of a status below 400.
// A transport failure or an error status fails with "fetching {url}: {error}"; a body that
// broke off with the client's own text; a refused host with the host check's message.
[[nodiscard]] Result<std::string> http_get(const url::Url& url, const GetOptions& options,
                                           const FetchSettings& settings);

// Whether `path` holds PEM certificates that can serve as extra authorities.
[[nodiscard]] Status check_ca_file(const std::string& path);

}  // namespace ventrel::resource
