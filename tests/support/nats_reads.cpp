#include "support/nats_reads.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>

#include "ventrel/nats/consumer.hpp"
#include "ventrel/nats/native.hpp"

namespace ventrel::testing {

namespace {

using nats::failure;

// How long a read waits for the next message the server owes it before giving up.
constexpr std::int64_t kStallMs = 5000;
// Bytes one pull request may bring in: bounds what a long history holds in memory at once,
// while any message the server accepts still fits.
[[nodiscard]] std::int64_t request_bytes(natsConnection* connection) {
  constexpr std::int64_t kFloor = std::int64_t{8} * 1024 * 1024;
  return std::max(kFloor, 2 * natsConnection_GetMaxPayload(connection));
}

// Stored messages carry their metadata in an acknowledgement subject; the server's own
// notices arrive without one, with a "Status" header and no body.
[[nodiscard]] bool is_stored(natsMsg* message) {
  const char* reply = natsMsg_GetReply(message);
  return reply != nullptr && std::strncmp(reply, "$JS.ACK.", 8) == 0;
}

[[nodiscard]] std::string header(natsMsg* message, const char* key) {
  const char* value = nullptr;
  if (natsMsgHeader_Get(message, key, &value) != NATS_OK || value == nullptr) return {};
  return value;
}

// The stream sequence the server put in the answer's headers.
[[nodiscard]] std::optional<std::uint64_t> sequence_of(natsMsg* message) {
  const std::string text = header(message, JSSequence);
  std::uint64_t sequence = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), sequence);
  if (ec != std::errc() || end != text.data() + text.size() || sequence == 0) return std::nullopt;
  return sequence;
}

[[nodiscard]] std::string json_string(std::string_view text) {
  std::string quoted = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  return quoted;
}

}  // namespace

std::string_view Message::data() const {
  return {natsMsg_GetData(message_.get()),
          static_cast<std::size_t>(natsMsg_GetDataLength(message_.get()))};
}

Result<std::uint64_t> Message::stream_sequence() const {
  jsMsgMetaData* raw_meta = nullptr;
  const auto status = natsMsg_GetMetaData(&raw_meta, message_.get());
  const Owned<jsMsgMetaData, jsMsgMetaData_Destroy> meta(raw_meta);
  if (status != NATS_OK) return failure(status);
  return meta->Sequence.Stream;
}

Consumer::~Consumer() {
  if (!subscription_) return;
  // Each pull request was answered in full (unless a read gave up waiting), so nothing more
  // arrives for the subscription while nats.c removes it: nats.c 3.4 may crash when a
  // message arrives for a subscription being removed.
  natsSubscription_Unsubscribe(subscription_.get());
  nats::delete_consumer(client_, stream_, name_);
}

Result<Consumer> create_consumer(const Client& client, std::string_view stream,
                                 std::string_view subject, std::uint64_t after_sequence) {
  auto& handles = client.handles();
  natsInbox* raw_inbox = nullptr;
  if (const auto s = natsInbox_Create(&raw_inbox); s != NATS_OK) return failure(s);
  const Owned<natsInbox, natsInbox_Destroy> inbox(raw_inbox);

  natsSubscription* raw_subscription = nullptr;
  if (const auto s =
          natsConnection_SubscribeSync(&raw_subscription, handles.connection.get(), inbox.get());
      s != NATS_OK)
    return failure(s);
  Owned<natsSubscription, natsSubscription_Destroy> subscription(raw_subscription);
  // A pull request's byte limit bounds what is queued; nothing may be dropped meanwhile.
  if (const auto s = natsSubscription_SetPendingLimits(subscription.get(), -1, -1); s != NATS_OK)
    return failure(s);

  const std::string stream_text(stream);
  const std::string subject_text(subject);
  jsConsumerConfig config;
  jsConsumerConfig_Init(&config);
  config.FilterSubject = subject_text.c_str();
  config.AckPolicy = js_AckNone;
  config.MemoryStorage = true;
  if (after_sequence > 0) {
    config.DeliverPolicy = js_DeliverByStartSequence;
    config.OptStartSeq = after_sequence + 1;
  }

  jsConsumerInfo* raw_info = nullptr;
  jsErrCode code = static_cast<jsErrCode>(0);
  const auto status = js_AddConsumer(&raw_info, handles.jetstream.get(), stream_text.c_str(),
                                     &config, nullptr, &code);
  const Owned<jsConsumerInfo, jsConsumerInfo_Destroy> info(raw_info);
  if (status != NATS_OK) {
    natsSubscription_Unsubscribe(subscription.get());
    return failure(status, code);
  }
  return Consumer(client.pinned(), stream_text, info->Name, info->NumPending, inbox.get(),
                  std::move(subscription));
}

Result<std::vector<Message>> fetch_batch(Consumer& consumer, std::size_t max_messages) {
  const auto want = static_cast<std::size_t>(
      std::min<std::uint64_t>(consumer.remaining_, static_cast<std::uint64_t>(max_messages)));
  std::vector<Message> batch;
  if (want == 0) return batch;
  batch.reserve(want);

  // Asking for no more than the consumer still holds lets the server answer at once and in
  // full, with no closing notice to wait for.
  auto& handles = consumer.client_.handles();
  const std::string request =
      "{\"batch\":" + std::to_string(want) +
      ",\"no_wait\":true,\"max_bytes\":" + std::to_string(request_bytes(handles.connection.get())) +
      "}";
  const std::string next = "$JS.API.CONSUMER.MSG.NEXT." + consumer.stream_ + "." + consumer.name_;
  if (const auto s = natsConnection_PublishRequest(handles.connection.get(), next.c_str(),
                                                   consumer.inbox_.c_str(), request.data(),
                                                   static_cast<int>(request.size()));
      s != NATS_OK)
    return failure(s);

  bool exhausted = false;
  while (batch.size() < want) {
    natsMsg* raw = nullptr;
    if (const auto s = natsSubscription_NextMsg(&raw, consumer.subscription_.get(), kStallMs);
        s != NATS_OK)
      return failure(s);
    Message message(raw);
    const auto code = is_stored(raw) ? std::string() : header(raw, "Status");
    if (code.empty()) {
      batch.push_back(std::move(message));
      continue;
    }
    // The request ended early: the byte limit was reached (the rest comes with the next
    // request), or messages were removed from the stream since the consumer was created.
    const auto description = header(raw, "Description");
    if (code == "409" && description == "Message Size Exceeds MaxBytes" && !batch.empty()) break;
    if (code == "404" || code == "408") {
      exhausted = true;
      break;
    }
    return fail(code + " " + description);
  }
  consumer.remaining_ = exhausted ? 0 : consumer.remaining_ - batch.size();
  return batch;
}

Result<std::optional<SubjectEnds>> read_ends(const Client& client, std::string_view stream,
                                             std::string_view subject) {
  const std::string stream_text(stream);
  const auto direct = nats::direct_reads(client, stream_text);
  if (!direct) return std::unexpected(direct.error());
  if (!*direct) return std::nullopt;

  auto& handles = client.handles();
  natsConnection* connection = handles.connection.get();
  natsInbox* raw_inbox = nullptr;
  if (const auto s = natsInbox_Create(&raw_inbox); s != NATS_OK) return failure(s);
  const Owned<natsInbox, natsInbox_Destroy> inbox(raw_inbox);
  const std::string first_reply = std::string(inbox.get()) + ".first";
  const std::string last_reply = std::string(inbox.get()) + ".last";
  natsSubscription* raw_subscription = nullptr;
  if (const auto s = natsConnection_SubscribeSync(&raw_subscription, connection,
                                                  (std::string(inbox.get()) + ".*").c_str());
      s != NATS_OK)
    return failure(s);
  const Owned<natsSubscription, natsSubscription_Destroy> subscription(raw_subscription);
  const auto done = [&](natsStatus status) {
    // Both answers are in (or the wait is over), so nothing more is owed to the subscription.
    natsSubscription_Unsubscribe(subscription.get());
    return status;
  };

  // Two requests sent back to back cost one round trip.
  const std::string api = "$JS.API.DIRECT.GET." + stream_text;
  const std::string first_request = "{\"seq\":1,\"next_by_subj\":" + json_string(subject) + "}";
  const std::string last_subject = api + "." + std::string(subject);
  natsStatus status =
      natsConnection_PublishRequest(connection, api.c_str(), first_reply.c_str(),
                                    first_request.data(), static_cast<int>(first_request.size()));
  if (status == NATS_OK)
    status = natsConnection_PublishRequest(connection, last_subject.c_str(), last_reply.c_str(),
                                           nullptr, 0);
  if (status != NATS_OK) return failure(done(status));

  SubjectEnds ends;
  const auto deadline = nats_Now() + handles.wait_ms;
  for (int answers = 0; answers < 2; ++answers) {
    natsMsg* raw = nullptr;
    status = natsSubscription_NextMsg(&raw, subscription.get(),
                                      std::max<std::int64_t>(1, deadline - nats_Now()));
    if (status != NATS_OK) return failure(done(status));
    Owned<natsMsg, natsMsg_Destroy> message(raw);
    const bool first = std::string_view(natsMsg_GetSubject(raw)) == first_reply;
    if (const auto code = header(raw, "Status"); !code.empty()) {
      if (code == "404") continue;  // nothing stored on the subject
      done(NATS_OK);
      // 503: no server answers for the stream now.
      return fail("direct read answered " + code + " " + header(raw, "Description"),
                  code == "503" ? ErrorKind::Unavailable : ErrorKind::Internal);
    }
    const auto sequence = sequence_of(raw);
    if (!sequence) {
      done(NATS_OK);
      return fail("direct read answered without a usable sequence");
    }
    (first ? ends.first : ends.last).emplace(message.release(), *sequence);
  }
  done(NATS_OK);
  return ends;
}

}  // namespace ventrel::testing
