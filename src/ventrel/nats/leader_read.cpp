/*
 * Walks a stream one request at a time, each asking for the first message at or after a sequence
 * number whose subject matches the filter, and hands what comes back to a callback. The sequence
 * of one answer plus one starts the next request, so the position lives in a local variable and no
 * consumer is needed. Answers are JSON with payload and header block in base64, both decoded
 * before the callback runs. The header block stays raw text until header_of scans it for a name.
 */
#include "ventrel/nats/leader_read.hpp"

#include <utility>

#include "ventrel/nats/native.hpp"
#include "ventrel/support/base64.hpp"
#include "ventrel/support/json.hpp"

namespace ventrel::nats {

namespace {

// The JetStream API's error for a request that found no message.
constexpr std::int64_t kNoMessage = 10037;

Result<std::string> decode_base64(std::string_view text) {
  auto bytes = base64::from_standard(text);
  if (!bytes) return fail("a message in the answer is not base64");
  return std::move(*bytes);
}

}  // namespace

std::string header_of(const LeaderMessage& message, std::string_view name) {
  std::string_view rest(message.headers);
  while (!rest.empty()) {
    const auto end = rest.find("\r\n");
    // Without a closing "\r\n", end is npos and substr takes all that is left, so an unterminated
    // last line is still read.
    auto line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 2);
    const auto colon = line.find(':');
    // The name must match exactly, case included, and the first match wins. The "NATS/1.0" line
    // has no colon and is skipped here.
    if (colon == std::string_view::npos || line.substr(0, colon) != name) continue;
    auto value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    while (!value.empty() && value.back() == ' ') value.remove_suffix(1);
    return std::string(value);
  }
  return {};
}

Status read_from_leader(const Client& client, std::string_view stream, std::string_view filter,
                        const std::function<void(LeaderMessage&&)>& each) {
  const std::string api = "$JS.API.STREAM.MSG.GET." + std::string(stream);
  auto& handles = client.handles();
  // The loop has no condition of its own: it ends by a return, either at the no-message answer or
  // at a failure.
  for (std::uint64_t next = 1;;) {
    std::string request = "{\"seq\":" + std::to_string(next) + ",\"next_by_subj\":";
    // The filter goes through the JSON writer so that its quotes and escapes are right: next 6 and
    // filter a.> give {"seq":6,"next_by_subj":"a.>"}.
    json::append_string(request, filter);
    request += "}";
    natsMsg* raw_reply = nullptr;
    const auto status =
        natsConnection_Request(&raw_reply, handles.connection.get(), api.c_str(), request.data(),
                               static_cast<int>(request.size()), handles.wait_ms);
    const Owned<natsMsg, natsMsg_Destroy> reply(raw_reply);
    if (status != NATS_OK)
      return fail("asking the leader of " + std::string(stream) + ": " + describe(status),
                  kind_of(status));
    auto answer = json::parse({natsMsg_GetData(reply.get()),
                               static_cast<std::size_t>(natsMsg_GetDataLength(reply.get()))});
    if (!answer) return fail_with("reading the leader's answer: ", answer.error());
    if (const auto error = answer->find("error"); error != answer->end() && error->is_object()) {
      // The regular end of the walk. A filter that matches nothing gets here on the first request,
      // which is success without a callback.
      if (error->value("err_code", std::int64_t{0}) == kNoMessage) return {};
      return fail("the leader of " + std::string(stream) +
                  " refused: " + error->value("description", std::string("no description")));
    }
    const auto found = answer->find("message");
    if (found == answer->end() || !found->is_object() || !found->contains("seq") ||
        !(*found)["seq"].is_number_unsigned())
      return fail("the leader of " + std::string(stream) + " answered without a message");
    LeaderMessage message;
    message.subject = found->value("subject", std::string());
    message.sequence = (*found)["seq"].get<std::uint64_t>();
    auto data = decode_base64(found->value("data", std::string()));
    if (!data) return std::unexpected(data.error());
    auto headers = decode_base64(found->value("hdrs", std::string()));
    if (!headers) return std::unexpected(headers.error());
    message.data = std::move(*data);
    message.headers = std::move(*headers);
    // Keeps the walk moving forward: if a request from 6 were answered with 4, next would fall
    // back to 5 and the loop might never end.
    if (message.sequence < next) return fail("the leader answered an earlier message");
    next = message.sequence + 1;
    // Runs between two requests, so a slow callback delays the walk. Messages already handed over
    // are not taken back when a later request fails.
    each(std::move(message));
  }
}

}  // namespace ventrel::nats
