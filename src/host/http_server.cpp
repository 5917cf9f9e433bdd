#include "host/http_server.hpp"

#include <nats/nats.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/write.hpp>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "host/request_reader.hpp"
#include "ventrel/support/ascii.hpp"
#include "ventrel/support/log.hpp"

namespace host {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using ventrel::log::Level;
using ventrel::server::plain_text;
using ventrel::server::Request;
using ventrel::server::Response;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kTarget = "ventrel_server::http";

class Connection;

struct Open {
  std::weak_ptr<Connection> connection;
  std::string peer;
  std::string in_flight;  // "METHOD path" of the request being answered, if any
};

// State shared by the listener, its connections and the workers. Each I/O thread runs an
// io_context of its own, and each connection lives on one of them, so that a connection's
// handlers run in turn without a strand and the threads share no queue; requests that may
// wait go to the workers, so a stalled NATS server holds workers, never the threads that
// read, write and answer probes.
struct Shared {
  const HttpConfig& config;
  const HttpHandlers& handlers;
  std::vector<std::unique_ptr<asio::io_context>> ios;
  asio::io_context& io;  // the first: it also runs the acceptor, the signals and the grace
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> io_guards;
  std::once_flag io_released;
  std::atomic<std::size_t> next_io = 0;
  asio::io_context work_io;
  asio::executor_work_guard<asio::io_context::executor_type> work_guard =
      asio::make_work_guard(work_io);
  std::atomic<bool> stopping = false;
  std::atomic<std::size_t> pending = 0;  // requests handed to the workers, not yet answered
  std::mutex open_mutex;
  std::unordered_map<Connection*, Open> open;
  std::unordered_map<std::string, std::size_t> per_client;
  asio::strand<asio::io_context::executor_type> control = asio::make_strand(io);
  asio::steady_timer grace{control};
  asio::steady_timer accept_pause{control};
  std::chrono::milliseconds accept_backoff{0};
  const std::chrono::milliseconds shortest_timeout =
      std::min({config.header_timeout, config.body_timeout, config.idle_timeout});

  std::vector<std::string> trusted;  // the proxies' canonical addresses

  Shared(const HttpConfig& c, const HttpHandlers& h)
      : config(c), handlers(h), ios(make_ios(c.io_threads)), io(*ios.front()) {
    // Threads with no connection yet keep running until the shutdown is over.
    for (const auto& context : ios) io_guards.push_back(asio::make_work_guard(*context));
  }

  static std::vector<std::unique_ptr<asio::io_context>> make_ios(unsigned count) {
    std::vector<std::unique_ptr<asio::io_context>> made;
    for (unsigned i = 0; i < std::max(1u, count); ++i)
      made.push_back(std::make_unique<asio::io_context>(1));  // one thread runs each
    return made;
  }

  // The I/O threads end once the shutdown has closed every connection.
  void release_io() {
    std::call_once(io_released, [this] {
      for (auto& guard : io_guards) guard.reset();
    });
  }

  // Where the next connection lives: the I/O threads in turn.
  asio::any_io_executor next_executor() {
    return ios[next_io.fetch_add(1, std::memory_order_relaxed) % ios.size()]->get_executor();
  }

  [[nodiscard]] bool is_trusted(const std::string& peer) const {
    return std::find(trusted.begin(), trusted.end(), peer) != trusted.end();
  }

  // Registers a new connection unless a cap is reached. A trusted proxy carries many
  // clients: only the cap on all connections holds it.
  bool admit(Connection* connection, const std::shared_ptr<Connection>& owner,
             const std::string& peer) {
    const std::lock_guard lock(open_mutex);
    if (open.size() >= config.max_connections) return false;
    if (is_trusted(peer)) {
      open.emplace(connection, Open{owner, peer, {}});
      return true;
    }
    auto& count = per_client[peer];
    if (count >= config.max_connections_per_client) {
      if (count == 0) per_client.erase(peer);
      return false;
    }
    ++count;
    open.emplace(connection, Open{owner, peer, {}});
    return true;
  }

  void set_in_flight(Connection* connection, std::string what) {
    const std::lock_guard lock(open_mutex);
    if (const auto it = open.find(connection); it != open.end())
      it->second.in_flight = std::move(what);
  }

  // Ends the grace period early once the last connection has closed.
  void closed(Connection* connection) {
    bool last = false;
    {
      const std::lock_guard lock(open_mutex);
      const auto it = open.find(connection);
      if (it == open.end()) return;
      if (const auto count = per_client.find(it->second.peer);
          count != per_client.end() && --count->second == 0)
        per_client.erase(count);
      open.erase(it);
      last = stopping && open.empty();
    }
    if (handlers.connections) handlers.connections(-1);
    if (last) {
      asio::dispatch(control, [this] { grace.cancel(); });
      release_io();
    }
  }
};

bool is_field_text(std::string_view text) {
  return text.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(tcp::socket socket, Shared& shared, std::string peer)
      : stream_(std::move(socket)),
        deadline_timer_(stream_.get_executor()),
        shared_(shared),
        peer_(std::move(peer)),
        proxied_(shared.is_trusted(peer_)),
        reader_(ReadLimits{shared.config.header_limit, shared.config.body_limit}) {}

  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  // A connection whose handler failed still gives back its place under the caps.
  ~Connection() { close(); }

  void start() {
    asio::dispatch(stream_.get_executor(), [self = shared_from_this()] {
      // A new connection has the header timeout to begin its first request.
      self->wait_for_request(self->shared_.config.header_timeout);
    });
  }

  // On shutdown: ends a connection at once unless it has a request being answered, which
  // finishes first and then closes.
  void stop() {
    asio::dispatch(stream_.get_executor(), [self = shared_from_this()] {
      if (!self->answering_) self->close();
    });
  }

 private:
  // Waits for the first byte of the next request.
  void wait_for_request(std::chrono::milliseconds timeout) {
    if (shared_.stopping) {
      close();
      return;
    }
    if (reader_.has_buffered()) {  // pipelined: the next request is already here
      read_header();
      return;
    }
    expire_in(timeout);
    receive([](Connection& self) { self.read_header(); });
  }

  // Reads what the client sends next into the reader, then goes on with `then`.
  template <typename Then>
  void receive(Then then) {
    const auto space = reader_.space(4096);
    stream_.async_read_some(asio::buffer(space.data(), space.size()),
                            [self = shared_from_this(), then](beast::error_code ec, std::size_t n) {
                              if (self->closed_) return;
                              // Timeouts and hang-ups, also in the middle of a request, end the
                              // connection quietly.
                              if (ec) {
                                self->close();
                                return;
                              }
                              self->reader_.received(n);
                              then(*self);
                            });
  }

  void read_header() {
    reader_.start();
    started_ = Clock::now();
    expire_in(shared_.config.header_timeout);
    parse_header();
  }

  void parse_header() {
    switch (reader_.parse(false)) {
      case RequestReader::State::need_more:
        receive([](Connection& self) { self.parse_header(); });
        return;
      case RequestReader::State::refused:
        refuse(reader_.refusal());
        return;
      case RequestReader::State::header_done:
        on_header(false);
        return;
      case RequestReader::State::done:
        on_header(true);
        return;
    }
  }

  void on_header(bool whole) {
    const auto& request = reader_.request();
    if (const auto expect = request.header("expect")) {
      if (!ventrel::ascii::iequals(*expect, "100-continue")) {
        refuse(Unreadable{417, "expectation failed", "unsupported Expect"});
        return;
      }
      if (!whole) {
        auto interim = std::make_shared<http::response<http::empty_body>>(http::status::continue_,
                                                                          reader_.version());
        expire_in(shared_.config.body_timeout);
        http::async_write(stream_, *interim,
                          [self = shared_from_this(), interim](beast::error_code wec, std::size_t) {
                            if (self->closed_) return;
                            if (wec) {
                              self->close();
                              return;
                            }
                            self->parse_body();
                          });
        return;
      }
    }
    expire_in(shared_.config.body_timeout);
    parse_body();
  }

  void parse_body() {
    switch (reader_.parse(true)) {
      case RequestReader::State::need_more:
        receive([](Connection& self) { self.parse_body(); });
        return;
      case RequestReader::State::refused:
        refuse(reader_.refusal());
        return;
      case RequestReader::State::header_done:  // not returned when the body is asked for
      case RequestReader::State::done:
        on_request();
        return;
    }
  }

  void on_request() {
    // Nothing is read or written while the request is answered, which may take a worker
    // as long as it needs.
    deadline_ = Clock::time_point::max();
    keep_alive_ = reader_.keep_alive();
    answering_ = true;
    auto request = std::make_shared<Request>(reader_.take());
    request->client = proxied_ ? forwarded_client(peer_, request->headers, shared_.trusted) : peer_;
    dispatch(std::move(request));
  }

  void dispatch(std::shared_ptr<Request> request) {
    auto found = shared_.handlers.route(*request);
    if (found.now || found.later == nullptr) {
      write(*request, found.route,
            found.now ? std::move(*found.now) : plain_text(404, "not found"));
      return;
    }
    const auto limit = shared_.config.workers + shared_.config.queue_limit;
    if (shared_.pending.fetch_add(1) >= limit) {
      shared_.pending.fetch_sub(1);
      auto busy = plain_text(503, "busy; try again shortly");
      busy.headers.emplace_back("Retry-After", "1");
      write(*request, found.route, std::move(busy));
      return;
    }
    shared_.set_in_flight(this, request->method + " " + request->path);
    if (shared_.handlers.in_flight) shared_.handlers.in_flight(1);
    asio::post(shared_.work_io, [self = shared_from_this(), request = std::move(request),
                                 handler = found.later, route = found.route] {
      auto response = std::make_shared<Response>((*handler)(*request));
      self->shared_.pending.fetch_sub(1);
      if (self->shared_.handlers.in_flight) self->shared_.handlers.in_flight(-1);
      asio::dispatch(self->stream_.get_executor(), [self, request, response, route] {
        self->shared_.set_in_flight(self.get(), {});
        self->write(*request, route, std::move(*response));
      });
    });
  }

  void write(const Request& request, std::string_view route, Response response,
             bool keep_alive = true) {
    if (shared_.handlers.finished)
      shared_.handlers.finished(request, route, response.status, Clock::now() - started_,
                                request.client.empty() ? peer_ : request.client);
    if (closed_) return;
    answering_ = true;
    const bool keep = keep_alive && keep_alive_ && !shared_.stopping;
    auto head = std::make_shared<std::string>(response_head(response, keep));
    auto body = std::make_shared<std::string>(std::move(response.body));
    expire_in(shared_.config.body_timeout);
    const std::array<asio::const_buffer, 2> buffers{asio::buffer(*head), asio::buffer(*body)};
    asio::async_write(
        stream_, buffers,
        [self = shared_from_this(), head, body, keep](beast::error_code ec, std::size_t) {
          self->answering_ = false;
          if (ec) {
            self->close();
          } else if (!keep) {
            self->linger();
          } else {
            self->wait_for_request(self->shared_.config.idle_timeout);
          }
        });
  }

  // A request that cannot be read is answered, logged, and its connection closed: what
  // follows it cannot be told apart from its body.
  void refuse(const Unreadable& why) {
    ventrel::log::emit(
        Level::Warn, kTarget, "refused a request",
        {{"status", std::to_string(why.status)}, {"reason", why.reason}, {"client", peer_}});
    write(Request{}, kUnmatched, plain_text(why.status, why.body), false);
  }

  // Closes after a last answer: stops sending, then discards what the client still sends
  // for a moment, so that closing does not reset the connection before it reads the answer.
  void linger() {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    expire_in(std::chrono::seconds(1));
    drain();
  }

  void drain() {
    reader_.discard();
    const auto space = reader_.space(4096);
    stream_.async_read_some(asio::buffer(space.data(), space.size()),
                            [self = shared_from_this()](beast::error_code ec, std::size_t) {
                              if (ec) {
                                self->close();
                              } else {
                                self->drain();
                              }
                            });
  }

  // The time the connection's current read or write may take. One timer watches it, set
  // no later than the shortest timeout from now: a deadline set since then is never
  // earlier, so the timer is set again only when it fires, not for every read and write.
  void expire_in(Clock::duration timeout) {
    deadline_ = Clock::now() + timeout;
    if (!timer_set_ || deadline_ < timer_at_) watch();
  }

  void watch() {
    timer_set_ = true;
    timer_at_ = std::min(deadline_, Clock::now() + shared_.shortest_timeout);
    deadline_timer_.expires_at(timer_at_);  // cancels the wait it replaces
    deadline_timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (ec) return;  // replaced by a nearer deadline, or the connection closed
      self->timer_set_ = false;
      if (self->closed_ || self->deadline_ == Clock::time_point::max()) return;
      if (Clock::now() < self->deadline_) {
        self->watch();
        return;
      }
      // Ends the read or write that waits: it then finds the connection closed.
      self->close();
    });
  }

  void close() {
    if (closed_) return;
    closed_ = true;
    deadline_timer_.cancel();  // it holds the connection
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.socket().close(ignored);
    shared_.closed(this);
  }

  beast::tcp_stream stream_;
  asio::steady_timer deadline_timer_;
  Clock::time_point deadline_ = Clock::time_point::max();
  Clock::time_point timer_at_;
  bool timer_set_ = false;
  Shared& shared_;
  std::string peer_;
  bool proxied_;  // the peer is a trusted proxy
  RequestReader reader_;
  Clock::time_point started_;
  bool keep_alive_ = false;
  // From a whole request to the end of writing its answer; a shutdown lets it finish.
  bool answering_ = false;
  bool closed_ = false;
};

void accept(Shared& shared, tcp::acceptor& acceptor);

// Out of file descriptors (or memory): retrying at once would spin. Waits, doubling the
// pause up to a second, and says so once per pause.
void pause_accepting(Shared& shared, tcp::acceptor& acceptor, const beast::error_code& ec) {
  shared.accept_backoff = std::min<std::chrono::milliseconds>(
      std::chrono::seconds(1), std::max<std::chrono::milliseconds>(std::chrono::milliseconds(10),
                                                                   shared.accept_backoff * 2));
  std::size_t open = 0;
  {
    const std::lock_guard lock(shared.open_mutex);
    open = shared.open.size();
  }
  ventrel::log::emit(Level::Error, kTarget, "cannot accept connections; pausing",
                     {{"error", ec.message()},
                      {"open_connections", std::to_string(open)},
                      {"pause_ms", std::to_string(shared.accept_backoff.count())}});
  shared.accept_pause.expires_after(shared.accept_backoff);
  shared.accept_pause.async_wait([&shared, &acceptor](beast::error_code timer_ec) {
    if (!timer_ec && !shared.stopping) accept(shared, acceptor);
  });
}

void accept(Shared& shared, tcp::acceptor& acceptor) {
  acceptor.async_accept(shared.next_executor(), [&shared, &acceptor](beast::error_code ec,
                                                                     tcp::socket socket) {
    if (shared.stopping || !acceptor.is_open()) return;
    if (ec) {
      if (ec == asio::error::no_descriptors || ec.value() == ENFILE ||
          ec == asio::error::no_buffer_space || ec == asio::error::no_memory) {
        pause_accepting(shared, acceptor, ec);
        return;
      }
      accept(shared, acceptor);
      return;
    }
    shared.accept_backoff = {};
    beast::error_code option_ec;
    socket.set_option(tcp::no_delay(true), option_ec);
    const auto remote = socket.remote_endpoint(option_ec);
    std::string peer = option_ec
                           ? std::string("unknown")
                           : canonical_address(remote.address().to_string()).value_or("unknown");
    auto connection = std::make_shared<Connection>(std::move(socket), shared, peer);
    if (shared.admit(connection.get(), connection, peer)) {
      if (shared.handlers.connections) shared.handlers.connections(1);
      connection->start();
    } else {
      static std::atomic<std::int64_t> last_logged{0};
      const auto now =
          std::chrono::duration_cast<std::chrono::seconds>(Clock::now().time_since_epoch()).count();
      if (last_logged.exchange(now) != now)
        ventrel::log::emit(Level::Warn, kTarget, "connection refused: too many open",
                           {{"client", peer}});
    }  // an unadmitted connection closes as it goes out of scope
    accept(shared, acceptor);
  });
}

void cut_and_exit(Shared& shared) {
  std::string cut;
  std::size_t connections = 0;
  {
    const std::lock_guard lock(shared.open_mutex);
    connections = shared.open.size();
    for (const auto& [raw, entry] : shared.open) {
      if (entry.in_flight.empty()) continue;
      if (!cut.empty()) cut += ", ";
      cut += entry.in_flight;
    }
  }
  ventrel::log::emit(Level::Error, kTarget, "grace period over; stopping with requests cut",
                     {{"grace_ms", std::to_string(shared.config.grace.count())},
                      {"connections", std::to_string(connections)},
                      {"requests", cut}});
  // Workers may be inside a NATS or HTTP call that nothing can interrupt: end here.
  std::_Exit(1);
}

void begin_shutdown(Shared& shared, tcp::acceptor& acceptor, asio::signal_set& signals) {
  shared.stopping = true;
  beast::error_code ignored;
  acceptor.close(ignored);
  shared.accept_pause.cancel();
  signals.cancel(ignored);
  shared.handlers.stopping();
  // Copies: stopping a connection removes it from the map.
  std::vector<std::shared_ptr<Connection>> open;
  {
    const std::lock_guard lock(shared.open_mutex);
    for (const auto& [raw, entry] : shared.open)
      if (auto connection = entry.connection.lock()) open.push_back(std::move(connection));
    if (shared.open.empty()) {
      shared.release_io();
      return;
    }
  }
  asio::dispatch(shared.control, [&shared] {
    {
      const std::lock_guard lock(shared.open_mutex);
      if (shared.open.empty()) return;
    }
    shared.grace.expires_after(shared.config.grace);
    shared.grace.async_wait([&shared](beast::error_code timer_ec) {
      if (!timer_ec) cut_and_exit(shared);
    });
  });
  for (const auto& connection : open) connection->stop();
}

void wait_for_signals(Shared& shared, asio::signal_set& signals, tcp::acceptor& acceptor) {
  signals.async_wait([&](beast::error_code ec, int signal) {
    if (ec) return;
    if (signal == SIGHUP) {
      asio::post(shared.work_io, shared.handlers.reload);
      wait_for_signals(shared, signals, acceptor);
      return;
    }
    begin_shutdown(shared, acceptor, signals);
  });
}

}  // namespace

// Written here: Beast's serializer cost more than the rest of answering a small request.
std::string response_head(const ventrel::server::Response& response, bool keep_alive) {
  const auto status = static_cast<unsigned>(response.status);
  std::string head;
  head.reserve(256);
  head += "HTTP/1.1 ";
  head += std::to_string(status);
  head += ' ';
  const auto reason = http::obsolete_reason(static_cast<http::status>(status));
  head.append(reason.data(), reason.size());
  head += "\r\n";
  for (const auto& [name, value] : response.headers) {
    if (ventrel::ascii::iequals(name, "content-length") ||
        ventrel::ascii::iequals(name, "transfer-encoding") ||
        ventrel::ascii::iequals(name, "connection"))
      continue;
    if (name.empty() || !is_field_text(name) || name.find(':') != std::string::npos ||
        !is_field_text(value)) {
      ventrel::log::emit(
          Level::Error, kTarget, "dropped a response header that breaks framing",
          {{"status", std::to_string(status)}, {"name", is_field_text(name) ? name : "?"}});
      continue;
    }
    head += name;
    head += ": ";
    head += value;
    head += "\r\n";
  }
  if (!keep_alive) head += "Connection: close\r\n";
  // No length on answers that never have a body.
  if (status >= 200 && status != 204 && status != 304) {
    head += "Content-Length: ";
    head += std::to_string(response.body.size());
    head += "\r\n";
  }
  head += "\r\n";
  return head;
}

std::optional<std::string> canonical_address(std::string_view text) {
  beast::error_code ec;
  auto address = asio::ip::make_address(std::string(text), ec);
  if (ec) return std::nullopt;
  if (address.is_v6() && address.to_v6().is_v4_mapped())
    address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  return address.to_string();
}

std::string forwarded_client(const std::string& peer, const ventrel::server::Headers& headers,
                             const std::vector<std::string>& trusted) {
  const auto is_trusted = [&](const std::string& address) {
    return std::find(trusted.begin(), trusted.end(), address) != trusted.end();
  };
  if (!is_trusted(peer)) return peer;
  // Each proxy appends the address it heard from: hops nearest to us come last.
  std::vector<std::string_view> hops;
  for (const auto& [name, value] : headers) {
    if (!ventrel::ascii::iequals(name, "x-forwarded-for")) continue;
    const std::string_view list = value;
    for (std::size_t start = 0; start <= list.size();) {
      const auto comma = std::min(list.find(',', start), list.size());
      auto hop = list.substr(start, comma - start);
      while (!hop.empty() && (hop.front() == ' ' || hop.front() == '\t')) hop.remove_prefix(1);
      while (!hop.empty() && (hop.back() == ' ' || hop.back() == '\t')) hop.remove_suffix(1);
      hops.push_back(hop);
      start = comma + 1;
    }
  }
  std::string client = peer;
  for (auto hop = hops.rbegin(); hop != hops.rend(); ++hop) {
    // What a hop we do not trust wrote further left may be anything.
    auto address = canonical_address(*hop);
    if (!address) break;
    client = std::move(*address);
    if (!is_trusted(client)) break;
  }
  return client;
}

ventrel::Status serve(const HttpConfig& config, const HttpHandlers& handlers) {
  Shared shared(config, handlers);
  for (const auto& proxy : config.trusted_proxies) {
    auto address = canonical_address(proxy);
    if (!address) return ventrel::fail("invalid trusted proxy address " + proxy);
    shared.trusted.push_back(std::move(*address));
  }
  // The acceptor, its pauses, the signals and the grace timer share one strand.
  tcp::acceptor acceptor(shared.control);
  beast::error_code ec;
  const auto address = asio::ip::make_address(config.host, ec);
  if (ec) return ventrel::fail("invalid listen address " + config.host + ": " + ec.message());
  const tcp::endpoint endpoint(address, config.port);
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec)
    return ventrel::fail("listening on " + config.host + ":" + std::to_string(config.port) + ": " +
                         ec.message());
  const auto bound = acceptor.local_endpoint(ec);
  if (ec) return ventrel::fail("listening on " + config.host + ": " + ec.message());

  asio::signal_set signals(shared.control, SIGTERM, SIGINT, SIGHUP);
  wait_for_signals(shared, signals, acceptor);
  accept(shared, acceptor);
  handlers.listening(bound.address().to_string() + ":" + std::to_string(bound.port()));

  std::vector<std::thread> workers;
  for (unsigned i = 0; i < config.workers; ++i)
    workers.emplace_back([&shared] {
      shared.work_io.run();
      nats_ReleaseThreadMemory();  // requests on this thread used the NATS client
    });
  // Nothing a client sends may end the process: a handler that throws costs its connection,
  // and the thread goes on serving the others.
  const auto run_io = [&shared](asio::io_context& context) {
    for (;;) {
      try {
        context.run();
        return;
      } catch (const std::exception& e) {
        ventrel::log::emit(Level::Error, kTarget, "a connection failed", {{"error", e.what()}});
      }
    }
  };
  std::vector<std::thread> io_threads;
  for (std::size_t i = 1; i < shared.ios.size(); ++i)
    io_threads.emplace_back(run_io, std::ref(*shared.ios[i]));
  run_io(shared.io);
  for (auto& thread : io_threads) thread.join();
  shared.work_guard.reset();
  for (auto& thread : workers) thread.join();
  return {};
}

}  // namespace host
