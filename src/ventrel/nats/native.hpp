#pragma once

// The nats.c side of the NATS layer: owned handles and failure texts, for code that calls
// nats.c itself (the layer's sources, and a host setting up what the layer does not offer).

#include <nats/nats.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "ventrel/nats/client.hpp"
#include "ventrel/nats/owned.hpp"

namespace ventrel::nats {

struct Client::Handles {
  // Shared with contexts of other deadlines on the same connection.
  std::shared_ptr<natsConnection> connection;
  int replicas = 1;
  // How long a JetStream call made through `jetstream` waits for its answer.
  std::int64_t wait_ms = 2000;
  Owned<jsCtx, jsCtx_Destroy> jetstream;  // declared last: released before the connection

  // How each stream looked up so far may be read: a stream without direct reads leaves a
  // direct read unanswered until it times out, and only a replicated stream has replicas
  // that may answer from behind; so each is asked once.
  struct StreamReads {
    bool direct = false;
    bool replicated = false;
  };
  std::mutex streams_mutex;
  std::unordered_map<std::string, StreamReads> streams;

  void set_reads(const std::string& stream, bool direct, std::int64_t copies) {
    const std::lock_guard lock(streams_mutex);
    streams[stream] = {direct, copies > 1};
  }

  // Key-value stores opened so far, by bucket name: opening one is a round trip to the
  // server, and buckets are never deleted while the host runs.
  std::mutex buckets_mutex;
  std::unordered_map<std::string, std::shared_ptr<kvStore>> buckets;
};

// The display text of a failed nats.c call: the status text, the JetStream error code when
// the server sent one, and the client's detail when it belongs to this failure.
[[nodiscard]] std::string describe(natsStatus status, jsErrCode code = static_cast<jsErrCode>(0));

// What kind of failure a nats.c status is: a server out of reach or not answering in time
// is unavailable for now, a stored sequence other than the expected one a conflict.
[[nodiscard]] ErrorKind kind_of(natsStatus status, jsErrCode code = static_cast<jsErrCode>(0));

// A failed nats.c call as an error: its `describe` text, of its `kind_of` kind.
[[nodiscard]] inline std::unexpected<Error> failure(natsStatus status,
                                                    jsErrCode code = static_cast<jsErrCode>(0)) {
  return fail(describe(status, code), kind_of(status, code));
}

}  // namespace ventrel::nats
