#pragma once

// A subscriber on its own connection to the shared nats-server, so that messages really
// travel through the server.

#include <gtest/gtest.h>
#include <nats/nats.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "support/nats_server.hpp"

namespace ventrel::testing {

class Subscriber {
 public:
  explicit Subscriber(const char* subject = "ventrel.answers.submitted") {
    EXPECT_EQ(natsConnection_ConnectTo(&connection_, NatsServer::shared().url().c_str()), NATS_OK);
    EXPECT_EQ(natsConnection_SubscribeSync(&subscription_, connection_, subject), NATS_OK);
    EXPECT_EQ(natsConnection_Flush(connection_), NATS_OK);
  }
  Subscriber(const Subscriber&) = delete;
  Subscriber& operator=(const Subscriber&) = delete;
  ~Subscriber() {
    natsSubscription_Destroy(subscription_);
    natsConnection_Destroy(connection_);
  }

  // The next message's body, or nothing within `ms`. Notifications expect no reply.
  std::optional<std::string> next(std::int64_t ms = 5000) {
    natsMsg* msg = nullptr;
    if (natsSubscription_NextMsg(&msg, subscription_, ms) != NATS_OK) return std::nullopt;
    std::string body(natsMsg_GetData(msg), static_cast<std::size_t>(natsMsg_GetDataLength(msg)));
    EXPECT_EQ(natsMsg_GetReply(msg), nullptr);
    natsMsg_Destroy(msg);
    return body;
  }

 private:
  natsConnection* connection_ = nullptr;
  natsSubscription* subscription_ = nullptr;
};

}  // namespace ventrel::testing
