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
