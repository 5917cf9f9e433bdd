#include "ventrel/nats/client.hpp"

#include <functional>
#include <memory>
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

int replicas(const Client& client) { return client.handles().replicas; }

std::vector<std::string> split_urls(std::string_view urls) {
  std::vector<std::string> result;
  while (!urls.empty()) {
    const auto comma = urls.find(',');
    auto item = urls.substr(0, comma);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (!item.empty()) result.emplace_back(item);
    if (comma == std::string_view::npos) break;
    urls.remove_prefix(comma + 1);
  }
  return result;
}

std::int64_t max_payload(const Client& client) {
  return natsConnection_GetMaxPayload(client.handles().connection.get());
}

namespace {

// The callbacks' closure: owned by the connection's callbacks, released by the last one
// (closed), which nats.c may run after the connection is destroyed.
using Listener = std::function<void(ConnectionEvent)>;

void notify(void* closure, ConnectionEvent event) {
  auto* listener = static_cast<Listener*>(closure);
  if (*listener) (*listener)(event);
  if (event == ConnectionEvent::Closed) delete listener;
}

Result<jsCtx*> open_jetstream(natsConnection* connection, std::chrono::milliseconds wait) {
  jsOptions options;
  if (const auto s = jsOptions_Init(&options); s != NATS_OK) return fail(describe(s));
  options.Wait = wait.count();
  jsCtx* jetstream = nullptr;
  if (const auto s = natsConnection_JetStream(&jetstream, connection, &options); s != NATS_OK)
    return fail(describe(s));
  return jetstream;
}

}  // namespace

Result<Client> connect(std::string_view url, const ConnectOptions& settings) {
  natsOptions* raw_options = nullptr;
  if (const auto s = natsOptions_Create(&raw_options); s != NATS_OK) return fail(describe(s));
  const Owned<natsOptions, natsOptions_Destroy> options(raw_options);
  auto handles = std::make_shared<Client::Handles>();
  auto listener = std::make_unique<Listener>(settings.on_event);
  void* closure = listener.get();
  handles->replicas = settings.replicas;
  const auto addresses = split_urls(url);
  std::vector<const char*> servers;
  for (const auto& address : addresses) servers.push_back(address.c_str());
  if (servers.empty()) return fail("no NATS server address given");
  natsStatus s =
      natsOptions_SetServers(options.get(), servers.data(), static_cast<int>(servers.size()));
  // Without this nats.c holds back messages that expect no reply (pull requests among them)
  // for about a millisecond, to batch writes: that delay would dominate every history read.
  if (s == NATS_OK) s = natsOptions_SetSendAsap(options.get(), true);
  if (s == NATS_OK) s = natsOptions_SetTimeout(options.get(), settings.timeout.count());
  // A server away for any time is reconnected to once it is back.
  if (s == NATS_OK) s = natsOptions_SetMaxReconnect(options.get(), -1);
  if (s == NATS_OK)
    s = natsOptions_SetReconnectWait(options.get(), settings.reconnect_wait.count());
  if (s == NATS_OK) s = natsOptions_SetPingInterval(options.get(), settings.ping_interval.count());
  if (s == NATS_OK) s = natsOptions_SetMaxPingsOut(options.get(), 2);
  if (s == NATS_OK)
    s = natsOptions_SetDisconnectedCB(
        options.get(), [](natsConnection*, void* c) { notify(c, ConnectionEvent::Disconnected); },
        closure);
  if (s == NATS_OK)
    s = natsOptions_SetReconnectedCB(
        options.get(), [](natsConnection*, void* c) { notify(c, ConnectionEvent::Reconnected); },
        closure);
  if (s == NATS_OK)
    s = natsOptions_SetClosedCB(
        options.get(), [](natsConnection*, void* c) { notify(c, ConnectionEvent::Closed); },
        closure);
  if (s != NATS_OK) return fail(describe(s));

  natsConnection* connection = nullptr;
  if (s = natsConnection_Connect(&connection, options.get()); s != NATS_OK)
    return fail(describe(s));
  listener.release();  // now the callbacks' own
  handles->connection.reset(connection, natsConnection_Destroy);
  auto jetstream = open_jetstream(connection, settings.timeout);
  if (!jetstream) return std::unexpected(jetstream.error());
  handles->jetstream.reset(*jetstream);
  handles->wait_ms = settings.timeout.count();
  return Client(std::move(handles));
}

Result<Client> with_deadline(const Client& client, std::chrono::milliseconds wait) {
  auto handles = std::make_shared<Client::Handles>();
  handles->connection = client.handles().connection;
  handles->replicas = client.handles().replicas;
  auto jetstream = open_jetstream(handles->connection.get(), wait);
  if (!jetstream) return std::unexpected(jetstream.error());
  handles->jetstream.reset(*jetstream);
  handles->wait_ms = wait.count();
  return Client(std::move(handles));
}

bool connected(const Client& client) {
  return natsConnection_Status(client.handles().connection.get()) == NATS_CONN_STATUS_CONNECTED;
}

Status ping(const Client& client, std::chrono::milliseconds wait) {
  if (!connected(client)) return fail(std::string(kNotConnected));
  if (const auto s = natsConnection_FlushTimeout(client.handles().connection.get(), wait.count());
      s != NATS_OK)
    return fail(describe(s));
  return {};
}

}  // namespace ventrel::nats
