#include "ventrel/nats/client.hpp"

#include <algorithm>
#include <atomic>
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

std::size_t Client::slot() const {
  if (pool_->size() == 1) return 0;
  // Threads take their connection in turn, the first time they use one.
  static std::atomic<std::size_t> next{0};
  thread_local const std::size_t mine = next.fetch_add(1, std::memory_order_relaxed);
  return mine % pool_->size();
}

namespace {

// What the connections' callbacks report, folded into the events of one client. Owned by
// the callbacks (one reference per connection, released by its last callback, closed, which
// nats.c may run after the connection is destroyed).
struct Listener {
  std::function<void(ConnectionEvent)> on_event;
  std::atomic<int> down{0};
  std::atomic<bool> closed{false};
  // Set when a connection of a client that failed to come up is let go: its closing is
  // nobody's news.
  std::atomic<bool> abandoned{false};

  void report(ConnectionEvent event) {
    if (abandoned || !on_event) return;
    switch (event) {
      case ConnectionEvent::Disconnected:
        if (down.fetch_add(1) == 0) on_event(event);
        break;
      case ConnectionEvent::Reconnected:
        if (down.fetch_sub(1) == 1) on_event(event);
        break;
      case ConnectionEvent::Closed:
        if (!closed.exchange(true)) on_event(event);
        break;
    }
  }
};

using ListenerRef = std::shared_ptr<Listener>;

void notify(void* closure, ConnectionEvent event) {
  auto* listener = static_cast<ListenerRef*>(closure);
  (*listener)->report(event);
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

Result<std::shared_ptr<Client::Handles>> connect_one(const std::vector<std::string>& addresses,
                                                     const ConnectOptions& settings,
                                                     const ListenerRef& shared) {
  natsOptions* raw_options = nullptr;
  if (const auto s = natsOptions_Create(&raw_options); s != NATS_OK) return fail(describe(s));
  const Owned<natsOptions, natsOptions_Destroy> options(raw_options);
  auto handles = std::make_shared<Client::Handles>();
  auto listener = std::make_unique<ListenerRef>(shared);
  void* closure = listener.get();
  handles->replicas = settings.replicas;
  std::vector<const char*> servers;
  for (const auto& address : addresses) servers.push_back(address.c_str());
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
  return handles;
}

}  // namespace

Result<Client> connect(std::string_view url, const ConnectOptions& settings) {
  const auto addresses = split_urls(url);
  if (addresses.empty()) return fail("no NATS server address given");
  auto listener = std::make_shared<Listener>();
  listener->on_event = settings.on_event;
  std::vector<std::shared_ptr<Client::Handles>> pool;
  for (unsigned i = 0; i < std::max(1u, settings.connections); ++i) {
    auto handles = connect_one(addresses, settings, listener);
    if (!handles) {
      listener->abandoned = true;
      return std::unexpected(handles.error());
    }
    pool.push_back(std::move(*handles));
  }
  return Client(std::move(pool));
}

Result<Client> with_deadline(const Client& client, std::chrono::milliseconds wait) {
  std::vector<std::shared_ptr<Client::Handles>> pool;
  for (const auto& each : client.all()) {
    auto handles = std::make_shared<Client::Handles>();
    handles->connection = each->connection;
    handles->replicas = each->replicas;
    auto jetstream = open_jetstream(handles->connection.get(), wait);
    if (!jetstream) return std::unexpected(jetstream.error());
    handles->jetstream.reset(*jetstream);
    handles->wait_ms = wait.count();
    pool.push_back(std::move(handles));
  }
  return Client(std::move(pool));
}

bool connected(const Client& client) {
  return natsConnection_Status(client.handles().connection.get()) == NATS_CONN_STATUS_CONNECTED;
}

}  // namespace ventrel::nats
