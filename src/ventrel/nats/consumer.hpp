#pragma once

#include <nats/nats.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "ventrel/nats/client.hpp"
#include "ventrel/nats/direct_read.hpp"
#include "ventrel/nats/owned.hpp"
#include "ventrel/support/error.hpp"

namespace ventrel::nats {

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

// Every message stored on `subject` after `after_sequence` (0: all of them), in stream order,
// read through an ephemeral consumer that pushes them to this client as soon as the server
// creates it: the creation and the whole history cost one round trip. Reading from the start
// of a stream that allows direct reads first asks for the subject's first and newest message
// (one round trip); a subject holding at most one message is answered by them alone, without
// a consumer. The read ends with the messages stored when the consumer was created (newer
// ones may be included); it fails past `max_messages`, when the server stays silent for the
// client's JetStream wait, or when a message was lost on the way ("fetching messages: ...").
// A refused creation fails with the client's text. The consumer is deleted without waiting
// for the answer.
[[nodiscard]] Result<std::vector<StoredMessage>> read_subject(const Client& client,
                                                              std::string_view stream,
                                                              std::string_view subject,
                                                              std::uint64_t after_sequence,
                                                              std::size_t max_messages);

// Whether the first and the newest message of a subject (two different messages) tell the
// caller all it needs of the subject, so that the rest of it need not be read.
using EndsSuffice = std::function<bool(const StoredMessage& first, const StoredMessage& newest)>;

// A read of one subject: every message on it, or only its first and newest when they suffice.
struct SubjectRead {
  std::vector<StoredMessage> messages;
  bool whole = true;
};

// `read_subject` from the start of the subject, except that where the first and the newest
// message were read directly and differ, `ends_suffice` may end the read with them alone.
[[nodiscard]] Result<SubjectRead> read_subject(const Client& client, std::string_view stream,
                                               std::string_view subject, std::size_t max_messages,
                                               const EndsSuffice& ends_suffice);

// Asks the server to delete the consumer and does not wait for the answer.
void delete_consumer(const Client& client, std::string_view stream, std::string_view name);

}  // namespace ventrel::nats
