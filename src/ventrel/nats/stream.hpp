#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ventrel/nats/client.hpp"
#include "ventrel/support/error.hpp"

namespace ventrel::nats {

// What the server reports about a stream.
struct StreamInfo {
  std::string name;
  std::vector<std::string> subjects;
  std::uint64_t messages = 0;
  std::uint64_t consumers = 0;
  bool allow_direct = false;  // messages can be read by sequence without a consumer
  std::int64_t replicas = 1;
  bool file_storage = true;  // false: kept in memory only
};

// Looks the stream up; nothing when the server has no stream of that name.
[[nodiscard]] Result<std::optional<StreamInfo>> lookup_stream(const Client& client,
                                                              std::string_view name);

// Creates the stream `name` capturing `subjects` (file storage, the connection's replicas,
// direct reads allowed, otherwise the server's defaults) when it does not exist yet. An
// existing stream keeps its subjects, messages, copies and storage; only direct reads are
// turned on when they are off (logged as a warning): reading a record's newest events
// without a consumer needs them.
[[nodiscard]] Status ensure_stream(const Client& client, std::string_view name,
                                   std::string_view subjects);

// How an existing stream differs from what this connection would create (file storage, the
// connection's replicas), e.g. "replicas 1, wanted 3"; empty when it does not.
[[nodiscard]] std::string settings_mismatch(const Client& client, const StreamInfo& info);

}  // namespace ventrel::nats
