#include "ventrel/nats/consumer.hpp"

#include <algorithm>
#include <cstring>

#include "ventrel/nats/native.hpp"

namespace ventrel::nats {

namespace {

// How long a read waits for the next message the server owes it before giving up.
constexpr std::int64_t kStallMs = 5000;
// Flow control needs heartbeats; they are only sent after this much idle time.
constexpr std::int64_t kHeartbeatNs = kStallMs * 1'000'000;

// Stored messages carry their metadata in an acknowledgement subject; the server's own
// notices (flow control, heartbeats, errors) arrive without one, with a "Status" header.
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
  natsSubscription_Unsubscribe(subscription_.get());
  delete_consumer(client_, stream_, name_);
}

Result<Consumer> create_consumer(const Client& client, std::string_view stream,
                                 std::string_view subject) {
  auto& handles = client.handles();
  natsInbox* raw_inbox = nullptr;
  if (const auto s = natsInbox_Create(&raw_inbox); s != NATS_OK) return fail(describe(s));
  const Owned<natsInbox, natsInbox_Destroy> inbox(raw_inbox);

  // Subscribe before the consumer exists: it starts delivering at once.
  natsSubscription* raw_subscription = nullptr;
  if (const auto s =
          natsConnection_SubscribeSync(&raw_subscription, handles.connection.get(), inbox.get());
      s != NATS_OK)
    return fail(describe(s));
  Owned<natsSubscription, natsSubscription_Destroy> subscription(raw_subscription);
  // Flow control bounds what is in flight; the client must not drop anything meanwhile.
  if (const auto s = natsSubscription_SetPendingLimits(subscription.get(), -1, -1); s != NATS_OK)
    return fail(describe(s));

  const std::string stream_text(stream);
  const std::string subject_text(subject);
  jsConsumerConfig config;
  jsConsumerConfig_Init(&config);
  config.FilterSubject = subject_text.c_str();
  config.DeliverSubject = inbox.get();
  config.AckPolicy = js_AckNone;
  config.MemoryStorage = true;
  config.FlowControl = true;
  config.Heartbeat = kHeartbeatNs;

  jsConsumerInfo* raw_info = nullptr;
  jsErrCode code = static_cast<jsErrCode>(0);
  const auto status = js_AddConsumer(&raw_info, handles.jetstream.get(), stream_text.c_str(),
                                     &config, nullptr, &code);
  const Owned<jsConsumerInfo, jsConsumerInfo_Destroy> info(raw_info);
  if (status != NATS_OK) {
    natsSubscription_Unsubscribe(subscription.get());
    return fail(describe(status, code));
  }
  return Consumer(client, stream_text, info->Name, info->NumPending, std::move(subscription));
}

Result<std::vector<Message>> fetch_batch(Consumer& consumer, std::size_t max_messages) {
  const auto want = static_cast<std::size_t>(
      std::min<std::uint64_t>(consumer.remaining_, static_cast<std::uint64_t>(max_messages)));
  std::vector<Message> batch;
  batch.reserve(want);
  auto& handles = consumer.client_.handles();
  while (batch.size() < want) {
    natsMsg* raw = nullptr;
    if (const auto s = natsSubscription_NextMsg(&raw, consumer.subscription_.get(), kStallMs);
        s != NATS_OK)
      return fail(describe(s));
    Message message(raw);
    if (is_stored(raw) || header(raw, "Status").empty()) {
      batch.push_back(std::move(message));
      continue;
    }
    const auto code = header(raw, "Status");
    if (code != "100") return fail(code + " " + header(raw, "Description"));
    // A flow-control request carries a subject to answer on; a heartbeat does not.
    if (const char* reply = natsMsg_GetReply(raw); reply != nullptr && *reply != '\0') {
      if (const auto s = natsConnection_Publish(handles.connection.get(), reply, nullptr, 0);
          s != NATS_OK)
        return fail(describe(s));
    }
  }
  consumer.remaining_ -= batch.size();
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
