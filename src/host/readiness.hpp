#pragma once

// Whether NATS and JetStream answer, checked in the background at a steady pace so that
// /readyz answers at once, never waiting on NATS itself. A connection can look up while its
// server hangs, or while a cluster elects a stream's leader and no write can succeed: each
// check therefore pings the server and asks for the state of every stream the host writes to,
// each within the NATS deadline, and stops at the first that does not answer.

#include <chrono>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "ventrel/nats/client.hpp"

namespace host {

class NatsReadiness {
 public:
  // A stream the check asks about; `required` ones must exist (the host made them at start),
  // the others (buckets made on first use) only answer when they do.
  struct Stream {
    std::string name;
    bool required = false;
  };
  // The streams to ask about, taken anew for every check (the content may be reloaded).
  using Streams = std::function<std::vector<Stream>()>;

  NatsReadiness(ventrel::nats::Client client, Streams streams, std::chrono::milliseconds timeout,
                std::chrono::milliseconds interval = std::chrono::seconds(1));

  // One check, now.
  void check();
  // A check every interval until `stop` is requested.
  void run(const std::stop_token& stop);

  // Empty while the last check passed and the next is not overdue; otherwise what is
  // missing, e.g. "NATS did not answer a ping: timeout".
  [[nodiscard]] std::string missing() const;

 private:
  ventrel::nats::Client client_;
  Streams streams_;
  std::chrono::milliseconds timeout_;
  std::chrono::milliseconds interval_;

  mutable std::mutex mutex_;
  std::string failure_ = "NATS not checked yet";
  std::chrono::steady_clock::time_point passed_at_{};
};

}  // namespace host
