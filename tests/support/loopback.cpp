#include "support/loopback.hpp"

#include <arpa/inet.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

namespace ventrel::testing {

sockaddr_in loopback_address(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  return address;
}

Listener listen_on_loopback(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
  // A stand-in started again on its port binds it while old connections linger.
  const int reuse = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
  auto address = loopback_address(port);
  socklen_t length = sizeof address;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd, 16) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    // Saved first because close may overwrite errno.
    const int err = errno;
    ::close(fd);
    throw std::runtime_error(std::string("listening on 127.0.0.1: ") + std::strerror(err));
  }
  // getsockname has replaced the requested port in address, so port 0 comes back as the one the
  // kernel chose.
  return {fd, ntohs(address.sin_port)};
}

int accept_next(int listener) {
  for (;;) {
    const int connection = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection >= 0) return connection;
    // An interrupted call or a connection aborted before it was accepted says nothing about the
    // listener, so only other errors end the loop.
    if (errno != EINTR && errno != ECONNABORTED) return -1;
  }
}

std::size_t read_request_head(int fd, std::string& pending) {
  constexpr std::size_t kMaxHead = 65536;
  char buf[4096];
  std::size_t end = 0;
  // The search runs before any read, so a head already left in pending by an earlier read is found
  // without blocking. Bytes after the head stay in pending for the caller.
  while ((end = pending.find("\r\n\r\n")) == std::string::npos && pending.size() < kMaxHead) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::string::npos;
    pending.append(buf, static_cast<std::size_t>(n));
  }
  return end;
}

std::vector<int> free_loopback_ports(int count) {
  std::vector<int> fds;
  std::vector<int> ports;
  for (int i = 0; i < count; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) break;
    fds.push_back(fd);
    auto address = loopback_address(0);
    socklen_t length = sizeof address;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      break;
    ports.push_back(ntohs(address.sin_port));
  }
  // Closed only after the last bind: while a socket holds its port, the kernel cannot hand the
  // same one out again.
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

bool peer_has_read_all(int fd) {
  int unsent = 0;
  // Checked before the peer's queue: bytes move from here to there, so the reverse order could
  // miss some in transit.
  if (::ioctl(fd, SIOCOUTQ, &unsent) != 0 || unsent != 0) return false;
  sockaddr_in mine{};
  sockaddr_in theirs{};
  socklen_t size = sizeof mine;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&mine), &size) != 0) return false;
  size = sizeof theirs;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&theirs), &size) != 0) return false;
  // The kernel writes an address as its network-order word in hex, then the port.
  const auto text = [](const sockaddr_in& address) {
    char out[16];
    std::snprintf(out, sizeof out, "%08X:%04X", address.sin_addr.s_addr, ntohs(address.sin_port));
    return std::string(out);
  };
  // The peer's row has our addresses the other way round.
  const std::string local = text(theirs);
  const std::string remote = text(mine);
  std::ifstream table("/proc/net/tcp");
  std::string line;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, row_local, row_remote, state, queues;
    if (!(fields >> slot >> row_local >> row_remote >> state >> queues)) continue;
    if (row_local != local || row_remote != remote) continue;
    const auto colon = queues.find(':');
    // The field is send queue, colon, receive queue, in hex: "00000000:0000001A" means 26 bytes
    // still unread, so false.
    return colon != std::string::npos && std::stoul(queues.substr(colon + 1), nullptr, 16) == 0;
  }
  return false;
}

}  // namespace ventrel::testing
