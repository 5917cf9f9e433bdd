#include "support/oidc_provider.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <stdexcept>
#include <thread>

#include "support/paths.hpp"

namespace ventrel::testing {

// Binds to port 0, so the kernel picks the port, and closes the socket again. Nothing reserves the
// port afterwards, so bind it soon.
int free_port() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
    throw std::runtime_error("no free port");
  close(fd);
  return ntohs(address.sin_port);
}

OidcProvider::OidcProvider(const std::string& redirect_uri, bool demo_accounts) {
  const auto dir = binary_dir() / "oidc-provider";
  if (!std::filesystem::exists(dir / "node_modules" / "oidc-provider"))
    throw std::runtime_error("oidc-provider is not installed in " + dir.string());
  char pattern[] = "/tmp/ventrel-oidc-provider-XXXXXX";
  const int fd = mkostemp(pattern, O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("mkostemp failed");
  log_path_ = pattern;
  try {
    // Ends with the test process, even when that crashes.
    std::vector<std::string> argv{"node", (dir / "provider.mjs").string(), redirect_uri,
                                  kClientSecret};
    if (demo_accounts) argv.emplace_back("--choose");
    child_ = spawn({std::move(argv), {}, fd, fd, SIGTERM});
  } catch (...) {
    close(fd);
    throw;
  }
  close(fd);
  const std::string marker = "listening on ";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    const auto text = log();
    if (const auto at = text.find(marker);
        at != std::string::npos && text.find('\n', at) != std::string::npos) {
      port_ = std::stoi(text.substr(at + marker.size()));
      return;
    }
    if (child_.poll()) throw std::runtime_error("oidc-provider ended:\n" + text);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  child_.stop(SIGKILL);
  throw std::runtime_error("oidc-provider did not start:\n" + log());
}

OidcProvider::~OidcProvider() {
  child_.stop(SIGTERM);
  std::error_code ignored;
  std::filesystem::remove(log_path_, ignored);
}

std::string OidcProvider::log() const { return read_file(log_path_); }

}  // namespace ventrel::testing
