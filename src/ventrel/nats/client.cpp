/*
 * Opens a pool of NATS connections, each with its own JetStream context, and answers questions
 * about them: state, payload limit, reconnects, round trip. connect builds the pool one connection
 * at a time through connect_one, which sets options, callbacks and security before it dials, since
 * they must be in place by then. The connections share one Listener, which folds their separate
 * drops and returns into events for the whole client. with_deadline makes a second client over the
 * same connections with another JetStream wait. Failures of nats.c calls are mostly worded by
 * describe and sorted by kind_of.
 */
#include "ventrel/nats/client.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <functional>
#include <memory>
#include <string>

#include "ventrel/nats/native.hpp"
#include "ventrel/nats/nkey.hpp"

namespace ventrel::nats {

// Builds the text from the general to the particular: status text, JetStream code if there is one,
// then the library's own detail. Call it on the thread that saw the failure and before another
// nats.c call, because the detail is kept per thread and can be overwritten.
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
      // "(conn.c:12): refused" becomes "refused": the three characters of "): " go with the
      // location. A detail that opens with a bracket but lacks that ending is kept whole.
      const auto end = detail.find("): ");
      if (end != std::string_view::npos) detail.remove_prefix(end + 3);
    }
    // The detail can be just the status text again; it is not worth saying twice.
    if (!detail.empty() && detail != text) {
      text += ": ";
      text += detail;
    }
  }
  return text;
}

// Sorts a failure by what a caller can do about it. A status not listed here counts as Internal,
// so a new one that is worth retrying has to be added to the Unavailable group.
ErrorKind kind_of(natsStatus status, jsErrCode code) {
  // Checked before the status, which does not tell a lost append race from other JetStream errors.
  if (code == JSStreamWrongLastSequenceErr) return ErrorKind::Conflict;
  switch (status) {
    case NATS_CONNECTION_CLOSED:
    case NATS_NO_SERVER:
    case NATS_STALE_CONNECTION:
    case NATS_CONNECTION_DISCONNECTED:
    case NATS_NOT_YET_CONNECTED:
    case NATS_IO_ERROR:
    case NATS_TIMEOUT:
    case NATS_NO_RESPONDERS:
    case NATS_DRAINING:
      return ErrorKind::Unavailable;
    case NATS_NOT_PERMITTED:
    case NATS_CONNECTION_AUTH_FAILED:
      return ErrorKind::NotAllowed;
    case NATS_NOT_FOUND:
      return ErrorKind::NotFound;
    case NATS_INVALID_ARG:
    case NATS_INVALID_SUBJECT:
    case NATS_MAX_PAYLOAD:
      return ErrorKind::InvalidArgument;
    default:
      return ErrorKind::Internal;
  }
}

// The number given in ConnectOptions, carried along in the handles; no server is asked.
int replicas(const Client& client) { return client.handles().replicas; }

// Splits at commas, trims blanks and tabs, and drops empty items: "a, ,b" gives "a" and "b". Text
// with nothing but commas and blanks gives an empty list, which connect refuses.
std::vector<std::string> split_urls(std::string_view urls) {
  std::vector<std::string> result;
  while (!urls.empty()) {
    const auto comma = urls.find(',');
    auto item = urls.substr(0, comma);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (!item.empty()) result.emplace_back(item);
    // Without a comma the item was the rest of the text, and there is nothing left to step over.
    if (comma == std::string_view::npos) break;
    urls.remove_prefix(comma + 1);
  }
  return result;
}

// The limit comes from the server, so it is known only through a live connection and may differ
// after a reconnect to another server.
std::int64_t max_payload(const Client& client) {
  return natsConnection_GetMaxPayload(client.handles().connection.get());
}

// A thread keeps its number for life, so it stays on the same connection of a given client. With
// three connections, the threads numbered 0, 1, 2 and 3 use connections 0, 1, 2 and 0.
std::size_t Client::slot() const {
  if (pool_->size() == 1) return 0;
  // Threads take their connection in turn, the first time they use one.
  static std::atomic<std::size_t> next{0};
  // The counter is shared by all clients, so one client's threads need not spread evenly. Relaxed
  // order is enough: the numbers only have to differ, and no other data depends on them.
  thread_local const std::size_t mine = next.fetch_add(1, std::memory_order_relaxed);
  return mine % pool_->size();
}

namespace {

// What the connections' callbacks report, folded into the events of one client. Owned by
// the callbacks (one reference per connection, released by its last callback, closed, which
// nats.c may run after the connection is destroyed).
struct Listener {
  std::function<void(ConnectionEvent, std::string_view)> on_event;
  // How many connections of the pool are down at the moment.
  std::atomic<int> down{0};
  std::atomic<bool> closed{false};
  // Set when a connection of a client that failed to come up is let go: its closing is
  // nobody's news.
  std::atomic<bool> abandoned{false};

  // Runs on nats.c's threads, possibly for several connections at once, hence the atomics. With
  // two connections, the first drop takes `down` from 0 to 1 and is reported, the second is
  // silent; the first return takes it from 2 to 1 and is silent, the last is reported. So
  // Disconnected means the first loss, and Reconnected means that all are back.
  void report(ConnectionEvent event, std::string_view reason) {
    if (abandoned || !on_event) return;
    switch (event) {
      case ConnectionEvent::Disconnected:
        if (down.fetch_add(1) == 0) on_event(event, reason);
        break;
      case ConnectionEvent::Reconnected:
        if (down.fetch_sub(1) == 1) on_event(event, reason);
        break;
      case ConnectionEvent::Closed:
        // exchange lets exactly one connection report the closing, however many close together.
        if (!closed.exchange(true)) on_event(event, reason);
        break;
      case ConnectionEvent::Error:
        // Errors are not folded: each one is passed on.
        on_event(event, reason);
        break;
    }
  }
};

using ListenerRef = std::shared_ptr<Listener>;

// The common end of the four callbacks set in connect_one. `closure` is this connection's own
// heap-held reference to the shared Listener.
void notify(natsConnection* connection, void* closure, ConnectionEvent event) {
  auto* listener = static_cast<ListenerRef*>(closure);
  // What the connection last failed with (an authorization violation, a refused
  // certificate), so that a lost connection says why.
  std::string reason;
  if (event != ConnectionEvent::Reconnected) {
    const char* text = nullptr;
    if (const auto s = natsConnection_GetLastError(connection, &text); s != NATS_OK) {
      reason = natsStatus_GetText(s);
      if (text != nullptr && *text != '\0' && reason != text) reason += std::string(": ") + text;
    }
  }
  (*listener)->report(event, reason);
  // Must come after the report, which still uses the listener. Deleting it on an earlier event
  // would leave later callbacks with a dangling pointer.
  if (event == ConnectionEvent::Closed) delete listener;
}

constexpr std::size_t kMaxSecretFileBytes = 16384;

// The whole of a small file that holds a secret; the failure never quotes it.
Result<std::string> read_secret_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail("cannot read " + path);
  // One byte more than allowed, so that a file of exactly 16384 bytes passes while a longer one
  // shows itself by filling the extra byte, without being read to its end.
  std::string text(kMaxSecretFileBytes + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  // A file shorter than the buffer ends the read with eof and fail set, which is the normal case;
  // only bad means a real read error.
  if (in.bad()) return fail("cannot read " + path);
  text.resize(static_cast<std::size_t>(in.gcount()));
  if (text.size() > kMaxSecretFileBytes) return fail(path + " is too large");
  return text;
}

struct UserPassword {
  std::string user;
  std::string password;
  // OPENSSL_cleanse is used because a plain overwrite just before the memory is freed may be
  // optimized away.
  ~UserPassword() {
    OPENSSL_cleanse(user.data(), user.size());
    OPENSSL_cleanse(password.data(), password.size());
  }
};

// Takes "user:password" on one line or the two on separate lines. Final line ends are cut first,
// so that a one-line file ending in a newline is not taken for the two-line form.
Result<UserPassword> read_user_password(const std::string& path) {
  auto text = read_secret_file(path);
  if (!text) return std::unexpected(text.error());
  std::string_view rest = *text;
  while (!rest.empty() && (rest.back() == '\n' || rest.back() == '\r')) rest.remove_suffix(1);
  UserPassword out;
  // The line break is looked for before the colon, so in the two-line form a colon may stand in
  // either value. In the one-line form only the first colon splits: "me:a:b" is user "me" with
  // password "a:b".
  if (const auto line_end = rest.find('\n'); line_end != std::string_view::npos) {
    auto user = rest.substr(0, line_end);
    if (user.ends_with('\r')) user.remove_suffix(1);
    out.user = user;
    out.password = rest.substr(line_end + 1);
  } else if (const auto colon = rest.find(':'); colon != std::string_view::npos) {
    out.user = rest.substr(0, colon);
    out.password = rest.substr(colon + 1);
  }
  // Only now, as `rest` is a view into this text and both values had to be copied out first.
  OPENSSL_cleanse(text->data(), text->size());
  // Also catches a file with neither separator, which left both values empty, and one with a third
  // line, whose break would end up inside the password.
  if (out.user.empty() || out.password.empty() ||
      out.password.find_first_of("\r\n") != std::string::npos)
    return fail(path + ": expected user:password, or the user and the password on two lines");
  return out;
}

// Applies `files` to `options`; every file is read here, but for the .creds file, which
// nats.c reads again on each connection.
Status apply_security(natsOptions* options, const SecurityFiles& files) {
  if (!files.creds.empty()) {
    // Read here only to check it, so that a missing or wrong file is named before any connection
    // is tried.
    auto text = read_secret_file(files.creds);
    if (!text) return std::unexpected(text.error());
    const bool has_jwt = text->find("-----BEGIN NATS USER JWT-----") != std::string::npos;
    OPENSSL_cleanse(text->data(), text->size());
    if (!has_jwt) return fail(files.creds + " holds no user JWT (-----BEGIN NATS USER JWT-----)");
    if (const auto s =
            natsOptions_SetUserCredentialsFromFiles(options, files.creds.c_str(), nullptr);
        s != NATS_OK)
      return fail("using " + files.creds + ": " + describe(s));
  }
  if (!files.nkey_seed.empty()) {
    auto seed = read_user_seed(files.nkey_seed);
    if (!seed) return std::unexpected(seed.error());
    // nats.c wants the public key next to the seed file; deriving it from the seed saves the user
    // from configuring both.
    const auto public_key = user_public_key(*seed);
    OPENSSL_cleanse(seed->data(), seed->size());
    if (!public_key) return fail_with(files.nkey_seed + ": ", public_key.error());
    if (const auto s =
            natsOptions_SetNKeyFromSeed(options, public_key->c_str(), files.nkey_seed.c_str());
        s != NATS_OK)
      return fail("using " + files.nkey_seed + ": " + describe(s));
  }
  if (!files.user_password.empty()) {
    const auto login = read_user_password(files.user_password);
    if (!login) return std::unexpected(login.error());
    if (const auto s =
            natsOptions_SetUserInfo(options, login->user.c_str(), login->password.c_str());
        s != NATS_OK)
      return fail("using " + files.user_password + ": " + describe(s));
  }
  // The logins above do not depend on TLS; everything below does.
  if (!files.tls()) return {};
  if (const auto s = natsOptions_SetSecure(options, true); s != NATS_OK)
    return fail("turning TLS on: " + describe(s), kind_of(s));
  if (!files.tls_ca.empty())
    if (const auto s = natsOptions_LoadCATrustedCertificates(options, files.tls_ca.c_str());
        s != NATS_OK)
      return fail("loading the certificate authorities in " + files.tls_ca + ": " + describe(s));
  if (!files.tls_cert.empty() || !files.tls_key.empty()) {
    // Either file alone is refused rather than ignored, which would otherwise show only as a
    // server turning the client away.
    if (files.tls_cert.empty() || files.tls_key.empty())
      return fail("a client certificate needs both its certificate and its key file");
    if (const auto s = natsOptions_LoadCertificatesChain(options, files.tls_cert.c_str(),
                                                         files.tls_key.c_str());
        s != NATS_OK)
      return fail("loading the client certificate " + files.tls_cert + " with its key " +
                  files.tls_key + ": " + describe(s));
  }
  return {};
}

// `wait` bounds the JetStream requests made through this context. The caller owns the returned
// pointer and puts it into a Handles at once.
Result<jsCtx*> open_jetstream(natsConnection* connection, std::chrono::milliseconds wait) {
  jsOptions options;
  if (const auto s = jsOptions_Init(&options); s != NATS_OK) return failure(s);
  options.Wait = wait.count();
  jsCtx* jetstream = nullptr;
  if (const auto s = natsConnection_JetStream(&jetstream, connection, &options); s != NATS_OK)
    return failure(s);
  return jetstream;
}

// Makes one connection of the pool. The setters run as a chain in which the first failure stops
// the rest and is the one returned.
Result<std::shared_ptr<Client::Handles>> connect_one(const std::vector<std::string>& addresses,
                                                     const ConnectOptions& settings,
                                                     const ListenerRef& shared) {
  natsOptions* raw_options = nullptr;
  if (const auto s = natsOptions_Create(&raw_options); s != NATS_OK) return failure(s);
  const Owned<natsOptions, natsOptions_Destroy> options(raw_options);
  auto handles = std::make_shared<Client::Handles>();
  // Held by the unique_ptr until the connection stands, so that a failure in setting the options
  // frees it. The callbacks get the raw pointer.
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
  // A connection with more than two pings unanswered is treated as stale, so the ping interval
  // decides how soon a silent server is noticed.
  if (s == NATS_OK) s = natsOptions_SetMaxPingsOut(options.get(), 2);
  if (s == NATS_OK)
    s = natsOptions_SetDisconnectedCB(
        options.get(),
        [](natsConnection* nc, void* c) { notify(nc, c, ConnectionEvent::Disconnected); }, closure);
  if (s == NATS_OK)
    s = natsOptions_SetReconnectedCB(
        options.get(),
        [](natsConnection* nc, void* c) { notify(nc, c, ConnectionEvent::Reconnected); }, closure);
  if (s == NATS_OK)
    s = natsOptions_SetClosedCB(
        options.get(), [](natsConnection* nc, void* c) { notify(nc, c, ConnectionEvent::Closed); },
        closure);
  if (s == NATS_OK)
    s = natsOptions_SetErrorHandler(
        options.get(),
        [](natsConnection* nc, natsSubscription*, natsStatus, void* c) {
          notify(nc, c, ConnectionEvent::Error);
        },
        closure);
  if (s != NATS_OK) return failure(s);
  if (auto secured = apply_security(options.get(), settings.security); !secured)
    return std::unexpected(secured.error());

  natsConnection* connection = nullptr;
  if (s = natsConnection_Connect(&connection, options.get()); s != NATS_OK) return failure(s);
  listener.release();  // now the callbacks' own
  // Shared ownership, because with_deadline hands the same connection to another client: it is
  // destroyed when the last of them lets go.
  handles->connection.reset(connection, natsConnection_Destroy);
  auto jetstream = open_jetstream(connection, settings.timeout);
  // The connection is already in `handles` here, so returning destroys it, and its closed callback
  // frees the listener reference.
  if (!jetstream) return std::unexpected(jetstream.error());
  handles->jetstream.reset(*jetstream);
  handles->wait_ms = settings.timeout.count();
  return handles;
}

}  // namespace

// All or nothing: if any connection of the pool fails, the ones already open are dropped and the
// error is returned. A setting of 0 connections still opens one.
Result<Client> connect(std::string_view url, const ConnectOptions& settings) {
  const auto addresses = split_urls(url);
  if (addresses.empty()) return fail("no NATS server address given");
  auto listener = std::make_shared<Listener>();
  listener->on_event = settings.on_event;
  std::vector<std::shared_ptr<Client::Handles>> pool;
  for (unsigned i = 0; i < std::max(1u, settings.connections); ++i) {
    auto handles = connect_one(addresses, settings, listener);
    if (!handles) {
      // Set before `pool` is destroyed on return, so that closing the earlier connections is not
      // reported to the caller's handler.
      listener->abandoned = true;
      return std::unexpected(handles.error());
    }
    pool.push_back(std::move(*handles));
  }
  return Client(std::move(pool));
}

// Applies the files to options that are then thrown away, so bad files are found without
// contacting a server.
Status check_security(const SecurityFiles& files) {
  natsOptions* raw_options = nullptr;
  if (const auto s = natsOptions_Create(&raw_options); s != NATS_OK) return failure(s);
  const Owned<natsOptions, natsOptions_Destroy> options(raw_options);
  // Each bool counts as 0 or 1, so the sum is the number of login methods given.
  const int logins = !files.creds.empty() + !files.nkey_seed.empty() + !files.user_password.empty();
  if (logins > 1) return fail("give one of a .creds file, an nkey seed and a user/password file");
  return apply_security(options.get(), files);
}

std::string without_userinfo(std::string_view urls) {
  std::string out;
  for (const auto& url : split_urls(urls)) {
    if (!out.empty()) out += ',';
    const auto scheme_end = url.find("://");
    const auto authority = scheme_end == std::string::npos ? 0 : scheme_end + 3;
    const auto host_end = url.find_first_of("/?#", authority);
    // The last '@' before the path, as a password may itself contain one; an '@' after the host
    // belongs to the path or query and stays.
    const auto at = url.rfind('@', host_end == std::string::npos ? url.size() : host_end);
    out += at == std::string::npos || at < authority
               ? url
               : url.substr(0, authority) + url.substr(at + 1);
  }
  return out;
}

// Opens no new connection: only the JetStream contexts are new. The pool keeps its order and size,
// so a thread uses the same connection through either client.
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

// Looks at one connection, not the whole pool, and is false while that one is reconnecting.
bool connected(const Client& client) {
  return natsConnection_Status(client.handles().connection.get()) == NATS_CONN_STATUS_CONNECTED;
}

// UINT64_MAX stands for "unknown", so a caller comparing two readings must not take it for a
// count. The four null arguments are message and byte counters that are not wanted.
std::uint64_t reconnects(const Client& client) {
  natsStatistics* raw = nullptr;
  if (natsStatistics_Create(&raw) != NATS_OK) return UINT64_MAX;
  const Owned<natsStatistics, natsStatistics_Destroy> stats(raw);
  std::uint64_t count = UINT64_MAX;
  if (natsConnection_GetStats(client.handles().connection.get(), stats.get()) != NATS_OK ||
      natsStatistics_GetCounts(stats.get(), nullptr, nullptr, nullptr, nullptr, &count) != NATS_OK)
    return UINT64_MAX;
  return count;
}

// Frees what nats.c keeps for the calling thread, its last error text included, so describe any
// failure first.
void release_thread_memory() { nats_ReleaseThreadMemory(); }

// A flush is a round trip to the server, which proves more than the connection's status does. The
// wait applies to each connection in turn: three connections can take up to three times `wait`.
// The first failure ends the check.
Status ping(const Client& client, std::chrono::milliseconds wait) {
  if (!connected(client)) return fail(std::string(kNotConnected), ErrorKind::Unavailable);
  // Every connection of the pool: each may be on another server of a cluster.
  for (const auto& handles : client.all())
    if (const auto s = natsConnection_FlushTimeout(handles->connection.get(), wait.count());
        s != NATS_OK)
      return fail(describe(s), kind_of(s));
  return {};
}

}  // namespace ventrel::nats
