/*
 * Runs blocking GET and form POST requests over one reused libcurl handle and turns the outcome
 * into a Response or an Error. Both public calls go through perform, which sets every option
 * afresh, then lets libcurl call back into a Transfer on its stack that gathers the body and notes
 * how far the response got. Those notes decide afterwards whether a broken transfer is a failure
 * or a response with an incomplete body. An HTTP error status still counts as a response; callers
 * pass it to error_for_status to make it a failure.
 */
#include "ventrel/support/http_client.hpp"

#include <curl/curl.h>

#include <string>

#include "ventrel/support/curl_easy.hpp"
#include "ventrel/support/version.hpp"

namespace ventrel::http {

namespace {

constexpr long kConnectTimeoutSeconds = 30;
// A transfer slower than one byte per second for this long counts as stalled.
constexpr long kStallSeconds = 60;
constexpr long kMaxRedirects = 10;

// The transfer as the callbacks see it; a redirect starts it afresh.
struct Transfer {
  std::string body;
  bool headers_complete = false;  // of the response now arriving
  std::size_t max_body = 0;
  bool too_large = false;
};

// libcurl calls this once a connection is ready and before each request goes out, so also for each
// redirect hop that connects. Clearing here keeps a redirect's own body out of the final one and
// lets max_body count one response, not the sum of the hops.
int start_request(void* user, char*, char*, int, int) {
  auto* transfer = static_cast<Transfer*>(user);
  transfer->body.clear();
  transfer->headers_complete = false;
  return CURL_PREREQFUNC_OK;
}

std::size_t take_header(char* data, std::size_t size, std::size_t count, void* user) {
  const std::string_view line(data, size * count);
  // libcurl delivers one whole header line per call, and the blank line is the one that ends the
  // headers. Returning less than was given would abort the transfer.
  if (line == "\r\n" || line == "\n") static_cast<Transfer*>(user)->headers_complete = true;
  return size * count;
}

std::size_t append_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  // Checked before appending, so the body never grows past the limit. With max_body 10 and 8 bytes
  // held, a chunk of 2 still fits, while a chunk of 3 is refused and sets too_large.
  if (transfer->max_body != 0 && transfer->body.size() + size * count > transfer->max_body) {
    transfer->too_large = true;
    return 0;  // libcurl ends the transfer with a write error
  }
  transfer->body.append(data, size * count);
  return size * count;
}

// Empty for a status not listed, which error_for_status then reports by its number alone.
std::string_view reason_phrase(long status) {
  switch (status) {
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Payload Too Large";
    case 414:
      return "URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    default:
      return {};
  }
}

}  // namespace

// The handle may be null here; perform reports that as an error on each request.
Client::Client() : handle_(new_easy_handle()) {}

Client::~Client() {
  if (handle_ != nullptr) curl_easy_cleanup(static_cast<CURL*>(handle_));
}

Result<Response> Client::get(std::string_view url) { return perform(url, nullptr, std::nullopt); }

Result<Response> Client::post_form(std::string_view url, std::string_view body,
                                   const std::optional<BasicAuth>& auth) {
  // libcurl does not copy the data given as CURLOPT_POSTFIELDS, so this string has to outlive the
  // whole of perform.
  const std::string text(body);
  return perform(url, &text, auth);
}

Result<Response> Client::perform(std::string_view url, const std::string* post_body,
                                 const std::optional<BasicAuth>& auth) {
  auto* curl = static_cast<CURL*>(handle_);
  if (curl == nullptr) return fail("could not set up the HTTP client");
  Transfer transfer;
  transfer.max_body = limits_.max_body;
  char error_buffer[CURL_ERROR_SIZE] = {};
  // Must come before every other option, since it resets the handle and would wipe whatever was
  // set earlier.
  start_transfer(curl, error_buffer, &append_body, &take_header, &transfer);
  // The view need not end in a null character, which libcurl needs; the copy also serves the
  // messages below.
  const std::string target(url);
  curl_easy_setopt(curl, CURLOPT_URL, target.c_str());
  curl_slist* headers = nullptr;
  if (post_body != nullptr) {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, post_body->c_str());
    // The explicit size lets the body hold null bytes, where libcurl would otherwise stop at the
    // first one.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(post_body->size()));
    headers = curl_slist_append(headers, "Accept: application/json");
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  } else {
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  }
  if (auth) {
    curl_easy_setopt(curl, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
    curl_easy_setopt(curl, CURLOPT_USERNAME, auth->user.c_str());
    curl_easy_setopt(curl, CURLOPT_PASSWORD, auth->password.c_str());
  }
  if (limits_.timeout_ms != 0) curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, limits_.timeout_ms);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, kMaxRedirects);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, kStallSeconds);
  curl_easy_setopt(curl, CURLOPT_PREREQFUNCTION, &start_request);
  curl_easy_setopt(curl, CURLOPT_PREREQDATA, &transfer);

  const CURLcode code = curl_easy_perform(curl);
  // The buffer lives on this stack frame while the handle lives on, so the handle must not keep
  // pointing at it.
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);
  curl_slist_free_all(headers);
  // Tested before the result code, because libcurl would report the refused chunk only as a
  // general write error.
  if (transfer.too_large)
    return fail("response from " + target + " is larger than " + std::to_string(transfer.max_body) +
                " bytes");
  Response response;
  response.body = std::move(transfer.body);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &response.status);
  const char* effective = nullptr;
  curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &effective);
  // The effective address belongs to the handle, so it is copied into the response before the
  // handle is used again.
  response.url = effective != nullptr ? effective : target;

  if (code != CURLE_OK) {
    std::string message = failure_text(error_buffer, code);
    // Once a final response's headers are in, the server has answered and it is the
    // body that broke off; after a redirect's headers it is the next hop that failed.
    const bool redirecting = response.status >= 300 && response.status < 400;
    // If a 302 arrives and the next host refuses the connection, start_request never ran for that
    // hop, so headers_complete is still true from the 302 and only the status shows that no final
    // answer came. A 200 whose body breaks off passes both tests and is returned with body_error
    // set and the bytes received so far.
    if (!transfer.headers_complete || redirecting) return fail(std::move(message));
    response.body_error = Error{std::move(message)};
  }
  return response;
}

Status error_for_status(const Response& response) {
  // Anything outside 400 to 599 passes, including a redirect that was not followed.
  if (response.status < 400 || response.status > 599) return {};
  std::string message = "HTTP status ";
  message += response.status < 500 ? "client error (" : "server error (";
  message += std::to_string(response.status);
  // A listed status reads "(404 Not Found)", an unlisted one such as 499 just "(499)".
  if (const auto reason = reason_phrase(response.status); !reason.empty()) {
    message += ' ';
    message += reason;
  }
  message += ") for url (" + response.url + ")";
  return fail(std::move(message));
}

}  // namespace ventrel::http

namespace ventrel::support {

std::string curl_version() {
  const auto* info = curl_version_info(CURLVERSION_NOW);
  if (info == nullptr) return "libcurl (cannot be loaded)";
  std::string text = std::string("libcurl ") + info->version;
  // The TLS library's name is null when libcurl was built without TLS support.
  if (info->ssl_version != nullptr) text += std::string(" (") + info->ssl_version + ")";
  return text;
}

}  // namespace ventrel::support
