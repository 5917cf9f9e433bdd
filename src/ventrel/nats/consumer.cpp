#include "ventrel/nats/consumer.hpp"

#include <algorithm>
#include <cstring>

#include "ventrel/nats/native.hpp"

namespace ventrel::nats {

namespace {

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

}  // namespace

std::string_view Message::data() const {
  return {natsMsg_GetData(message_.get()),
          static_cast<std::size_t>(natsMsg_GetDataLength(message_.get()))};
}

Result<std::uint64_t> Message::stream_sequence() const {
  jsMsgMetaData* raw_meta = nullptr;
  const auto status = natsMsg_GetMetaData(&raw_meta, message_.get());
  const Owned<jsMsgMetaData, jsMsgMetaData_Destroy> meta(raw_meta);
  if (status != NATS_OK) return fail(describe(status));
  return meta->Sequence.Stream;
}

Consumer::~Consumer() {
  if (!subscription_) return;
  // Each pull request was answered in full (unless a read gave up waiting), so nothing more
  // arrives for the subscription while nats.c removes it: nats.c 3.4 may crash when a
  // message arrives for a subscription being removed.
  natsSubscription_Unsubscribe(subscription_.get());
  delete_consumer(client_, stream_, name_);
}

Result<Consumer> create_consumer(const Client& client, std::string_view stream,
                                 std::string_view subject, std::uint64_t after_sequence) {
  auto& handles = client.handles();
  natsInbox* raw_inbox = nullptr;
  if (const auto s = natsInbox_Create(&raw_inbox); s != NATS_OK) return fail(describe(s));
  const Owned<natsInbox, natsInbox_Destroy> inbox(raw_inbox);

  natsSubscription* raw_subscription = nullptr;
  if (const auto s =
          natsConnection_SubscribeSync(&raw_subscription, handles.connection.get(), inbox.get());
      s != NATS_OK)
    return fail(describe(s));
  Owned<natsSubscription, natsSubscription_Destroy> subscription(raw_subscription);
  // A pull request's byte limit bounds what is queued; nothing may be dropped meanwhile.
  if (const auto s = natsSubscription_SetPendingLimits(subscription.get(), -1, -1); s != NATS_OK)
    return fail(describe(s));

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
    return fail(describe(status, code));
  }
  return Consumer(client, stream_text, info->Name, info->NumPending, inbox.get(),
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
    return fail(describe(s));

  bool exhausted = false;
  while (batch.size() < want) {
    natsMsg* raw = nullptr;
    if (const auto s = natsSubscription_NextMsg(&raw, consumer.subscription_.get(), kStallMs);
        s != NATS_OK)
      return fail(describe(s));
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

void delete_consumer(const Client& client, std::string_view stream, std::string_view name) {
  // Waiting for the answer would cost every read a round trip for a result nobody uses; an
  // ephemeral consumer left behind is also dropped by the server once idle.
  std::string subject = "$JS.API.CONSUMER.DELETE.";
  subject += stream;
  subject += '.';
  subject += name;
  static_cast<void>(
      natsConnection_Publish(client.handles().connection.get(), subject.c_str(), nullptr, 0));
}

}  // namespace ventrel::nats
