/*
 * Fetches a URL with libcurl and follows redirects in its own loop, so that each hop gets its own
 * header choice, its share of the remaining time and, under `public_only`, its own host check.
 * `http_get` keeps one easy handle and gives each hop a new `Transfer`, which the curl callbacks
 * fill: `take_header` the redirect target, `append_body` the body, `open_socket` the refusal of an
 * address. Once curl returns, the loop looks at refusal and size before curl's own code, which
 * tells less. `check_ca_file` loads a file into a throwaway store with the call that
 * `add_extra_ca` uses on the live one.
 */
#include "ventrel/resource/http_get.hpp"

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <chrono>
#include <memory>
#include <optional>

#include "ventrel/resource/address_guard.hpp"
#include "ventrel/support/curl_easy.hpp"
#include "ventrel/support/http_client.hpp"

namespace ventrel::resource {

namespace {

// Hop 0 is the first request, so hops 1 to 10 follow redirects and hop 11 fails before its host is
// looked up.
constexpr int kMaxRedirects = 10;

// What one hop leaves behind, shared by `http_get` and the curl callbacks through their user
// pointer.
struct Transfer {
  std::size_t max_body = 0;
  std::string body;
  bool too_large = false;
  bool headers_complete = false;
  std::optional<std::string> location;
  bool public_only = false;
  bool refused = false;  // a socket would have reached a non-public address
  const std::string* extra_ca_file = nullptr;
};

// curl passes one header line per call, without a terminating null, and takes a return other than
// the byte count as an error.
std::size_t take_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  if (line == "\r\n" || line == "\n") {
    transfer->headers_complete = true;
  } else if (line.size() > 9 && curl_strnequal(line.data(), "location:", 9)) {
    // "Location: /next\r\n" loses its nine-byte name, then the space and the line end, which
    // leaves "/next".
    line.remove_prefix(9);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n' || line.back() == ' '))
      line.remove_suffix(1);
    transfer->location = std::string(line);
  } else if (line.starts_with("HTTP/")) {
    // An interim response (100 Continue) starts the headers over.
    transfer->headers_complete = false;
    transfer->location.reset();
  }
  return size * count;
}

std::size_t append_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  // With a limit of 10 bytes and 8 held, a chunk of 3 would make 11 and ends the transfer; a chunk
  // of 2 still fits.
  if (transfer->body.size() + size * count > transfer->max_body) {
    transfer->too_large = true;
    return CURL_WRITEFUNC_ERROR;
  }
  transfer->body.append(data, size * count);
  return size * count;
}

// The last word on where a connection goes: the address the socket is about to reach.
curl_socket_t open_socket(void* user, curlsocktype, curl_sockaddr* address) {
  auto* transfer = static_cast<Transfer*>(user);
  if (transfer->public_only) {
    // An address that is neither IPv4 nor IPv6 yields nothing and is refused too.
    const auto ip = IpAddress::from_sockaddr(&address->addr);
    if (!ip || !is_public_ip(*ip)) {
      transfer->refused = true;
      return CURL_SOCKET_BAD;
    }
  }
  // Close-on-exec keeps the socket out of programs this process starts, such as the jq workers.
  return socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

// Adds the extra authorities to the store the system's were loaded into.
CURLcode add_extra_ca(CURL*, void* ssl_ctx, void* user) {
  const auto* file = static_cast<const std::string*>(user);
  // The context keeps ownership of the store, so it is not freed here.
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
  return X509_STORE_load_file(store, file->c_str()) == 1 ? CURLE_OK : CURLE_SSL_CACERT_BADFILE;
}

// The port is written out even when the URL has none, so an https URL without a port and one with
// 443 compare equal.
std::string origin_of(const url::Url& url) {
  return std::string(url.scheme()) + "://" + std::string(url.host()) + ":" +
         std::to_string(url.port().value_or(url.scheme() == "https" ? 443 : 80));
}

bool is_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

Status check_ca_file(const std::string& path) {
  std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> store(X509_STORE_new(), &X509_STORE_free);
  if (!store || X509_STORE_load_file(store.get(), path.c_str()) != 1)
    return fail("no PEM certificates could be read from " + path);
  return {};
}

Result<std::string> http_get(const url::Url& first, const GetOptions& options,
                             const FetchSettings& settings) {
  const auto fetching = [&](std::string_view error) {
    return fail("fetching " + first.href() + ": " + std::string(error));
  };
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> handle(http::new_easy_handle(),
                                                             &curl_easy_cleanup);
  if (!handle) return fetching("could not set up the HTTP client");
  CURL* curl = handle.get();
  const auto deadline =
      options.deadline.value_or(std::chrono::steady_clock::now() + settings.timeout);
  const std::string first_origin = origin_of(first);

  url::Url current = first;
  for (int hop = 0;; ++hop) {
    if (hop > kMaxRedirects) return fetching("too many redirects");
    std::optional<CheckedHost> checked;
    // The caller's check stands in for the first URL only; a redirect's target is looked up anew.
    if (options.public_only && hop == 0 && options.checked_first) {
      checked = options.checked_first;
    } else if (options.public_only) {
      auto check = check_public_https_url(current, deadline);
      if (!check) return std::unexpected(std::move(check.error()));
      checked = std::move(*check);
    }
    // Measured after the host check, whose lookup spends the same budget. Less than a millisecond
    // rounds to zero and must fail here, as curl takes a zero timeout for no limit.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0)
      return fetching("timed out after " + std::to_string(settings.timeout.count()) + " ms");

    // New for each hop, so that a redirect's body and flags do not run into the next answer.
    Transfer transfer;
    transfer.max_body = settings.max_body_bytes;
    transfer.public_only = options.public_only;
    char error_buffer[CURL_ERROR_SIZE] = {};
    http::start_transfer(curl, error_buffer, &append_body, &take_header, &transfer);
    const std::string target = current.href();
    curl_easy_setopt(curl, CURLOPT_URL, target.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, options.public_only ? "https" : "http,https");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
    // Lets curl stop early when the announced length is over the limit; `append_body` counts what
    // really arrives.
    curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE,
                     static_cast<curl_off_t>(settings.max_body_bytes));
    curl_easy_setopt(curl, CURLOPT_OPENSOCKETFUNCTION, &open_socket);
    curl_easy_setopt(curl, CURLOPT_OPENSOCKETDATA, &transfer);
    // A later hop then has to open a socket of its own, which brings its address before
    // `open_socket`.
    curl_easy_setopt(curl, CURLOPT_FORBID_REUSE, 1L);
    if (!settings.extra_ca_file.empty()) {
      curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, &add_extra_ca);
      curl_easy_setopt(curl, CURLOPT_SSL_CTX_DATA, &settings.extra_ca_file);
    }
    curl_slist* pinned = nullptr;
    if (options.public_only) curl_easy_setopt(curl, CURLOPT_PROXY, "");  // never a proxy
    if (checked && current.host_kind() == url::HostKind::domain) {
      // Connect to exactly the addresses just checked.
      std::string entry = std::string(current.host()) + ":" + std::to_string(checked->port) + ":";
      // The entry reads host:port:address,address with IPv6 addresses in brackets.
      for (std::size_t i = 0; i < checked->addresses.size(); ++i) {
        const auto& ip = checked->addresses[i];
        if (i > 0) entry += ',';
        entry += ip.v6 ? "[" + ip.to_string() + "]" : ip.to_string();
      }
      pinned = curl_slist_append(pinned, entry.c_str());
      curl_easy_setopt(curl, CURLOPT_RESOLVE, pinned);
    }
    curl_slist* headers = nullptr;
    // Compared with the first origin, not the previous one: a chain that leaves it and comes back
    // gets the headers again.
    if (origin_of(current) == first_origin)
      for (const auto& header : options.headers)
        headers = curl_slist_append(headers, header.c_str());
    // Set even when null, which clears the list of an earlier hop, already freed by now.
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);

    const CURLcode code = curl_easy_perform(curl);
    // curl does not copy these lists, so they must last until the transfer is over.
    curl_slist_free_all(headers);
    curl_slist_free_all(pinned);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);

    // One refused address fails the fetch even if curl went on to reach another.
    if (transfer.refused) return fail(non_public_message(current.host()));
    if (transfer.too_large || code == CURLE_FILESIZE_EXCEEDED)
      return fetching("response body exceeds " + std::to_string(settings.max_body_bytes) +
                      " bytes");
    if (code != CURLE_OK) {
      std::string message = http::failure_text(error_buffer, code);
      // Once a final response's headers are in, it is the body that broke off.
      if (transfer.headers_complete && !is_redirect(status)) return fail(std::move(message));
      return fetching(message);
    }
    // A redirect status without a Location is not followed and goes on to the status check.
    if (is_redirect(status) && transfer.location) {
      // A relative location is resolved against the URL that sent it, not the first one.
      auto next = url::parse(*transfer.location, current);
      if (!next) return fetching("invalid redirect location: " + next.error().message);
      current = std::move(*next);
      continue;
    }
    http::Response response{status, target, {}, std::nullopt};
    if (auto ok = http::error_for_status(response); !ok) return fetching(ok.error().message);
    // Moved explicitly, since returning a member of a local would copy it.
    return std::move(transfer.body);
  }
}

}  // namespace ventrel::resource
