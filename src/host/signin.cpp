/*
 * Signs visitors in through an outside provider over two requests, tied together by a record in
 * the session bucket. `login` stores the pending sign-in under a new id, hands that id to the
 * browser as a cookie and redirects to the provider. `callback` finds the record again by the
 * cookie, compares the state, spends the record, completes the sign-in and stores the user under
 * another id. Signing out deletes the record before it clears the cookie. The origin checks are
 * separate from this flow and tell whether a request came from the host's own pages.
 */
#include "host/signin.hpp"

#include <openssl/crypto.h>

#include "host/cookies.hpp"
#include "host/sessions.hpp"
#include "ventrel/support/log.hpp"
#include "ventrel/support/time.hpp"
#include "ventrel/url/form.hpp"
#include "ventrel/url/url.hpp"

namespace host {

namespace {

using ventrel::log::Level;
using ventrel::server::plain_text;
using ventrel::server::Request;
using ventrel::server::Response;

constexpr std::string_view kTarget = "ventrel_server";
constexpr std::size_t kMaxReturnTo = 2048;

// The location goes out as given, so callers must pass a path that `same_site_path` accepted or
// the provider's own login address.
Response redirect(std::string location) {
  Response response = plain_text(302, "");
  response.headers.emplace_back("Location", std::move(location));
  return response;
}

// A missing name and a repeated one look alike to the caller: "state=a&state=b" gives nothing,
// just as a query without state does.
std::optional<std::string> query_value(std::string_view query, std::string_view name) {
  std::optional<std::string> found;
  for (auto& [key, value] : ventrel::form::parse(query)) {
    if (key != name) continue;
    if (found) return std::nullopt;  // given twice: neither is trusted
    found = std::move(value);
  }
  return found;
}

std::optional<std::string> session_id(const Request& request) {
  const auto cookies = request.header("cookie");
  return cookies ? session_id_from_cookies(*cookies) : std::nullopt;
}

std::string clear_cookie(bool secure) { return set_cookie(kSessionCookie, "", "0", secure); }

}  // namespace

bool same_site_path(std::string_view return_to) {
  if (return_to.empty() || return_to.size() > kMaxReturnTo || return_to.front() != '/')
    return false;
  // The size test lets a bare "/" pass without reading beyond its end, while "//x" is refused at
  // its second character.
  if (return_to.size() > 1 && (return_to[1] == '/' || return_to[1] == '\\')) return false;
  for (const char c : return_to) {
    // Where char is signed, bytes from 0x80 up are negative and would count as below 0x20; the
    // cast lets UTF-8 paths through.
    const auto byte = static_cast<unsigned char>(c);
    if (c == '\\' || byte < 0x20 || byte == 0x7f) return false;
  }
  return true;
}

std::string origin_of(std::string_view url) {
  const auto parsed = ventrel::url::parse(url);
  if (!parsed || (parsed->scheme() != "http" && parsed->scheme() != "https") || !parsed->has_host())
    return {};
  std::string origin(parsed->scheme());
  origin += "://";
  origin += parsed->host();
  if (parsed->port()) origin += ":" + std::to_string(*parsed->port());
  return origin;
}

namespace {

bool origin_matches(std::string_view origin, const Request& request,
                    std::string_view public_origin) {
  if (!public_origin.empty()) return origin == public_origin;
  const auto host = request.header("host");
  const auto sent_from = origin_of(origin);
  // An Origin such as "null" turns into an empty string, so nothing is found here, and the npos
  // test below has to come before the substr.
  const auto scheme_end = sent_from.find("://");
  return host && scheme_end != std::string::npos && sent_from.substr(scheme_end + 3) == *host;
}

}  // namespace

bool same_origin(const Request& request, std::string_view public_origin) {
  if (const auto site = request.header("sec-fetch-site");
      site && (*site == "same-origin" || *site == "none"))
    return true;
  // "same-site" is a sibling host, which may be someone else's: only the Origin can tell.
  const auto origin = request.header("origin");
  return origin && origin_matches(*origin, request, public_origin);
}

bool cross_site(const Request& request, std::string_view public_origin) {
  // `same_origin` is also false when both headers are absent, so that case must be settled first
  // or such requests would count as cross-site.
  if (!request.header("sec-fetch-site") && !request.header("origin")) return false;
  return !same_origin(request, public_origin);
}

bool SignIn::owns(std::string_view path) {
  return path == "/auth/login" || path == "/auth/callback" || path == "/auth/logout";
}

Response SignIn::handle(const Request& request) const {
  if (!oidc_) return plain_text(404, "not found");
  const bool post = request.path == "/auth/logout";
  // Signing out changes state, so it takes a post; a link to it gets the button that posts.
  if (post && request.method == "GET" && notice_) return logout_page(request);
  if (request.method != (post ? "POST" : "GET")) {
    auto response = plain_text(405, "method not allowed");
    response.headers.emplace_back("Allow", post ? "POST" : "GET");
    return response;
  }
  // Comes before the discovery check because signing out needs only the bucket and so works while
  // the provider is unreachable.
  if (request.path == "/auth/logout") return logout(request);
  if (!oidc_->discovered())
    return unavailable(request,
                       "Sign-in is not available yet: the sign-in provider has not been reached.");
  return request.path == "/auth/login" ? login(request) : callback(request);
}

// Logged with why; the visitor gets a page of the site with a way to try again.
Response SignIn::failed(const Request& request, std::string_view reason) const {
  ventrel::log::emit(Level::Warn, kTarget, "sign-in refused", {{"error", std::string(reason)}});
  constexpr std::string_view message = "Sign-in failed. Please try again.";
  if (!notice_) return plain_text(400, std::string(message));
  return notice_(request, 400, "Sign-in failed", message, "Try again", "/auth/login", false);
}

Response SignIn::unavailable(const Request& request, std::string message) const {
  auto response = notice_
                      ? notice_(request, 503, "Sign-in is not available", message, "", "", false)
                      : plain_text(503, std::move(message));
  response.headers.emplace_back("Retry-After", "5");
  return response;
}

// `handle` calls this only when `notice_` is set; calling an empty std::function would throw.
Response SignIn::logout_page(const Request& request) const {
  return notice_(request, 200, "Sign out", "Sign out of this site on this browser?", "Sign out",
                 "/auth/logout", true);
}

Response SignIn::login(const Request& request) const {
  auto return_to = query_value(request.query, "return_to").value_or("/");
  // `callback` redirects to the stored path without testing it again, so a refused one has to be
  // replaced before it enters the record.
  if (!same_site_path(return_to)) return_to = "/";
  const auto pending =
      ventrel::auth::new_pending_login(std::move(return_to), ventrel::time::now_ms());
  // Built before anything is stored, so a failure here leaves no record behind.
  auto url = oidc_->login_url(pending);
  if (!url) return unavailable(request, "Sign-in is not available yet: " + url.error().message);
  const auto id = new_session_id();
  ventrel::json::Value record = ventrel::json::Value::object();
  record[std::string(kPendingLoginKey)] = ventrel::auth::to_json(pending);
  if (auto stored = ventrel::nats::put_value(sessions_, id, record.dump()); !stored) {
    ventrel::log::emit(Level::Error, kTarget, "cannot store the session",
                       {{"error", stored.error().message}});
    return unavailable(request, "Sign-in is not available right now.");
  }
  auto response = redirect(std::move(*url));
  response.headers.emplace_back("Set-Cookie", session_cookie(id, secure_cookies_));
  return response;
}

Response SignIn::callback(const Request& request) const {
  const auto id = session_id(request);
  if (!id) return failed(request, "no session: the sign-in was not started here");
  if (const auto error = query_value(request.query, "error"))
    return failed(request, "the provider answered " + *error);
  const auto state = query_value(request.query, "state");
  const auto code = query_value(request.query, "code");
  if (!state || !code) return failed(request, "the callback lacks state or code");

  // The result has two layers: an error means the bucket could not be read, an empty optional that
  // it has nothing under this id.
  auto entry = ventrel::nats::get_entry(sessions_, *id);
  if (!entry) return failed(request, "reading the session: " + entry.error().message);
  if (!*entry) return failed(request, "no sign-in in progress for this session");
  // A spent sign-in whose record is still there reads as "{}", which lacks the pending key and
  // ends here.
  auto record = ventrel::json::parse_unique((*entry)->value);
  if (!record || !record->is_object() || !record->contains(kPendingLoginKey))
    return failed(request, "no sign-in in progress for this session");
  auto pending = ventrel::auth::pending_login_from_json((*record)[std::string(kPendingLoginKey)]);
  if (!pending) return failed(request, pending.error().message);
  // CRYPTO_memcmp takes one length for both sides, so the sizes must be equal first. Its running
  // time does not tell how many leading bytes matched.
  if (state->size() != pending->state.size() ||
      CRYPTO_memcmp(state->data(), pending->state.data(), state->size()) != 0)
    return failed(request, "the state does not match the sign-in in progress");
  // Used once: of two callbacks with the same state only the first gets past here.
  if (auto used = ventrel::nats::update_value(sessions_, *id, "{}", (*entry)->revision); !used)
    return failed(request, "the sign-in was already used");
  const auto now = ventrel::time::now_ms();
  // Negative when the clock was set back or another host with a faster clock made the record; that
  // is refused like an expired one.
  const auto age = now - pending->created_ms;
  if (age < 0 || age > std::chrono::milliseconds(ventrel::auth::kLoginLifetime).count()) {
    (void)ventrel::nats::delete_key(sessions_, *id);
    return failed(request, "the sign-in expired");
  }

  // The record is already spent at this point, so after a failed exchange the visitor has to begin
  // again at /auth/login.
  auto user = oidc_->complete_login(*pending, *code, now);
  if (!user) {
    (void)ventrel::nats::delete_key(sessions_, *id);
    return failed(request, user.error().message);
  }
  // A new id for the signed-in session, so that an id known before sign-in is worth nothing.
  const auto fresh = new_session_id();
  ventrel::json::Writer w;
  w.begin_object().key(ventrel::auth::kSessionKey);
  ventrel::auth::write(w, *user);
  w.end_object();
  if (auto stored = ventrel::nats::put_value(sessions_, fresh, w.text()); !stored) {
    ventrel::log::emit(Level::Error, kTarget, "cannot store the session",
                       {{"error", stored.error().message}});
    return plain_text(503, "Sign-in is not available right now.");
  }
  // Failing here only warns: the old record was emptied to "{}" above and holds neither a pending
  // sign-in nor a user.
  if (auto deleted = ventrel::nats::delete_key(sessions_, *id); !deleted)
    ventrel::log::emit(Level::Warn, kTarget, "cannot delete the pre-sign-in session",
                       {{"error", deleted.error().message}});
  ventrel::log::emit(Level::Info, kTarget, "signed in",
                     {{"sub", user->sub}, {"username", user->username}});
  auto response = redirect(pending->return_to);
  response.headers.emplace_back("Set-Cookie", session_cookie(fresh, secure_cookies_));
  return response;
}

Response SignIn::logout(const Request& request) const {
  if (const auto id = session_id(request)) {
    // On failure the cookie is kept, so the browser can still name the record when the visitor
    // tries again. Without a session id there is nothing to delete, and the redirect and cleared
    // cookie follow all the same.
    if (auto deleted = ventrel::nats::delete_key(sessions_, *id); !deleted) {
      ventrel::log::emit(Level::Error, kTarget, "cannot delete the session",
                         {{"error", deleted.error().message}});
      return plain_text(503, "Signing out failed. Please try again.");
    }
  }
  auto response = redirect("/");
  response.headers.emplace_back("Set-Cookie", clear_cookie(secure_cookies_));
  return response;
}

}  // namespace host
