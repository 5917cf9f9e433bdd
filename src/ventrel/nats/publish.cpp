/*
 * Publishes a message either through JetStream, waiting for the stream's acknowledgement, or
 * straight to the connection without one. Both paths first make sure the body's length fits an int
 * and copy the subject, since nats.c wants terminated text, while the body travels with its
 * length. publish_to_stream turns its arguments into publish options, picks the nats.c call by
 * whether there is a header, and sorts a failure into the kinds its callers branch on.
 */
#include "ventrel/nats/publish.hpp"

#include <climits>

#include "ventrel/nats/native.hpp"

namespace ventrel::nats {

namespace {

// nats.c takes lengths as int; anything longer is far above any server's payload limit.
[[nodiscard]] std::optional<int> payload_length(std::string_view body) {
  if (body.size() > static_cast<std::size_t>(INT_MAX)) return std::nullopt;
  return static_cast<int>(body.size());
}

// Borrows the library's own wording, so a body refused here reads like one refused by nats.c.
[[nodiscard]] std::string too_large() { return natsStatus_GetText(NATS_MAX_PAYLOAD); }

}  // namespace

std::expected<PubAck, PublishError> publish_to_stream(
    const Client& client, std::string_view subject, std::string_view body,
    std::string_view message_id, std::optional<std::uint64_t> expected_last_subject_sequence,
    std::optional<std::pair<std::string_view, std::string_view>> header) {
  const auto length = payload_length(body);
  if (!length)
    return std::unexpected(
        PublishError{PublishError::Kind::Other, too_large(), ErrorKind::InvalidArgument});
  const std::string subject_text(subject);
  const std::string id_text(message_id);

  jsPubOptions options;
  jsPubOptions_Init(&options);
  // The options hold only the pointer, so id_text has to outlive the publish call below.
  options.MsgId = id_text.c_str();
  // Three cases: no value sets no expectation, 0 demands a subject without messages, and 42
  // demands that the subject's newest message has sequence 42.
  if (expected_last_subject_sequence) {
    // nats.c sends the expected sequence only when it is not 0; "no message yet" has its
    // own flag.
    if (*expected_last_subject_sequence == 0) {
      options.ExpectNoMessage = true;
    } else {
      options.ExpectLastSubjectSeq = *expected_last_subject_sequence;
    }
  }

  // Asked up front so that a lost connection is reported at once as unavailable, not after waiting
  // for an acknowledgement.
  if (!connected(client))
    return std::unexpected(PublishError{PublishError::Kind::Other, std::string(kNotConnected),
                                        ErrorKind::Unavailable});
  jsPubAck* raw_ack = nullptr;
  jsErrCode code = static_cast<jsErrCode>(0);
  natsStatus status = NATS_OK;
  // js_Publish takes only a body; a header needs a message object, built in the other branch.
  if (!header) {
    status = js_Publish(&raw_ack, client.handles().jetstream.get(), subject_text.c_str(),
                        body.data(), *length, &options, &code);
  } else {
    natsMsg* raw_message = nullptr;
    status = natsMsg_Create(&raw_message, subject_text.c_str(), nullptr, body.data(), *length);
    // js_PublishMsg leaves the message with the caller, so it is released here on success and
    // failure alike. After a failed creation the handle is null and nothing is destroyed.
    const Owned<natsMsg, natsMsg_Destroy> message(raw_message);
    if (status == NATS_OK) {
      status = natsMsgHeader_Set(message.get(), std::string(header->first).c_str(),
                                 std::string(header->second).c_str());
    }
    if (status == NATS_OK) {
      status =
          js_PublishMsg(&raw_ack, client.handles().jetstream.get(), message.get(), &options, &code);
    }
  }
  const Owned<jsPubAck, jsPubAck_Destroy> ack(raw_ack);
  if (status != NATS_OK) {
    // A failure without a JetStream code, such as a timeout, stays Other; error_kind still tells
    // the caller what sort it was.
    auto kind = PublishError::Kind::Other;
    if (code == JSStreamWrongLastSequenceErr) kind = PublishError::Kind::WrongLastSequence;
    if (code == JSStreamWrongLastMsgIDErr) kind = PublishError::Kind::WrongLastMessageId;
    return std::unexpected(PublishError{kind, describe(status, code), kind_of(status, code)});
  }
  // A repeat recognised by its message id also ends here, as a success with duplicate set. The
  // stream name is copied before the acknowledgement is released.
  return PubAck{ack->Stream != nullptr ? ack->Stream : "", ack->Sequence, ack->Duplicate};
}

Status publish(const Client& client, std::string_view subject, std::string_view body) {
  const auto length = payload_length(body);
  if (!length) return fail(too_large());
  const std::string subject_text(subject);
  const auto status = natsConnection_Publish(client.handles().connection.get(),
                                             subject_text.c_str(), body.data(), *length);
  // Success means that nats.c accepted the message, not that a subscriber or stream received it.
  if (status != NATS_OK) return failure(status);
  return {};
}

}  // namespace ventrel::nats
