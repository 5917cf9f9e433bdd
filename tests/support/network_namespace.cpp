#include "support/network_namespace.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/paths.hpp"

namespace ventrel::testing {

namespace fs = std::filesystem;

namespace {

std::string errno_text() { return std::strerror(errno); }

// Brings the loopback interface up and gives it `address` as the alias `alias`.
std::optional<std::string> add_address(const std::string& alias, const std::string& address) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "socket: " + errno_text();
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  if (ioctl(fd, SIOCGIFFLAGS, &request) != 0) return close(fd), "SIOCGIFFLAGS: " + errno_text();
  request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
  if (ioctl(fd, SIOCSIFFLAGS, &request) != 0) return close(fd), "SIOCSIFFLAGS: " + errno_text();
  std::strncpy(request.ifr_name, alias.c_str(), IFNAMSIZ - 1);
  sockaddr_in in{};
  in.sin_family = AF_INET;
  if (inet_pton(AF_INET, address.c_str(), &in.sin_addr) != 1) return close(fd), "bad " + address;
  std::memcpy(&request.ifr_addr, &in, sizeof in);
  if (ioctl(fd, SIOCSIFADDR, &request) != 0) return close(fd), "SIOCSIFADDR: " + errno_text();
  close(fd);
  return std::nullopt;
}

}  // namespace

std::optional<std::string> in_network_namespace(const std::vector<std::string>& addresses,
                                                const std::function<void()>& body) {
  std::optional<std::string> reason;
  std::thread thread([&] {
    // Namespaces belong to threads: only this one moves, the test's others stay put.
    if (unshare(CLONE_NEWNET) != 0) {
      reason = "cannot create a network namespace: " + errno_text();
      return;
    }
    for (std::size_t i = 0; i < addresses.size(); ++i)
      if (auto failed = add_address("lo:" + std::to_string(i + 1), addresses[i]))
        return void(reason = *failed);
    body();
  });
  thread.join();
  return reason;
}

std::optional<std::string> system_name_server() {
  std::ifstream in("/etc/resolv.conf");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string keyword, address;
    words >> keyword >> address;
    in_addr parsed{};
    if (keyword == "nameserver" && inet_pton(AF_INET, address.c_str(), &parsed) == 1)
      return address;
  }
  return std::nullopt;
}

ScriptStandin::ScriptStandin(const std::string& script, const std::vector<std::string>& args) {
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe: " + errno_text());
  std::vector<std::string> argv{"/usr/bin/python3", (source_dir() / "tests/support" / script)};
  argv.insert(argv.end(), args.begin(), args.end());
  try {
    child_ = spawn({argv, {}, out[1], -1, SIGKILL, true});
  } catch (...) {
    close(out[0]);
    close(out[1]);
    throw;
  }
  close(out[1]);
  std::string line;
  char c;
  while (line.find('\n') == std::string::npos && read(out[0], &c, 1) == 1) line += c;
  close(out[0]);
  if (line != "ready\n") throw std::runtime_error(script + " did not start");
}

ScriptStandin::~ScriptStandin() { child_.stop(SIGKILL); }

HttpsStandin::HttpsStandin(const fs::path& dir, const std::vector<std::string>& names)
    : dir_(dir), cert_(dir / "ca.pem") {
  fs::create_directories(dir);
  const auto key = dir / "key.pem";
  std::string alt = "subjectAltName=IP:11.0.0.1,IP:10.0.0.1";
  for (const auto& name : names) {
    in_addr ip{};
    alt += (inet_pton(AF_INET, name.c_str(), &ip) == 1 ? ",IP:" : ",DNS:") + name;
  }
  const auto made =
      run({"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
           "ec_paramgen_curve:prime256v1", "-nodes", "-days", "1", "-subj", "/CN=ventrel test CA",
           "-addext", alt, "-keyout", key.string(), "-out", cert_.string()});
  if (made.status != 0) throw std::runtime_error("openssl: " + made.err);
  server_.emplace("https_standin.py", std::vector<std::string>{cert_.string(), key.string(),
                                                               (dir / "requests.log").string()});
}

std::string HttpsStandin::requests() const {
  std::ifstream in(dir_ / "requests.log");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void HttpsStandin::release() const { std::ofstream(dir_ / "release") << "go\n"; }

}  // namespace ventrel::testing
