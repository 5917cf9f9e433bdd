#pragma once

// Loopback sockets for the fixtures: addresses, free ports and whether a server listens.

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace ventrel::testing {

[[nodiscard]] sockaddr_in loopback_address(int port);

// A socket listening on 127.0.0.1 at `port` (0: a free one), with the port it bound; throws
// when it cannot listen.
struct Listener {
  int fd;
  std::uint16_t port;
};
[[nodiscard]] Listener listen_on_loopback(int port = 0);

// The next connection accepted on `listener`, or -1 once the listener is shut down.
[[nodiscard]] int accept_next(int listener);

// Reads from the connected socket `fd` onto `pending` until it holds a whole request head;
// where the head's "\r\n\r\n" starts, or npos when the peer closed or failed first or sent
// 64 KiB without one.
[[nodiscard]] std::size_t read_request_head(int fd, std::string& pending);

// `count` distinct loopback ports nothing listens on right now (held open together while
// chosen). A server may still lose one to someone else before it binds it.
[[nodiscard]] std::vector<int> free_loopback_ports(int count);

// Whether something accepts connections on the loopback port now.
[[nodiscard]] bool accepts(int port);

// Whether the process at the other end of the connected TCP socket `fd` has read every byte
// sent on it: nothing is left in this socket's send queue nor in the peer's receive queue
// (as /proc/net/tcp lists it).
[[nodiscard]] bool peer_has_read_all(int fd);

}  // namespace ventrel::testing
