#include "ventrel/nats/consumer.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>

#include "ventrel/nats/native.hpp"
#include "ventrel/support/json.hpp"

namespace ventrel::nats {

namespace {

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

// A consumer's answer to its creation: its name, and how many messages it held then (those
// delivered by the time of the answer and those still pending).
struct Created {
  std::string name;
  std::uint64_t held = 0;
};

// The creation answer `reply` as `Created`, or the server's refusal in the client's words.
[[nodiscard]] Result<Created> created_from(natsMsg* reply) {
  if (const auto code = header(reply, "Status"); !code.empty()) {
    if (code == "503") return failure(NATS_NO_RESPONDERS);
    return fail(code + " " + header(reply, "Description"));
  }
  auto answer =
      json::parse({natsMsg_GetData(reply), static_cast<std::size_t>(natsMsg_GetDataLength(reply))});
  if (!answer) return fail_with("reading the consumer's creation: ", answer.error());
  const auto& value = *answer;
  if (const auto error = value.find("error"); error != value.end() && error->is_object()) {
    std::string text = natsStatus_GetText(NATS_ERR);
    if (const auto code = error->find("err_code"); code != error->end() && code->is_number())
      text += " (JetStream error " + std::to_string(code->get<std::int64_t>()) + ")";
    if (const auto about = error->find("description"); about != error->end() && about->is_string())
      text += ": " + about->get<std::string>();
    return fail(text);
  }
  const auto count = [&](const json::Value& object, const char* key) -> std::uint64_t {
    const auto found = object.find(key);
    return found != object.end() && found->is_number_unsigned() ? found->get<std::uint64_t>() : 0;
  };
  const auto name = value.find("name");
  const auto delivered = value.find("delivered");
  if (name == value.end() || !name->is_string() || delivered == value.end() ||
      !delivered->is_object())
    return fail("the consumer's creation was answered without its name or state");
  return Created{name->get<std::string>(),
                 count(*delivered, "consumer_seq") + count(value, "num_pending")};
}

}  // namespace

namespace {

[[nodiscard]] Result<SubjectRead> read_subject_with(const Client& client, std::string_view stream,
                                                    std::string_view subject,
                                                    std::uint64_t after_sequence,
                                                    std::size_t max_messages,
                                                    const EndsSuffice& ends_suffice) {
  const std::string stream_text(stream);
  bool ends_asked = false;
  if (after_sequence == 0) {
    const auto direct = direct_reads(client, stream_text);
    if (!direct) return std::unexpected(direct.error());
    ends_asked = *direct;
  }

  auto& handles = client.handles();
  natsConnection* connection = handles.connection.get();
  natsInbox* raw_inbox = nullptr;
  if (const auto s = natsInbox_Create(&raw_inbox); s != NATS_OK) return failure(s);
  const Owned<natsInbox, natsInbox_Destroy> inbox(raw_inbox);
  // Every answer comes to one subject, in whichever order: the server only pushes to a
  // subject someone subscribed to literally. The consumer is named after it, so that it can
  // be deleted without waiting to learn its name.
  const std::string deliveries(inbox.get());
  const std::string name = deliveries.substr(deliveries.rfind('.') + 1);
  natsSubscription* raw_subscription = nullptr;
  if (const auto s =
          natsConnection_SubscribeSync(&raw_subscription, connection, deliveries.c_str());
      s != NATS_OK)
    return failure(s);
  const Owned<natsSubscription, natsSubscription_Destroy> subscription(raw_subscription);
  // Flow control bounds what the server has in flight; nothing may be dropped meanwhile.
  if (const auto s = natsSubscription_SetPendingLimits(subscription.get(), -1, -1); s != NATS_OK)
    return failure(s);
  bool consumer_asked = false;
  const auto finish = [&]() {
    // Nothing is owed to the read any more: messages stored since, a heartbeat or an answer
    // not needed may still come, and are dropped with the subscription.
    natsSubscription_Unsubscribe(subscription.get());
    if (consumer_asked) delete_consumer(client, stream_text, name);
  };
  const auto send = [&](const std::string& to, const std::string& body) {
    return natsConnection_PublishRequest(connection, to.c_str(), deliveries.c_str(), body.data(),
                                         static_cast<int>(body.size()));
  };

  // The consumer keeps its state in memory, needs no acknowledgements and pushes everything
  // at once; a heartbeat tells a stalled read from a slow one, flow control keeps a long
  // history from outrunning the client, and the server drops the consumer by itself should
  // the deletion be lost.
  const auto wait_ns = std::max<std::int64_t>(handles.wait_ms, 1) * 1000000;
  std::string request = "{\"stream_name\":";
  json::append_string(request, stream);
  request += ",\"config\":{\"name\":";
  json::append_string(request, name);
  request += ",\"deliver_subject\":";
  json::append_string(request, deliveries);
  request += ",\"filter_subject\":";
  json::append_string(request, subject);
  if (after_sequence > 0) {
    request += ",\"deliver_policy\":\"by_start_sequence\",\"opt_start_seq\":" +
               std::to_string(after_sequence + 1);
  } else {
    request += ",\"deliver_policy\":\"all\"";
  }
  request +=
      ",\"ack_policy\":\"none\",\"replay_policy\":\"instant\",\"mem_storage\":true,"
      "\"flow_control\":true,\"idle_heartbeat\":" +
      std::to_string(wait_ns / 2) + ",\"inactive_threshold\":" + std::to_string(2 * wait_ns) + "}}";
  const auto ask_consumer = [&]() {
    consumer_asked = true;
    return send("$JS.API.CONSUMER.CREATE." + stream_text + "." + name + "." + std::string(subject),
                request);
  };
  // Most subjects hold one message or none: the first and the newest, read at once without
  // a consumer, are then all of it; only a longer subject costs a consumer.
  natsStatus sent = NATS_OK;
  if (ends_asked) {
    std::string first = "{\"seq\":1,\"next_by_subj\":";
    json::append_string(first, subject);
    first += "}";
    const std::string api = "$JS.API.DIRECT.GET." + stream_text;
    sent = send(api, first);
    if (sent == NATS_OK) sent = send(api + "." + std::string(subject), {});
  } else {
    sent = ask_consumer();
  }
  if (sent != NATS_OK) {
    finish();
    return failure(sent);
  }

  SubjectRead read;
  auto& messages = read.messages;
  std::optional<std::uint64_t> held;  // known once the creation is answered
  // The subject's first and newest message, while asked for and not both answered.
  int ends_owed = ends_asked ? 2 : 0;
  std::vector<StoredMessage> ends;
  bool ends_missing = false;
  // Every message owed was delivered; the creation's answer is still awaited then, so that
  // nothing the read asked for arrives once the subscription is gone.
  bool complete = false;
  for (;;) {
    if (held && (complete || messages.size() >= *held)) break;
    natsMsg* raw = nullptr;
    if (const auto s = natsSubscription_NextMsg(&raw, subscription.get(), handles.wait_ms);
        s != NATS_OK) {
      finish();
      return fail("fetching messages: " + describe(s), kind_of(s));
    }
    Owned<natsMsg, natsMsg_Destroy> message(raw);
    if (!is_stored(raw)) {
      const auto code = header(raw, "Status");
      const auto direct_sequence = code.empty() ? header(raw, JSSequence) : std::string();
      if (ends_owed > 0 && (code == "404" || code == "503" || !direct_sequence.empty())) {
        // A direct read's answer: a message, nothing stored, or no direct reads after all.
        --ends_owed;
        ends_missing = ends_missing || code == "503";
        if (code.empty()) {
          std::uint64_t sequence = 0;
          const auto [end, ec] = std::from_chars(
              direct_sequence.data(), direct_sequence.data() + direct_sequence.size(), sequence);
          if (ec != std::errc() || end != direct_sequence.data() + direct_sequence.size() ||
              sequence == 0) {
            finish();
            return fail("direct read answered without a usable sequence");
          }
          ends.emplace_back(message.release(), sequence);
        }
        if (ends_owed > 0) continue;
        // Nothing stored, or the first message is the newest: that is the whole subject.
        if (ends.empty() && !ends_missing) break;
        if (ends.size() == 2 && ends[0].sequence() == ends[1].sequence()) {
          ends.pop_back();
          messages = std::move(ends);
          break;
        }
        // The answers may come in either order; the lower sequence is the first.
        if (ends.size() == 2 && ends[0].sequence() > ends[1].sequence())
          std::swap(ends[0], ends[1]);
        if (ends.size() == 2 && ends_suffice && ends_suffice(ends[0], ends[1])) {
          messages = std::move(ends);
          read.whole = false;
          break;
        }
        if (const auto s = ask_consumer(); s != NATS_OK) {
          finish();
          return failure(s);
        }
        continue;
      }
      if (!code.empty() && code != "503") {
        // The server's notices: a heartbeat, or a flow control request waiting for an answer.
        const char* reply = natsMsg_GetReply(raw);
        if (reply != nullptr && *reply != '\0')
          static_cast<void>(natsConnection_Publish(connection, reply, nullptr, 0));
        continue;
      }
      auto created = created_from(raw);
      if (!created) {
        finish();
        return std::unexpected(std::move(created.error()));
      }
      held = created->held;
      continue;
    }
    if (complete) continue;  // stored since the read began
    jsMsgMetaData* raw_meta = nullptr;
    const auto status = natsMsg_GetMetaData(&raw_meta, raw);
    const Owned<jsMsgMetaData, jsMsgMetaData_Destroy> meta(raw_meta);
    if (status != NATS_OK) {
      finish();
      return fail("reading message info: " + describe(status), kind_of(status));
    }
    // The consumer numbers what it sends: a gap means a message was lost on the way.
    if (meta->Sequence.Consumer != messages.size() + 1) {
      finish();
      return fail("fetching messages: a message was lost on the way: expected delivery " +
                  std::to_string(messages.size() + 1) + ", got " +
                  std::to_string(meta->Sequence.Consumer));
    }
    if (messages.size() == max_messages) {
      finish();
      return fail("fetching messages: the subject holds more than " + std::to_string(max_messages) +
                  " messages");
    }
    messages.emplace_back(message.release(), meta->Sequence.Stream);
    complete = meta->NumPending == 0;
  }
  finish();
  return read;
}

}  // namespace

Result<std::vector<StoredMessage>> read_subject(const Client& client, std::string_view stream,
                                                std::string_view subject,
                                                std::uint64_t after_sequence,
                                                std::size_t max_messages) {
  auto read = read_subject_with(client, stream, subject, after_sequence, max_messages, {});
  if (!read) return std::unexpected(std::move(read.error()));
  return std::move(read->messages);
}

Result<SubjectRead> read_subject(const Client& client, std::string_view stream,
                                 std::string_view subject, std::size_t max_messages,
                                 const EndsSuffice& ends_suffice) {
  return read_subject_with(client, stream, subject, 0, max_messages, ends_suffice);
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
