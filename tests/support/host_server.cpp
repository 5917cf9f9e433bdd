/*
 * Starts the real server binary as a child process, and talks to it over plain sockets. The
 * constructor sends the child's output to a temporary log, waits there for the listening message
 * and takes the port from it. That log is the only channel for startup, so a change to its message
 * or address format breaks every start. The request functions need just the port and open a new
 * connection for each call.
 */
#include "support/host_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/paths.hpp"

namespace ventrel::testing {

std::filesystem::path host_path() { return binary_dir() / "ventrel-server"; }

namespace {

bool same_name(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

}  // namespace

HostServer::HostServer(const std::vector<std::string>& args, bool fork_here) {
  // mkstemp writes the chosen name into this array, so it must be writable and is copied to
  // log_path_ only afterwards.
  char pattern[] = "/tmp/ventrel-host-log-XXXXXX";
  const int fd = mkstemp(pattern);
  if (fd < 0) throw std::runtime_error("mkstemp failed");
  log_path_ = pattern;
  std::vector<std::string> argv{host_path().string()};
  argv.insert(argv.end(), args.begin(), args.end());
  // Port 0 lets the system choose a free port, so several servers can run side by side.
  if (std::find(args.begin(), args.end(), "--listen") == args.end())
    argv.insert(argv.end(), {"--listen", "127.0.0.1:0"});
  if (std::find(args.begin(), args.end(), "--workers") == args.end())
    argv.insert(argv.end(), {"--workers", "2"});
  try {
    child_ = spawn({argv, {}, -1, fd, SIGKILL, fork_here});
  } catch (...) {
    close(fd);
    throw;
  }
  // The parent's descriptor is no longer needed; the log is read back through its path.
  close(fd);
  if (!wait_for_log("\"message\":\"listening\"")) {
    const auto text = log();
    // The destructor does not run when a constructor throws, so the child is stopped here.
    child_.stop(SIGKILL);
    throw std::runtime_error("ventrel-server did not start:\n" + text);
  }
  const std::string marker = "\"address\":\"127.0.0.1:";
  const auto text = log();
  const auto at = text.find(marker);
  if (at == std::string::npos) throw std::runtime_error("no address in:\n" + text);
  port_ = std::stoi(text.substr(at + marker.size()));
}

HostServer::~HostServer() {
  // Skipped when a test has already waited for the child to end.
  if (child_.running()) child_.stop(SIGTERM, std::chrono::seconds(60));
  std::error_code ignored;
  std::filesystem::remove(log_path_, ignored);
}

std::string HostServer::log() const { return read_file(log_path_); }

void HostServer::signal(int number) const { child_.signal(number); }

int HostServer::wait() { return child_.wait(); }

bool HostServer::wait_for_log(const std::string& text) const {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    if (log().find(text) != std::string::npos) return true;
    // The child may have written its last lines between the read above and its end, so the log is
    // read once more before giving up.
    if (!child_.running() || child_.poll()) return log().find(text) != std::string::npos;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

std::optional<std::string> HttpResponse::header(const std::string& name) const {
  for (const auto& [key, value] : headers)
    if (same_name(key, name)) return value;
  return std::nullopt;
}

HttpResponse http_request(int port, const std::string& method, const std::string& target,
                          const std::string& body,
                          const std::vector<std::pair<std::string, std::string>>& headers) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    throw std::runtime_error("connect failed");
  }
  // Asking the server to close lets the read loop below take the end of the connection as the end
  // of the response, without reading Content-Length.
  std::string request =
      method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  for (const auto& [name, value] : headers) request += name + ": " + value + "\r\n";
  request += "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
             std::to_string(body.size()) + "\r\n\r\n" + body;
  for (std::size_t sent = 0; sent < request.size();) {
    const auto n = send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) {
      close(fd);
      throw std::runtime_error("send failed");
    }
    sent += static_cast<std::size_t>(n);
  }
  std::string raw;
  char buf[8192];
  for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;)
    raw.append(buf, static_cast<std::size_t>(n));
  close(fd);

  const auto head_end = raw.find("\r\n\r\n");
  if (head_end == std::string::npos) throw std::runtime_error("incomplete response: " + raw);
  HttpResponse response;
  std::istringstream head(raw.substr(0, head_end));
  std::string line;
  std::getline(head, line);
  // "HTTP/1.1 200 OK" gives the three characters after the first space, 200.
  response.status = std::stoi(line.substr(line.find(' ') + 1, 3));
  while (std::getline(head, line)) {
    // getline splits at the newline and leaves the carriage return, except on the last header,
    // where the cut at head_end already removed it.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    auto value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    response.headers.emplace_back(line.substr(0, colon), value);
  }
  response.body = raw.substr(head_end + 4);
  return response;
}

HttpResponse post_form(int port, const std::string& path, const form::Pairs& form,
                       const std::string& cookie) {
  std::vector<std::pair<std::string, std::string>> headers;
  if (!cookie.empty()) {
    // A request with a cookie is also marked same-origin, as a browser marks a form sent from the
    // site's own page.
    headers.emplace_back("Cookie", cookie);
    headers.emplace_back("Sec-Fetch-Site", "same-origin");
  }
  return http_request(port, "POST", path, form::serialize(form), headers);
}

}  // namespace ventrel::testing
