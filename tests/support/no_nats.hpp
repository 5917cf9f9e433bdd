#pragma once

// For tests of code that never reaches NATS: an `AppState` without a nats-server.

#include <memory>

#include "ventrel/nats/native.hpp"
#include "ventrel/server/app_state.hpp"

namespace ventrel::testing {

// A client without a connection: nats.c refuses every call made through it.
[[nodiscard]] inline nats::Client client_without_nats() {
  return nats::Client(std::make_shared<nats::Client::Handles>());
}

// An `AppState` with no connection, no content and no settings.
[[nodiscard]] inline server::AppState state_without_nats() {
  return server::AppState{client_without_nats(), nullptr, nullptr, nullptr, "", "", ""};
}

}  // namespace ventrel::testing
