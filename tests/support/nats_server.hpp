#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/process.hpp"
#include "ventrel/nats/client.hpp"

namespace ventrel::testing {

// A real `nats-server -js` on a free loopback port with a temporary store directory, started
// once per process on first use and stopped (SIGINT to its pid, store directory removed) when
// the process exits. The stream EVENTS capturing "events.>" exists before `shared()` returns.
//
// The server is also told to stop when this process dies, so that a crashed test binary leaves
// no server behind. Failing to start throws std::runtime_error with the server's log.
class NatsServer {
 public:
  [[nodiscard]] static NatsServer& shared();

  // A server of the test's own, started with `config` as its configuration file (for
  // authorization or TLS; none when empty); its address, port and store directory are still
  // the fixture's, and no stream or client connection is made (`client()` is not to be called).
  struct Config {
    std::string text;
    // The loopback port to listen on; 0: a free one (another is tried if it is taken meanwhile).
    int port = 0;
    // Started from the calling thread, so that it lives in that thread's network namespace
    // (see network_namespace.hpp); the thread must outlive the server.
    bool fork_here = false;
  };
  explicit NatsServer(const Config& config);
  // Writes `text` as the configuration and has the server reload it (SIGHUP).
  void reconfigure(const std::string& text);
  // Stops the server and starts it again on its port and store with `text` as its
  // configuration, as an operator would after a reload that the server cannot apply whole
  // (nats-server 2.9 leaves JetStream unanswered after a reload that changes its users).
  void restart(const std::string& text);
  [[nodiscard]] std::string log() const;

  // Ends the server at once (SIGKILL), its store kept; `restart` starts it again on the same
  // port, where its clients look for it.
  void kill();
  void restart();
  // Freezes the server (SIGSTOP), returning once it is stopped: it keeps its connections but
  // answers nothing until `resume`.
  void pause() const;
  void resume() const;

  NatsServer(const NatsServer&) = delete;
  NatsServer& operator=(const NatsServer&) = delete;
  ~NatsServer();

  [[nodiscard]] int port() const { return port_; }
  [[nodiscard]] const std::string& url() const { return url_; }  // "nats://127.0.0.1:{port}"
  [[nodiscard]] const std::filesystem::path& store_dir() const { return store_dir_; }
  // A connection shared by every test of the process.
  [[nodiscard]] const nats::Client& client() const { return *client_; }

 private:
  NatsServer();
  void launch();  // starts the server and waits until it accepts connections
  void stop();

  std::filesystem::path store_dir_;
  int port_ = 0;
  std::string url_;
  Child child_;
  std::optional<nats::Client> client_;
  std::optional<std::filesystem::path> config_;
  bool fork_here_ = false;
};

// `prefix` followed by the process id and a number not handed out before in this process:
// records, subjects and buckets named by it start empty even when a test runs repeatedly
// against the one server, and directories named by it are no other process's.
[[nodiscard]] std::string unique_name(std::string_view prefix);

// Publishes every body to `subject` through JetStream without waiting for each
// acknowledgement in turn, then waits until all are stored. Throws std::runtime_error when
// any is not.
void publish_all(const std::string& url, std::string_view subject,
                 const std::vector<std::string>& bodies);

}  // namespace ventrel::testing
