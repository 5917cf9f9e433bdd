#pragma once

// Reads of a stream that only tests make, to see what it holds beside the library's own
// reads: an ephemeral pull consumer fetched batch by batch, and a subject's first and newest
// message read directly.

#include <nats/nats.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ventrel/nats/client.hpp"
#include "ventrel/nats/direct_read.hpp"
#include "ventrel/nats/owned.hpp"
#include "ventrel/support/error.hpp"

namespace ventrel::testing {

using nats::Client;
using nats::Owned;
using nats::StoredMessage;

// One stored message read through a consumer.
class Message {
 public:
  explicit Message(natsMsg* message) : message_(message) {}

  [[nodiscard]] std::string_view data() const;

  // The message's sequence in its stream, read from its JetStream metadata.
  [[nodiscard]] Result<std::uint64_t> stream_sequence() const;

 private:
  Owned<natsMsg, natsMsg_Destroy> message_;
};

// An ephemeral pull consumer over the messages of one subject: it yields, in stream order,
// exactly the messages stored on the subject when it was created, and nothing newer. It keeps
// its state in memory and needs no acknowledgements: it lives for one read. Dropping it
// deletes it on the server.
class Consumer {
 public:
  Consumer(Consumer&&) noexcept = default;
  Consumer& operator=(Consumer&&) = delete;
  ~Consumer();

  // Stored messages not fetched yet.
  [[nodiscard]] std::uint64_t remaining() const { return remaining_; }

 private:
  friend Result<Consumer> create_consumer(const Client&, std::string_view, std::string_view,
                                          std::uint64_t);
  friend Result<std::vector<Message>> fetch_batch(Consumer&, std::size_t);

  Consumer(Client client, std::string stream, std::string name, std::uint64_t remaining,
           std::string inbox, Owned<natsSubscription, natsSubscription_Destroy> subscription)
      : client_(std::move(client)),
        stream_(std::move(stream)),
        name_(std::move(name)),
        remaining_(remaining),
        inbox_(std::move(inbox)),
        subscription_(std::move(subscription)) {}

  Client client_;
  std::string stream_;
  std::string name_;
  std::uint64_t remaining_ = 0;
  std::string inbox_;  // where the server sends what a pull request asks for
  Owned<natsSubscription, natsSubscription_Destroy> subscription_;
};

// Creates a consumer on `stream` whose only filter is `subject`, starting with the first
// message after `after_sequence` (0: with the first message).
[[nodiscard]] Result<Consumer> create_consumer(const Client& client, std::string_view stream,
                                               std::string_view subject,
                                               std::uint64_t after_sequence = 0);

// The next stored messages, at most `max_messages`, in stream order; empty once every
// message the consumer started with was fetched. Never waits for new messages.
[[nodiscard]] Result<std::vector<Message>> fetch_batch(Consumer& consumer,
                                                       std::size_t max_messages);

// The first and the newest message stored on `subject`, read without a consumer in one round
// trip (both asked at once); either is empty when the subject holds nothing at the time it is
// read. Nothing when the stream does not allow direct reads.
struct SubjectEnds {
  std::optional<StoredMessage> first;
  std::optional<StoredMessage> last;
};
[[nodiscard]] Result<std::optional<SubjectEnds>> read_ends(const Client& client,
                                                           std::string_view stream,
                                                           std::string_view subject);

}  // namespace ventrel::testing
