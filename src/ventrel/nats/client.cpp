#include "ventrel/nats/client.hpp"

#include <string>

#include "ventrel/nats/native.hpp"

namespace ventrel::nats {

std::string describe(natsStatus status, jsErrCode code) {
  std::string text = natsStatus_GetText(status);
  if (code != 0) text += " (JetStream error " + std::to_string(code) + ")";
  // The thread's last error text is only refreshed on some failure paths; a text left
  // behind by an earlier failure carries that failure's status, so insist on a match.
  natsStatus last_status = NATS_OK;
  const char* last = nats_GetLastError(&last_status);
  if (last != nullptr && *last != '\0' && last_status == status) {
    std::string_view detail(last);
    // nats.c prefixes its detail with the source location, "(file.c:123): ".
    if (detail.starts_with('(')) {
      const auto end = detail.find("): ");
      if (end != std::string_view::npos) detail.remove_prefix(end + 3);
    }
    if (!detail.empty() && detail != text) {
      text += ": ";
      text += detail;
    }
  }
  return text;
}

std::int64_t max_payload(const Client& client) {
  return natsConnection_GetMaxPayload(client.handles().connection.get());
}

Result<Client> connect(std::string_view url) {
  natsOptions* raw_options = nullptr;
  if (const auto s = natsOptions_Create(&raw_options); s != NATS_OK) return fail(describe(s));
  const Owned<natsOptions, natsOptions_Destroy> options(raw_options);
  const std::string address(url);
  if (const auto s = natsOptions_SetURL(options.get(), address.c_str()); s != NATS_OK)
    return fail(describe(s));
  // Without this nats.c holds back messages that expect no reply (pull requests among them)
  // for about a millisecond, to batch writes: that delay would dominate every history read.
  if (const auto s = natsOptions_SetSendAsap(options.get(), true); s != NATS_OK)
    return fail(describe(s));

  auto handles = std::make_shared<Client::Handles>();
  natsConnection* connection = nullptr;
  if (const auto s = natsConnection_Connect(&connection, options.get()); s != NATS_OK)
    return fail(describe(s));
  handles->connection.reset(connection);
  jsCtx* jetstream = nullptr;
  if (const auto s = natsConnection_JetStream(&jetstream, connection, nullptr); s != NATS_OK)
    return fail(describe(s));
  handles->jetstream.reset(jetstream);
  return Client(std::move(handles));
}

}  // namespace ventrel::nats
