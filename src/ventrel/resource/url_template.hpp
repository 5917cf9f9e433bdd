#pragma once

// Filling a resource's URL template from browser parameters, and refusing parameters and
// route values that would move the request out of their place in the URL.

#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "ventrel/support/error.hpp"

namespace ventrel::resource {

using Params = std::map<std::string, std::string>;

// Replaces every "{key}" of a parameter with its value, each "/"-separated piece
// percent-encoded; parameters whose placeholder does not occur come back unused.
[[nodiscard]] std::pair<std::string, Params> template_url(std::string_view templ,
                                                          const Params& params);

// Refuses a parameter that `template_url` would put into the template with a "." or ".."
// piece between its slashes: a dot segment there, which a URL parser resolves, would move
// the request up the upstream's path. Fails with "resource parameter {name} is not allowed
// in a resource url: {value}", the value in quoted form.
[[nodiscard]] Status check_url_params(std::string_view templ, const Params& params);

// Percent-encodes every byte outside RFC 3986's unreserved set, as "%XX" in upper case.
[[nodiscard]] std::string urlencoding_encode(std::string_view text);

// Refuses a route value of a dynamic page where it would fill a resource's url: one that,
// as it stands or percent-decoded (again and again, up to a few times), holds "\", "?" or
// "#" or a "." or ".." segment, which a URL parser or the server behind it may take as a
// way out of the value's place. Fails with "route value {value} is not allowed in a
// resource url", the value in quoted form.
[[nodiscard]] Status check_url_route_value(std::string_view value);

}  // namespace ventrel::resource
