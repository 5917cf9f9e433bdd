#pragma once

// Reading a replicated stream's messages as its leader holds them. A direct read may be
// answered by any replica, and an ephemeral consumer is placed on any server holding a copy,
// so either may return another copy than the leader's; a stream's message requests are
// answered by its leader alone.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "ventrel/nats/client.hpp"
#include "ventrel/support/error.hpp"

namespace ventrel::nats {

struct LeaderMessage {
  std::string subject;
  std::uint64_t sequence = 0;
  std::string data;
  std::string headers;  // as stored: "NATS/1.0\r\nName: value\r\n...", empty without any
};

// The value of the header `name` in `message`, empty when it has none.
[[nodiscard]] std::string header_of(const LeaderMessage& message, std::string_view name);

// Every message of `stream` on a subject matching `filter` (wildcards allowed), in stream order,
// each asked of the stream's leader: one round trip per message, so it suits an audit, not a
// request. Fails when the leader does not answer within the client's JetStream wait.
[[nodiscard]] Status read_from_leader(const Client& client, std::string_view stream,
                                      std::string_view filter,
                                      const std::function<void(LeaderMessage&&)>& each);

}  // namespace ventrel::nats
