#pragma once

// The host's cookies: reading them from a request's Cookie header and writing the
// Set-Cookie values that hand them out, one shape for all of them.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace host {

// The values the Cookie header gives cookie `name`, in the order they stand, with the
// spaces and tabs around names and values left out.
[[nodiscard]] std::vector<std::string_view> cookie_values(std::string_view header,
                                                          std::string_view name);

// A Set-Cookie value for cookie `name`: for every path, out of scripts' reach, sent along on
// navigation from other sites but not on their posts (SameSite=Lax), kept `max_age` seconds
// when given ("0" removes it) or else for the browser's session, and only over TLS when
// `secure`.
[[nodiscard]] std::string set_cookie(std::string_view name, std::string_view value,
                                     std::optional<std::string_view> max_age, bool secure);

}  // namespace host
