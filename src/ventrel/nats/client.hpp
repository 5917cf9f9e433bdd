#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ventrel/support/error.hpp"

namespace ventrel::nats {

// One connection to a NATS server and its JetStream context. Copies share the same
// connection; every thread may use it at once. The connection closes with the last copy.
class Client {
 public:
  struct Handles;  // the nats.c handles, seen only inside the NATS layer

  explicit Client(std::shared_ptr<Handles> handles) : handles_(std::move(handles)) {}

  [[nodiscard]] Handles& handles() const { return *handles_; }

 private:
  std::shared_ptr<Handles> handles_;
};

// What happens to a connection after it was first made.
enum class ConnectionEvent { Disconnected, Reconnected, Closed };

struct ConnectOptions {
  // Bounds the first connection and every JetStream call (key-value gets included).
  std::chrono::milliseconds timeout{2000};
  // Between attempts to reconnect, which go on until the connection is closed.
  std::chrono::milliseconds reconnect_wait{250};
  // A silent server counts as gone after two pings this far apart stay unanswered.
  std::chrono::milliseconds ping_interval{5000};
  // Copies kept of every stream and key-value bucket created through this connection:
  // 1 on a single server, 3 on a three-node cluster.
  int replicas = 1;
  // Called on the client's own thread; must not block.
  std::function<void(ConnectionEvent)> on_event;
};

// The copies kept of what is created through the connection (ConnectOptions::replicas).
[[nodiscard]] int replicas(const Client& client);

// The server addresses in `urls`, separated by commas, without surrounding blanks; empty
// entries are dropped.
[[nodiscard]] std::vector<std::string> split_urls(std::string_view urls);

// The largest message body the server accepts, as it announced when the connection was made.
[[nodiscard]] std::int64_t max_payload(const Client& client);

// Connects to the server at `url` (e.g. "nats://127.0.0.1:4222"), or to any of several
// servers of one cluster separated by commas, and opens its JetStream context. The client
// learns the cluster's other members from the server and reconnects to any of them.
[[nodiscard]] Result<Client> connect(std::string_view url, const ConnectOptions& options = {});

// The same connection with a JetStream context whose calls wait at most `wait`.
[[nodiscard]] Result<Client> with_deadline(const Client& client, std::chrono::milliseconds wait);

// Whether the connection is up now (not connecting, reconnecting or closed).
[[nodiscard]] bool connected(const Client& client);

// Sends a ping and waits, at most `wait`, for the server's answer: a connection that looks
// up while its server hangs fails here.
[[nodiscard]] Status ping(const Client& client, std::chrono::milliseconds wait);

// The failure of a call made while the connection is down.
inline constexpr std::string_view kNotConnected = "not connected to NATS";

}  // namespace ventrel::nats
