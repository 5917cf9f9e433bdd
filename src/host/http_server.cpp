#include "host/http_server.hpp"

#include <nats/nats.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "ventrel/support/ascii.hpp"
#include "ventrel/support/log.hpp"

namespace host {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using ventrel::log::Level;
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

// State shared by the listener, its connections and the workers. Connections live on the
// I/O threads, each on its own strand when there are several; requests that may wait go to
// the workers, so a stalled NATS server holds workers, never the threads that read, write
// and answer probes.
struct Shared {
  const HttpConfig& config;
  const HttpHandlers& handlers;
  asio::io_context io;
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

  Shared(const HttpConfig& c, const HttpHandlers& h)
      : config(c), handlers(h), io(static_cast<int>(c.io_threads)) {}

  // Registers a new connection unless a cap is reached.
  bool admit(Connection* connection, const std::shared_ptr<Connection>& owner,
             const std::string& peer) {
    const std::lock_guard lock(open_mutex);
    if (open.size() >= config.max_connections) return false;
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
    if (last) asio::dispatch(control, [this] { grace.cancel(); });
  }
};

Response plain(int status, std::string body) {
  return Response{status, {{"Content-Type", "text/plain"}}, std::move(body)};
}

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(tcp::socket socket, Shared& shared, std::string peer)
      : stream_(std::move(socket)),
        deadline_timer_(stream_.get_executor()),
        shared_(shared),
        peer_(std::move(peer)) {}

  void start() {
    asio::dispatch(stream_.get_executor(), [self = shared_from_this()] {
      // A new connection has the header timeout to begin its first request.
      self->wait_for_request(self->shared_.config.header_timeout);
    });
  }

  // Ends a connection that waits for its next request; one at work finishes first and
  // then closes.
  void stop() {
    asio::dispatch(stream_.get_executor(), [self = shared_from_this()] {
      if (self->idle_) self->close();
    });
  }

 private:
  // Waits for the first byte of the next request.
  void wait_for_request(std::chrono::milliseconds timeout) {
    if (shared_.stopping) {
      close();
      return;
    }
    if (buffer_.size() > 0) {  // pipelined: the next request is already here
      read_header();
      return;
    }
    idle_ = true;
    expire_in(timeout);
    stream_.async_read_some(buffer_.prepare(4096),
                            [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                              self->idle_ = false;
                              if (ec) {
                                self->close();
                                return;
                              }
                              self->buffer_.commit(n);
                              self->read_header();
                            });
  }

  void read_header() {
    if (closed_) return;
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(shared_.config.header_limit));
    parser_->body_limit(shared_.config.body_limit);
    started_ = Clock::now();
    expire_in(shared_.config.header_timeout);
    // Most requests arrive whole with their first bytes: parsed here, they skip a read
    // that would only find them in the buffer.
    if (auto ec = parse_buffered(false); ec != http::error::need_more) {
      on_header(ec);
      return;
    }
    http::async_read_header(
        stream_, buffer_, *parser_,
        [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_header(ec); });
  }

  void on_header(beast::error_code ec) {
    if (ec) {
      refuse_unreadable(ec);
      return;
    }
    auto& header = parser_->get();
    if (const auto expect = header.find(http::field::expect); expect != header.end()) {
      if (!ventrel::ascii::iequals(expect->value(), "100-continue")) {
        refuse(417, "expectation failed", "unsupported Expect");
        return;
      }
      if (!parser_->is_done()) {
        auto interim = std::make_shared<http::response<http::empty_body>>(http::status::continue_,
                                                                          header.version());
        expire_in(shared_.config.body_timeout);
        http::async_write(stream_, *interim,
                          [self = shared_from_this(), interim](beast::error_code wec, std::size_t) {
                            if (wec) {
                              self->close();
                              return;
                            }
                            self->read_body();
                          });
        return;
      }
    }
    read_body();
  }

  void read_body() {
    expire_in(shared_.config.body_timeout);
    if (auto ec = parse_buffered(true); ec != http::error::need_more) {
      on_body(ec);
      return;
    }
    http::async_read(
        stream_, buffer_, *parser_,
        [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_body(ec); });
  }

  void on_body(beast::error_code ec) {
    if (ec) {
      refuse_unreadable(ec);
      return;
    }
    // Nothing is read or written while the request is answered, which may take a worker
    // as long as it needs.
    deadline_ = Clock::time_point::max();
    auto message = parser_->release();
    keep_alive_ = message.keep_alive();
    auto request = std::make_shared<Request>();
    request->method = std::string(message.method_string());
    auto [path, query] = split_target(message.target());
    request->path = std::move(path);
    request->query = std::move(query);
    for (const auto& field : message)
      request->headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    request->body = std::move(message.body());
    request->client = peer_;
    dispatch(std::move(request));
  }

  void dispatch(std::shared_ptr<Request> request) {
    auto found = shared_.handlers.route(*request);
    if (found.now || found.later == nullptr) {
      write(*request, found.route, found.now ? std::move(*found.now) : plain(404, "not found"));
      return;
    }
    const auto limit = shared_.config.workers + shared_.config.queue_limit;
    if (shared_.pending.fetch_add(1) >= limit) {
      shared_.pending.fetch_sub(1);
      auto busy = plain(503, "busy; try again shortly");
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
      shared_.handlers.finished(request, route, response.status, Clock::now() - started_, peer_);
    auto message = std::make_shared<http::response<http::string_body>>(
        static_cast<http::status>(response.status), 11);
    for (auto& [name, value] : response.headers) message->insert(name, value);
    message->body() = std::move(response.body);
    message->keep_alive(keep_alive && keep_alive_ && !shared_.stopping);
    message->prepare_payload();
    expire_in(shared_.config.body_timeout);
    http::async_write(stream_, *message,
                      [self = shared_from_this(), message](beast::error_code ec, std::size_t) {
                        if (ec) {
                          self->close();
                        } else if (!message->keep_alive()) {
                          self->linger();
                        } else {
                          self->wait_for_request(self->shared_.config.idle_timeout);
                        }
                      });
  }

  // A request that could not be read whole: timeouts and hang-ups end the connection
  // quietly, malformed or oversized requests are answered and logged first.
  void refuse_unreadable(beast::error_code ec) {
    if (ec == http::error::header_limit) {
      // The parser takes the request line as soon as it is whole: without a target it was
      // the request line that did not fit.
      if (parser_->get().target().empty()) {
        refuse(414, "URI too long", "request line over the limit");
      } else {
        refuse(431, "request header fields too large", "header over the limit");
      }
    } else if (ec == http::error::body_limit) {
      refuse(413, "content too large", "body over the limit");
    } else if (ec == beast::error::timeout || ec == http::error::end_of_stream ||
               ec == http::error::partial_message || ec == asio::error::eof ||
               ec == asio::error::connection_reset || ec == asio::error::operation_aborted) {
      close();
    } else {
      refuse(400, "bad request", ec.message());
    }
  }

  void refuse(int status, std::string body, std::string reason) {
    ventrel::log::emit(
        Level::Warn, kTarget, "refused a request",
        {{"status", std::to_string(status)}, {"reason", std::move(reason)}, {"client", peer_}});
    write(Request{}, kUnmatched, plain(status, std::move(body)), false);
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
    buffer_.clear();
    stream_.async_read_some(buffer_.prepare(4096),
                            [self = shared_from_this()](beast::error_code ec, std::size_t) {
                              if (ec) {
                                self->close();
                              } else {
                                self->drain();
                              }
                            });
  }

  // Parses what the buffer already holds: the header, or with `body` the rest of the
  // message. `need_more` when it is not all there yet.
  beast::error_code parse_buffered(bool body) {
    parser_->eager(body);
    beast::error_code ec;
    while (!(body ? parser_->is_done() : parser_->is_header_done())) {
      if (buffer_.size() == 0) return http::error::need_more;
      const auto used = parser_->put(buffer_.data(), ec);
      buffer_.consume(used);
      if (ec) return ec;
      if (used == 0) return http::error::need_more;
    }
    return ec;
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
    idle_ = false;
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
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  Clock::time_point started_;
  bool keep_alive_ = false;
  bool idle_ = false;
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
  // One I/O thread runs every connection's handlers in turn; more need a strand each.
  const auto executor = shared.config.io_threads > 1
                            ? asio::any_io_executor(asio::make_strand(shared.io))
                            : asio::any_io_executor(shared.io.get_executor());
  acceptor.async_accept(executor, [&shared, &acceptor](beast::error_code ec, tcp::socket socket) {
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
    std::string peer = option_ec ? std::string("unknown") : remote.address().to_string();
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
    if (shared.open.empty()) return;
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

std::pair<std::string, std::string> split_target(std::string_view target) {
  const auto scheme_end = target.find("://");
  if (!target.starts_with('/') && scheme_end != std::string_view::npos) {
    // Absolute form: the authority is dropped; "http://h?q" has the path "/".
    const auto path = target.find_first_of("/?", scheme_end + 3);
    target = path == std::string_view::npos ? std::string_view() : target.substr(path);
  }
  const auto question = target.find('?');
  std::string path(target.substr(0, question));
  if (path.empty()) path = "/";
  std::string query;
  if (question != std::string_view::npos) query = std::string(target.substr(question + 1));
  return {std::move(path), std::move(query)};
}

ventrel::Status serve(const HttpConfig& config, const HttpHandlers& handlers) {
  Shared shared(config, handlers);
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
  std::vector<std::thread> io_threads;
  for (unsigned i = 1; i < config.io_threads; ++i)
    io_threads.emplace_back([&shared] { shared.io.run(); });
  shared.io.run();
  for (auto& thread : io_threads) thread.join();
  shared.work_guard.reset();
  for (auto& thread : workers) thread.join();
  return {};
}

}  // namespace host
