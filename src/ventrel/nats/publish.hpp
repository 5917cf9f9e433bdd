#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "ventrel/nats/client.hpp"
#include "ventrel/support/error.hpp"

namespace ventrel::nats {

// The stream's acknowledgement of a stored message.
struct PubAck {
  std::string stream;
  std::uint64_t sequence = 0;
  bool duplicate = false;  // the message id was seen within the duplicate window
};

// A failed publish to a stream. Callers branch only on a refused expectation.
struct PublishError {
  enum class Kind {
    WrongLastSequence,   // the subject's last sequence was not the expected one
    WrongLastMessageId,  // the stream's last message id was not the expected one
    Other,
  };
  Kind kind = Kind::Other;
  std::string message;
  // What sort of failure it is, for callers that answer with it (out of reach, refused).
  ErrorKind error_kind = ErrorKind::Internal;
};

// Publishes `body` to `subject` through JetStream and waits for the stream's acknowledgement.
// `message_id` lets the stream drop a repeat of the same message. With
// `expected_last_subject_sequence`, the stream stores the message only while the newest
// message on `subject` has exactly that sequence; 0 means the subject has no message yet.
// `header`, when given, is stored with the message (name, value).
[[nodiscard]] std::expected<PubAck, PublishError> publish_to_stream(
    const Client& client, std::string_view subject, std::string_view body,
    std::string_view message_id, std::optional<std::uint64_t> expected_last_subject_sequence,
    std::optional<std::pair<std::string_view, std::string_view>> header = std::nullopt);

// Hands `body` to the connection for `subject` without waiting for anyone. A body above the
// server's maximum payload is refused.
[[nodiscard]] Status publish(const Client& client, std::string_view subject, std::string_view body);

}  // namespace ventrel::nats
