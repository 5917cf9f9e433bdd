#include "support/nats_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <nats/nats.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "support/loopback.hpp"
#include "ventrel/events/store/store.hpp"
#include "ventrel/nats/stream.hpp"

namespace ventrel::testing {

namespace {

using namespace std::chrono_literals;

constexpr int kStartAttempts = 3;
// Applies to each launch attempt separately.
constexpr auto kStartTimeout = 10s;
constexpr auto kStopTimeout = 10s;
constexpr auto kPoll = 5ms;

}  // namespace

NatsServer& NatsServer::shared() {
  // Created on the first call, thread-safely, and destroyed at normal process exit. If
  // construction throws, the next call tries again.
  static NatsServer server;
  return server;
}

NatsServer::NatsServer() {
  char pattern[] = "/tmp/ventrel-nats-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
  store_dir_ = pattern;
  try {
    launch();
    auto client = nats::connect(url_);
    if (!client) throw std::runtime_error("connecting to " + url_ + ": " + client.error().message);
    client_ = std::move(*client);
    const auto stream =
        nats::ensure_stream(*client_, events::store::kStream, events::store::kStreamSubjects);
    if (!stream) throw std::runtime_error("creating the stream: " + stream.error().message);
  } catch (...) {
    // A throwing constructor skips the destructor, so the process and directory are cleaned up
    // here.
    stop();
    throw;
  }
}

NatsServer::NatsServer(const Config& config) {
  char pattern[] = "/tmp/ventrel-nats-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
  store_dir_ = pattern;
  if (!config.text.empty()) config_ = store_dir_ / "server.conf";
  fork_here_ = config.fork_here;
  if (config.port != 0) {
    port_ = config.port;
    url_ = "nats://127.0.0.1:" + std::to_string(port_);
  }
  try {
    if (config_) std::ofstream(*config_) << config.text;
    launch();
  } catch (...) {
    stop();
    throw;
  }
}

void NatsServer::reconfigure(const std::string& text) {
  std::ofstream(*config_) << text;
  child_.signal(SIGHUP);
}

void NatsServer::restart(const std::string& text) {
  std::ofstream(*config_) << text;
  child_.stop(SIGINT, kStopTimeout);
  launch();
}

std::string NatsServer::log() const { return read_file(store_dir_ / "server.log"); }

NatsServer::~NatsServer() { stop(); }

void NatsServer::kill() { child_.stop(SIGKILL); }

void NatsServer::restart() { launch(); }

void NatsServer::pause() const {
  child_.signal(SIGSTOP);
  // Stopped once its state in /proc reads "T" (the field after the parenthesised name).
  const auto stat = "/proc/" + std::to_string(child_.pid()) + "/stat";
  for (const auto deadline = std::chrono::steady_clock::now() + kStopTimeout;
       std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(kPoll)) {
    const auto text = read_file(stat);
    const auto end = text.rfind(')');
    if (end != std::string::npos && text.compare(end, 3, ") T") == 0) return;
  }
  throw std::runtime_error("nats-server did not stop on SIGSTOP");
}

void NatsServer::resume() const { child_.signal(SIGCONT); }

void NatsServer::launch() {
  const auto log = store_dir_ / "server.log";
  const auto data = store_dir_ / "data";
  // Started again or on a given port, the server keeps it; otherwise another is tried.
  const bool again = port_ != 0;
  for (int attempt = 1; attempt <= kStartAttempts; ++attempt) {
    if (!again) {
      port_ = free_loopback_ports(1).front();
      url_ = "nats://127.0.0.1:" + std::to_string(port_);
    }
    const int out =
        ::open(log.c_str(), O_WRONLY | O_CREAT | (again ? O_APPEND : O_TRUNC) | O_CLOEXEC, 0644);
    if (out < 0) throw std::runtime_error("cannot write " + log.string());
    try {
      std::vector<std::string> argv{"nats-server",         "-js", "-a",         "127.0.0.1", "-p",
                                    std::to_string(port_), "-sd", data.string()};
      if (config_) argv.insert(argv.end(), {"-c", config_->string()});
      child_ = spawn({argv, {}, out, out, SIGINT, fork_here_});
    } catch (...) {
      ::close(out);
      throw;
    }
    ::close(out);

    const auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (child_.poll()) break;  // exited: most likely the port was taken meanwhile
      if (accepts(port_)) return;
      std::this_thread::sleep_for(kPoll);
    }
    if (child_.running()) {
      child_.stop(SIGINT, kStopTimeout);
      throw std::runtime_error("nats-server did not accept:\n" + read_file(log));
    }
    if (again || attempt == kStartAttempts)
      throw std::runtime_error("nats-server exited:\n" + read_file(log));
  }
}

void NatsServer::stop() {
  client_.reset();
  child_.signal(SIGCONT);  // a paused server would not act on SIGINT
  child_.stop(SIGINT, kStopTimeout);
  std::error_code ignored;
  std::filesystem::remove_all(store_dir_, ignored);
}

// In process 4211, two calls with "jobs" give jobs-4211-1 and jobs-4211-2; the atomic counter
// keeps names distinct across threads.
std::string unique_name(std::string_view prefix) {
  static std::atomic<int> counter{0};
  // The process id too: names also name temporary directories, which test processes running
  // side by side (the same test in another checkout included) must not share.
  return std::string(prefix) + "-" + std::to_string(getpid()) + "-" + std::to_string(++counter);
}

// Publishes without waiting for each acknowledgement, then waits once for all of them. Success
// therefore means the server acknowledged every body; an empty list succeeds once the connection
// and context are set up.
void publish_all(const std::string& url, std::string_view subject,
                 const std::vector<std::string>& bodies) {
  natsConnection* connection = nullptr;
  if (natsConnection_ConnectTo(&connection, url.c_str()) != NATS_OK)
    throw std::runtime_error("publish_all: cannot connect to " + url);
  jsCtx* jetstream = nullptr;
  // Atomic because the error handler can run on a library thread. It is declared in this scope so
  // that it outlives the JetStream context that points to it.
  std::atomic<int> refused{0};
  jsOptions options;
  jsOptions_Init(&options);
  // Bounds how many messages may await acknowledgement at a time.
  options.PublishAsync.MaxPending = 1024;
  // The handler is a C function pointer, so the lambda cannot capture and receives the counter
  // through its closure argument.
  options.PublishAsync.ErrHandler = [](jsCtx*, jsPubAckErr*, void* count) {
    static_cast<std::atomic<int>*>(count)->fetch_add(1);
  };
  options.PublishAsync.ErrHandlerClosure = &refused;
  natsStatus status = natsConnection_JetStream(&jetstream, connection, &options);
  const std::string subject_text(subject);
  for (const auto& body : bodies) {
    if (status != NATS_OK) break;
    status = js_PublishAsync(jetstream, subject_text.c_str(), body.data(),
                             static_cast<int>(body.size()), nullptr);
  }
  if (status == NATS_OK) {
    jsPubOptions wait;
    jsPubOptions_Init(&wait);
    // Milliseconds, so 30 s for all outstanding acknowledgements.
    wait.MaxWait = 30000;
    status = js_PublishAsyncComplete(jetstream, &wait);
  }
  // A refused message does not by itself make the wait fail, so the counter is checked once
  // nothing is pending.
  if (status == NATS_OK && refused > 0) status = NATS_ERR;
  // The context goes before the connection it was made from, and both go before the throw.
  jsCtx_Destroy(jetstream);
  natsConnection_Destroy(connection);
  if (status != NATS_OK)
    throw std::runtime_error(std::string("publish_all: ") + natsStatus_GetText(status));
}

}  // namespace ventrel::testing
