#pragma once

// The sign-in routes under /auth/ and the protection of cookie-authenticated posts.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ventrel/auth/oidc.hpp"
#include "ventrel/nats/key_value.hpp"
#include "ventrel/server/http.hpp"

namespace host {

// The session key of a sign-in in progress.
inline constexpr std::string_view kPendingLoginKey = "oidc_login";

// A path on this site ("/a?b#c"), never an address elsewhere: no scheme, no "//" or "/\"
// start that browsers read as another host, no backslash or control character at all.
[[nodiscard]] bool same_site_path(std::string_view return_to);

// "scheme://host[:port]" of an absolute http(s) address; empty when it is none.
[[nodiscard]] std::string origin_of(std::string_view url);

// Whether a request shows it was sent from this host's own pages: its Sec-Fetch-Site says
// "same-origin" or "none" (the visitor's own doing), or else its Origin is `public_origin`
// (or, when the host has no public URL, the address the request was sent to).
[[nodiscard]] bool same_origin(const ventrel::server::Request& request,
                               std::string_view public_origin);

// Whether a request shows it was sent from another site: it carries Sec-Fetch-Site or Origin
// and is not `same_origin`. A request with neither header says nothing either way (no
// browser sends a post so).
[[nodiscard]] bool cross_site(const ventrel::server::Request& request,
                              std::string_view public_origin);

class SignIn {
 public:
  // A page of the site saying something about signing in: status, title, message, and what
  // it offers to do next (a label, an address, whether it is a button that posts there).
  using NoticePage = std::function<ventrel::server::Response(
      const ventrel::server::Request&, int, std::string_view, std::string_view, std::string_view,
      std::string_view, bool)>;

  // Without `oidc` every sign-in route answers 404. Without `notice` failures are plain text.
  SignIn(std::shared_ptr<ventrel::auth::Oidc> oidc, const ventrel::nats::Bucket& sessions,
         bool secure_cookies, NoticePage notice = {})
      : oidc_(std::move(oidc)),
        sessions_(sessions),
        secure_cookies_(secure_cookies),
        notice_(std::move(notice)) {}

  // Whether `path` is one of the routes below.
  [[nodiscard]] static bool owns(std::string_view path);

  // GET /auth/login, GET /auth/callback, POST /auth/logout (and GET /auth/logout: a page
  // whose button posts there); may block on NATS and the provider.
  [[nodiscard]] ventrel::server::Response handle(const ventrel::server::Request& request) const;

 private:
  [[nodiscard]] ventrel::server::Response login(const ventrel::server::Request& request) const;
  [[nodiscard]] ventrel::server::Response callback(const ventrel::server::Request& request) const;
  [[nodiscard]] ventrel::server::Response logout(const ventrel::server::Request& request) const;
  [[nodiscard]] ventrel::server::Response failed(const ventrel::server::Request& request,
                                                 std::string_view reason) const;
  [[nodiscard]] ventrel::server::Response unavailable(const ventrel::server::Request& request,
                                                      std::string message) const;
  [[nodiscard]] ventrel::server::Response logout_page(
      const ventrel::server::Request& request) const;

  std::shared_ptr<ventrel::auth::Oidc> oidc_;
  const ventrel::nats::Bucket& sessions_;
  bool secure_cookies_;
  NoticePage notice_;
};

}  // namespace host
