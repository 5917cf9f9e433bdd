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

// A few connections to a NATS server, each with its JetStream context. Copies share the same
// connections; every thread may use them at once. Each thread keeps to one of them, so what
// one thread sends goes out in order, and threads spread over the connections instead of
// queueing on one connection's lock. The connections close with the last copy.
class Client {
 public:
  struct Handles;  // the nats.c handles, seen only inside the NATS layer

  explicit Client(std::shared_ptr<Handles> handles)
      : pool_(std::make_shared<const std::vector<std::shared_ptr<Handles>>>(
            std::vector<std::shared_ptr<Handles>>{std::move(handles)})) {}
  explicit Client(std::vector<std::shared_ptr<Handles>> pool)
      : pool_(std::make_shared<const std::vector<std::shared_ptr<Handles>>>(std::move(pool))) {}

  // The calling thread's connection.
  [[nodiscard]] Handles& handles() const { return *(*pool_)[slot()]; }
  // A client of the calling thread's connection alone, for what must stay on one connection
  // whichever thread uses it (a subscription and the reads from it, an opened bucket).
  [[nodiscard]] Client pinned() const {
    return pool_->size() == 1 ? *this : Client((*pool_)[slot()]);
  }
  [[nodiscard]] const std::vector<std::shared_ptr<Handles>>& all() const { return *pool_; }

 private:
  [[nodiscard]] std::size_t slot() const;

  std::shared_ptr<const std::vector<std::shared_ptr<Handles>>> pool_;
};

// What happens to a connection after it was first made.
// `Error`: the server reported an error, such as an authorization violation when the
// credentials stop being accepted; the connection may still be up.
enum class ConnectionEvent { Disconnected, Reconnected, Closed, Error };

// Who the client is to the server and how the connection is secured, all as files so that
// no secret is ever on a command line. Empty names are not used. At most one of `creds`,
// `nkey_seed` and `user_password` is given.
struct SecurityFiles {
  std::string creds = {};      // a .creds file: the user's JWT and nkey seed
  std::string nkey_seed = {};  // a user's nkey seed ("SU…")
  std::string user_password =
      {};                     // "user:password" on one line, or the user and the password on two
  std::string tls_ca = {};    // certificate authorities the server's certificate must chain to
  std::string tls_cert = {};  // with `tls_key`: the client's certificate (chain), for servers
  std::string tls_key = {};   // that verify clients
  // Whether any of the TLS files is given: the connection then uses TLS.
  [[nodiscard]] bool tls() const {
    return !tls_ca.empty() || !tls_cert.empty() || !tls_key.empty();
  }
};

// Reads every file in `files` as `connect` will, so that a wrong one is reported at once,
// not as a server that cannot be reached. The failure names the file, never its content.
[[nodiscard]] Status check_security(const SecurityFiles& files);

// "nats://host:4222" for "nats://user:secret@host:4222": an address fit for a log line.
[[nodiscard]] std::string without_userinfo(std::string_view urls);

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
  SecurityFiles security = {};
  // Connections opened to the server; threads are spread over them.
  unsigned connections = 1;
  // Called on the client's own thread, with what the connection last failed with (empty when
  // nothing did); must not block. With several connections it is told Disconnected when the
  // first of them is lost, Reconnected once all are back, and Closed when one is closed for
  // good; Error whenever one reports an error.
  std::function<void(ConnectionEvent, std::string_view reason)> on_event;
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

// Whether the calling thread's connection is up now (not connecting, reconnecting or closed).
[[nodiscard]] bool connected(const Client& client);

// How many times the calling thread's connection was made again after it was lost: what was
// received through it before may have missed messages sent while it was down.
[[nodiscard]] std::uint64_t reconnects(const Client& client);

// Releases what the NATS client keeps for the calling thread; for threads that used it, as
// they end.
void release_thread_memory();
// Sends a ping on every connection and waits, at most `wait` each, for the servers' answers:
// a connection that looks up while its server hangs fails here.
[[nodiscard]] Status ping(const Client& client, std::chrono::milliseconds wait);

// The failure of a call made while the connection is down.
inline constexpr std::string_view kNotConnected = "not connected to NATS";

}  // namespace ventrel::nats
