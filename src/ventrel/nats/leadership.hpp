#pragma once

// Who leads a replicated stream, and asking its leader to step down: the audit reads every copy
// of a stream by making each node lead it in turn.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ventrel/nats/client.hpp"
#include "ventrel/support/error.hpp"

namespace ventrel::nats {

struct StreamPeers {
  std::optional<std::string> leader;  // the server's name; nothing while none leads
  std::vector<std::string> replicas;  // the other servers holding a copy
  bool current = false;               // every replica is up to date with the leader
};

// The stream's leader and replicas as the server reports them; fails when the stream does not
// answer (for example while it has no leader).
[[nodiscard]] Result<StreamPeers> stream_peers(const Client& client, std::string_view stream);

// Asks the stream's leader to step down; the cluster elects another among the current replicas.
[[nodiscard]] Status step_down(const Client& client, std::string_view stream);

}  // namespace ventrel::nats
