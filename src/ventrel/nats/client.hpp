#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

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

// The largest message body the server accepts, as it announced when the connection was made.
[[nodiscard]] std::int64_t max_payload(const Client& client);

// Connects to the server at `url` (e.g. "nats://127.0.0.1:4222") and opens its JetStream
// context with default settings.
[[nodiscard]] Result<Client> connect(std::string_view url);

}  // namespace ventrel::nats
