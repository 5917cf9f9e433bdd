/*
 * Builds IPv4 loopback addresses, picks unused ports by letting the kernel assign them, and probes
 * a port by connecting to it.
 */
#include "support/loopback.hpp"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <stdexcept>

namespace ventrel::testing {

// Port and address are stored in network byte order; port 0 asks the kernel to choose when
// binding.
sockaddr_in loopback_address(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  return address;
}

std::vector<int> free_loopback_ports(int count) {
  std::vector<int> fds;
  std::vector<int> ports;
  for (int i = 0; i < count; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) break;
    fds.push_back(fd);
    // Binding to port 0 and then reading the address back reveals the port. Earlier sockets stay
    // open meanwhile, so the kernel cannot hand out the same port twice.
    auto address = loopback_address(0);
    socklen_t length = sizeof address;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      break;
    ports.push_back(ntohs(address.sin_port));
  }
  // Closes the sockets on success and failure alike, before any throw.
  for (const int fd : fds) ::close(fd);
  if (static_cast<int>(ports.size()) != count)
    throw std::runtime_error("binding loopback ports failed");
  return ports;
}

bool accepts(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const auto address = loopback_address(port);
  const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return ok;
}

}  // namespace ventrel::testing
