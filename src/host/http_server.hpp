#pragma once

// The HTTP/1.1 listener. The only part of the host that sees Boost.Beast, which is costly
// to compile: everything else deals in the frame's plain requests and responses.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ventrel/server/http.hpp"
#include "ventrel/support/error.hpp"

namespace host {

struct HttpConfig {
  std::string host;
  std::uint16_t port = 0;  // 0: any free port
  // Threads that read and write HTTP, each with the connections it was given; they never
  // wait on anything but sockets.
  unsigned io_threads = 1;
  // Threads that run requests, which may wait on NATS or other servers.
  unsigned workers = 16;
  // Requests waiting for a worker beyond which new ones are answered 503.
  std::size_t queue_limit = 1024;
  // In-flight requests get this long to finish after a shutdown signal.
  std::chrono::milliseconds grace{10000};
  // From a connection's first byte of a request (or its opening) to the end of the headers.
  std::chrono::milliseconds header_timeout{10000};
  // For the whole body of a request, and for writing a response.
  std::chrono::milliseconds body_timeout{30000};
  // How long a kept-alive connection may wait for its next request.
  std::chrono::milliseconds idle_timeout{30000};
  std::size_t max_connections = 4096;
  std::size_t max_connections_per_client = 256;
  std::size_t header_limit = 8 * 1024;  // request line and header fields
  std::size_t body_limit = 1024 * 1024;
  // Peers (IP addresses) whose X-Forwarded-For names the client. Their connections count
  // toward `max_connections` only, since they carry many clients' requests.
  std::vector<std::string> trusted_proxies = {};
};

using Handler = std::function<ventrel::server::Response(const ventrel::server::Request&)>;

// The label of requests that reached no route (and of those that could not be read).
inline constexpr std::string_view kUnmatched = "unmatched";

// How a request is answered: `now` with a response already made (probes, unknown paths,
// wrong methods), or by `later` on a worker. `route` labels the request for observers; it
// and `later` live as long as the listener.
struct Dispatch {
  std::optional<ventrel::server::Response> now;
  const Handler* later = nullptr;
  std::string_view route = kUnmatched;
};

struct HttpHandlers {
  // Finds what answers a request. Runs on the thread that does HTTP, so it must never
  // block: it answers at once what needs no waiting and otherwise names the handler a worker
  // runs.
  std::function<Dispatch(const ventrel::server::Request&)> route;
  // Runs on a worker on SIGHUP.
  std::function<void()> reload;
  // Called once the listener is bound, with "host:port".
  std::function<void(const std::string& address)> listening;
  // Called when a shutdown signal arrives.
  std::function<void()> stopping;

  // Optional observers. `finished` sees every answered request with its route's label, its
  // path empty when the request could not be read; `peer` is the client's address.
  std::function<void(const ventrel::server::Request&, std::string_view route, int status,
                     std::chrono::duration<double> elapsed, std::string_view peer)>
      finished;
  std::function<void(int delta)> in_flight;
  std::function<void(int delta)> connections;
};

// Serves until SIGTERM or SIGINT: then stops accepting and closes every connection that is
// not being answered (idle, or still sending its request) at once, lets requests in flight
// finish within the grace period, and returns. When the grace period runs out it logs what
// was cut and ends the process. Fails when the address cannot be bound.
[[nodiscard]] ventrel::Status serve(const HttpConfig& config, const HttpHandlers& handlers);

// The status line and header of a response, as the listener writes them: its fields in
// order but for Content-Length, Transfer-Encoding and Connection, which the listener sets
// (no length on 1xx, 204 and 304); a field with CR, LF or NUL, which would break the framing,
// is dropped and logged.
[[nodiscard]] std::string response_head(const ventrel::server::Response& response, bool keep_alive);

// An IP address in one spelling (an IPv4 address mapped into IPv6 as IPv4); nothing when
// `text` is none.
[[nodiscard]] std::optional<std::string> canonical_address(std::string_view text);

// The client of a request from `peer`: the peer itself unless it is one of `trusted`
// (canonical addresses); then, walking X-Forwarded-For from its end, the first hop that is
// not trusted. A malformed hop stops the walk at the hop after it.
[[nodiscard]] std::string forwarded_client(const std::string& peer,
                                           const ventrel::server::Headers& headers,
                                           const std::vector<std::string>& trusted);

}  // namespace host
