#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "ventrel/support/error.hpp"

namespace ventrel::http {

// What came back for a request that reached a server.
struct Response {
  long status = 0;
  // The address that answered, after any redirects.
  std::string url;
  std::string body;
  // Set when the transfer broke off after the status line: the body is incomplete.
  std::optional<Error> body_error;
};

// Bounds for what one request may take; zero leaves a bound off.
struct Limits {
  std::size_t max_body = 0;  // bytes of response body
  long timeout_ms = 0;       // the whole transfer
};

// Credentials sent with HTTP Basic authentication.
struct BasicAuth {
  std::string user;
  std::string password;
};

// A blocking HTTP client over one libcurl handle, so consecutive requests to one
// server reuse the connection. Plain GETs without credentials or extra headers;
// only http and https are spoken, redirects included, so an address taken from a
// server's answer cannot reach local files or other protocols. A connection attempt
// and a stalled transfer time out; a transfer that keeps moving has no time limit.
// One client serves one thread at a time.
class Client {
 public:
  Client();
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Fails, with libcurl's description, when no response arrived at all.
  [[nodiscard]] Result<Response> get(std::string_view url);
  // Posts an application/x-www-form-urlencoded body, asking for JSON; redirects are
  // not followed. Fails as `get`.
  [[nodiscard]] Result<Response> post_form(std::string_view url, std::string_view body,
                                           const std::optional<BasicAuth>& auth = std::nullopt);

  // Applies to the requests that follow; a body over the limit fails the request.
  void set_limits(Limits limits) { limits_ = limits; }

 private:
  [[nodiscard]] Result<Response> perform(std::string_view url, const std::string* post_body,
                                         const std::optional<BasicAuth>& auth);

  void* handle_;  // CURL*
  Limits limits_;
};

// Fails for a status from 400 to 599, naming the status and the address:
// "HTTP status client error (404 Not Found) for url (http://...)".
[[nodiscard]] Status error_for_status(const Response& response);

}  // namespace ventrel::http
