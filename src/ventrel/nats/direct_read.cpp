/*
 * Reads single messages from a stream with nats.c's direct get, checking each answer before it
 * becomes a `StoredMessage`. Reads by sequence or by subject first ask whether the stream permits
 * them; that answer comes from the `streams` map shared by users of the client, guarded by
 * `streams_mutex`, or from a stream lookup. A read that times out or finds no responder drops the
 * map's entry, so the next one looks again. The newest sequence of a subject takes another path,
 * the ordinary last-message request, and needs no such permission.
 */
#include "ventrel/nats/direct_read.hpp"

#include <algorithm>
#include <charconv>
#include <string>

#include "ventrel/nats/native.hpp"
#include "ventrel/nats/stream.hpp"

namespace ventrel::nats {

namespace {

// The stream sequence the server put in the answer's headers.
[[nodiscard]] std::optional<std::uint64_t> sequence_of(natsMsg* message) {
  const char* value = nullptr;
  if (natsMsgHeader_Get(message, JSSequence, &value) != NATS_OK || value == nullptr)
    return std::nullopt;
  const std::string_view text(value);
  std::uint64_t sequence = 0;
  // The whole text must be a number: "12x" parses as 12 but leaves `end` before the x and is
  // refused, as are an empty text and one too large for 64 bits. 0 is refused too, since stream
  // sequences start at 1.
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), sequence);
  if (ec != std::errc() || end != text.data() + text.size() || sequence == 0) return std::nullopt;
  return sequence;
}

// How `stream` may be read, looked up on the first read from it; nothing when it does not
// exist.
[[nodiscard]] Result<std::optional<Client::Handles::StreamReads>> reads_of(
    const Client& client, const std::string& stream) {
  auto& handles = client.handles();
  {
    // The lock covers the map search alone, so other threads are not held up while `lookup_stream`
    // runs.
    const std::lock_guard lock(handles.streams_mutex);
    if (const auto known = handles.streams.find(stream); known != handles.streams.end())
      return known->second;
  }
  const auto info = lookup_stream(client, stream);
  if (!info) return std::unexpected(info.error());
  if (!*info) return std::nullopt;
  // One replica gives `replicated` false, three give true.
  return Client::Handles::StreamReads{(*info)->allow_direct, (*info)->replicas > 1};
}

// Whether `stream` allows direct reads. A stream that does not exist answers no read at all;
// the consumer path says so.
[[nodiscard]] Result<bool> allows_direct(const Client& client, const std::string& stream) {
  const auto reads = reads_of(client, stream);
  if (!reads) return std::unexpected(reads.error());
  // A missing stream gives false here, not an error; only a failed lookup is an error.
  return *reads && (*reads)->direct;
}

// The stream may have been replaced by one without direct reads: look again next time.
void forget_direct(const Client& client, const std::string& stream, natsStatus status) {
  // Only these two statuses can mean that nobody serves direct reads for the stream any more;
  // after other failures the known answer stays.
  if (status != NATS_TIMEOUT && status != NATS_NO_RESPONDERS) return;
  const std::lock_guard lock(client.handles().streams_mutex);
  client.handles().streams.erase(stream);
}

// A missing header and an empty one both give an empty string. The text is copied, so it may
// outlive the message.
[[nodiscard]] std::string header(natsMsg* message, const char* key) {
  const char* value = nullptr;
  if (natsMsgHeader_Get(message, key, &value) != NATS_OK || value == nullptr) return {};
  return value;
}

}  // namespace

// The view points into the message this object owns and must not outlive it.
std::string_view StoredMessage::data() const {
  return {natsMsg_GetData(message_.get()),
          static_cast<std::size_t>(natsMsg_GetDataLength(message_.get()))};
}

std::optional<std::string_view> StoredMessage::header(const char* name) const {
  const char* value = nullptr;
  if (natsMsgHeader_Get(message_.get(), name, &value) != NATS_OK || value == nullptr)
    return std::nullopt;
  return value;
}

// The request names only a sequence, so the server may return a message of another subject; the
// subject is compared afterwards, exactly and without wildcards.
Result<std::optional<StoredMessage>> read_at(const Client& client, std::string_view stream,
                                             std::string_view subject, std::uint64_t sequence) {
  const std::string stream_text(stream);
  const auto direct = allows_direct(client, stream_text);
  if (!direct) return std::unexpected(direct.error());
  if (!*direct) return std::nullopt;
  jsDirectGetMsgOptions options;
  jsDirectGetMsgOptions_Init(&options);
  options.Sequence = sequence;
  const std::string subject_text(subject);
  natsMsg* raw = nullptr;
  const auto status = js_DirectGetMsg(&raw, client.handles().jetstream.get(), stream_text.c_str(),
                                      nullptr, &options);
  // Owned before the status is looked at, so that every return below frees the message.
  Owned<natsMsg, natsMsg_Destroy> message(raw);
  if (status == NATS_NOT_FOUND) return std::nullopt;
  if (status != NATS_OK) {
    forget_direct(client, stream_text, status);
    return failure(status);
  }
  // An absent sequence compares unequal to any number, so this one test refuses both a missing and
  // a different sequence.
  if (sequence_of(message.get()) != sequence)
    return fail("direct read answered without a usable sequence");
  if (header(message.get(), JSSubject) != subject_text) return std::nullopt;
  return std::optional<StoredMessage>(std::in_place, message.release(), sequence);
}

// Each request asks for the first message on `subject` at or above `next`. With messages at 5 and
// 9 and `after_sequence` 4, it asks from 5, 6 and 10, and the third finds nothing and ends the
// loop. An empty vector means no messages, while an empty optional means no direct reads. A
// failure midway drops what was gathered.
Result<std::optional<std::vector<StoredMessage>>> read_after(const Client& client,
                                                             std::string_view stream,
                                                             std::string_view subject,
                                                             std::uint64_t after_sequence) {
  const std::string stream_text(stream);
  const auto direct = allows_direct(client, stream_text);
  if (!direct) return std::unexpected(direct.error());
  if (!*direct) return std::nullopt;
  const std::string subject_text(subject);
  std::vector<StoredMessage> messages;
  for (std::uint64_t next = after_sequence + 1;;) {
    jsDirectGetMsgOptions options;
    jsDirectGetMsgOptions_Init(&options);
    options.Sequence = next;
    options.NextBySubject = subject_text.c_str();
    natsMsg* raw = nullptr;
    const auto status = js_DirectGetMsg(&raw, client.handles().jetstream.get(), stream_text.c_str(),
                                        nullptr, &options);
    Owned<natsMsg, natsMsg_Destroy> message(raw);
    if (status == NATS_NOT_FOUND) break;
    if (status != NATS_OK) {
      forget_direct(client, stream_text, status);
      return failure(status);
    }
    const auto sequence = sequence_of(message.get());
    // An answer below `next` would be a message already passed; refusing it keeps the sequences
    // strictly rising and the loop moving forward.
    if (!sequence || *sequence < next)
      return fail("direct read answered without a usable sequence");
    messages.emplace_back(message.release(), *sequence);
    next = *sequence + 1;
  }
  return messages;
}

Result<bool> direct_reads(const Client& client, std::string_view stream) {
  return allows_direct(client, std::string(stream));
}

Result<bool> replicated(const Client& client, std::string_view stream) {
  const auto reads = reads_of(client, std::string(stream));
  if (!reads) return std::unexpected(reads.error());
  return *reads && (*reads)->replicated;
}

Result<std::uint64_t> last_sequence_on(const Client& client, std::string_view stream,
                                       std::string_view subject) {
  const std::string stream_text(stream);
  const std::string subject_text(subject);
  natsMsg* raw = nullptr;
  // Set to zero so that `failure` gets a defined code even when the request fails without one from
  // the server.
  jsErrCode code = static_cast<jsErrCode>(0);
  const auto status = js_GetLastMsg(&raw, client.handles().jetstream.get(), stream_text.c_str(),
                                    subject_text.c_str(), nullptr, &code);
  const Owned<natsMsg, natsMsg_Destroy> message(raw);
  if (status == NATS_NOT_FOUND) return 0;
  if (status != NATS_OK) return failure(status, code);
  const auto sequence = natsMsg_GetSequence(message.get());
  // 0 is this function's answer for a subject without messages, so a message found with that
  // sequence has to be an error.
  if (sequence == 0) return fail("the stream answered without a usable sequence");
  return sequence;
}

}  // namespace ventrel::nats
