#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/process.hpp"
#include "ventrel/url/form.hpp"

namespace ventrel::testing {

// The built ventrel-server binary.
std::filesystem::path host_path();

// A running ventrel-server on a free loopback port, its standard error kept in a file.
// Started with `--listen 127.0.0.1:0` and `--workers 2` after the given arguments unless they say
// otherwise; ready once it logs the "listening" line. Stopped with SIGTERM (by pid) when
// destroyed, unless already waited for; killed when the test process ends.
class HostServer {
 public:
  // With `fork_here` the process is started from the calling thread and shares its
  // namespaces (see SpawnOptions::fork_here).
  explicit HostServer(const std::vector<std::string>& args, bool fork_here = false);
  HostServer(const HostServer&) = delete;
  HostServer& operator=(const HostServer&) = delete;
  ~HostServer();

  [[nodiscard]] int port() const { return port_; }
  [[nodiscard]] std::string log() const;
  void signal(int number) const;
  // Waits for the process to end (at most 120 s, then kills it); its exit status, or 128 + the
  // signal number.
  int wait();
  // Waits until the log holds `text`; false when the process ended or 60 s passed first.
  bool wait_for_log(const std::string& text) const;

 private:
  std::filesystem::path log_path_;
  mutable Child child_;  // mutable: waiting for the log notices its end
  int port_ = 0;
};

struct HttpResponse {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The first header of that name, compared without regard to case.
  [[nodiscard]] std::optional<std::string> header(const std::string& name) const;
};

// Sends one HTTP/1.1 request on its own connection to 127.0.0.1:port. Throws
// std::runtime_error when the exchange fails.
HttpResponse http_request(int port, const std::string& method, const std::string& target,
                          const std::string& body = "",
                          const std::vector<std::pair<std::string, std::string>>& headers = {});

// A form post as the site's own pages send it: with the session's cookie when one is given,
// and then same-origin, since signed-in posts from elsewhere are refused.
HttpResponse post_form(int port, const std::string& path, const form::Pairs& form,
                       const std::string& cookie = "");

}  // namespace ventrel::testing
