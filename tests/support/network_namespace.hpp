#pragma once

// Tests that reach "outside" addresses do it inside a network namespace of their own, where
// only the loopback interface exists and every address they use is an alias on it.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "support/process.hpp"

namespace ventrel::testing {

// Runs `body` on a thread of its own inside a fresh network namespace whose loopback
// interface is up and holds `addresses` (IPv4) as aliases; the reason when the namespace
// cannot be made. Threads and processes the body starts (with `fork_here`) live in it too.
[[nodiscard]] std::optional<std::string> in_network_namespace(
    const std::vector<std::string>& addresses, const std::function<void()>& body);

// The first IPv4 name server /etc/resolv.conf names, where the system resolver sends queries.
[[nodiscard]] std::optional<std::string> system_name_server();

// A stand-in server run from tests/support/ with `args`, started on the calling thread (so that
// it lives in that thread's namespace) and ready once it prints "ready". Killed when destroyed.
class ScriptStandin {
 public:
  ScriptStandin(const std::string& script, const std::vector<std::string>& args);
  ~ScriptStandin();
  ScriptStandin(const ScriptStandin&) = delete;
  ScriptStandin& operator=(const ScriptStandin&) = delete;

 private:
  Child child_;
};

// tests/support/https_standin.py on port 443 of every address of the namespace, with a
// certificate of its own for 11.0.0.1, 10.0.0.1 and the names (or IPv4 addresses) given, logging
// its requests to `dir`/requests.log.
class HttpsStandin {
 public:
  HttpsStandin(const std::filesystem::path& dir, const std::vector<std::string>& names = {});
  [[nodiscard]] const std::filesystem::path& ca_file() const { return cert_; }
  [[nodiscard]] std::string requests() const;
  // Lets every request waiting at /hold be answered.
  void release() const;

 private:
  std::filesystem::path dir_, cert_;
  std::optional<ScriptStandin> server_;
};

}  // namespace ventrel::testing
