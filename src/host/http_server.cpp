#include "host/http_server.hpp"

#include <nats/nats.h>

#include <atomic>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <csignal>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

namespace host {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using ventrel::server::Request;
using ventrel::server::Response;

constexpr std::size_t kBodyLimit = 1 << 20;

class Connection;

// State shared by the listener and its connections. Requests run on the listener's own
// threads, each connection on its strand: an operation that blocks (NATS, HTTP) holds one
// thread while the others go on serving, and no request pays for a hand-off to a pool.
struct Shared {
  asio::io_context io;
  const HttpHandlers& handlers;
  std::atomic<bool> stopping = false;
  std::mutex open_mutex;
  std::unordered_map<Connection*, std::weak_ptr<Connection>> open;
  asio::strand<asio::io_context::executor_type> control = asio::make_strand(io);
  asio::steady_timer grace{control};

  Shared(unsigned threads, const HttpHandlers& h) : io(static_cast<int>(threads)), handlers(h) {}

  // Ends the grace period early once the last connection has closed.
  void closed(Connection* connection) {
    bool last = false;
    {
      const std::lock_guard lock(open_mutex);
      open.erase(connection);
      last = stopping && open.empty();
    }
    if (last) asio::dispatch(control, [this] { grace.cancel(); });
  }
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(tcp::socket socket, Shared& shared) : stream_(std::move(socket)), shared_(shared) {}

  void start() {
    {
      const std::lock_guard lock(shared_.open_mutex);
      shared_.open.emplace(this, weak_from_this());
    }
    asio::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->read(); });
  }

  // Ends a connection that waits for its next request; one at work finishes first.
  void stop_if_idle() {
    asio::dispatch(stream_.get_executor(), [self = shared_from_this()] {
      if (self->reading_) self->close();
    });
  }

 private:
  void read() {
    reading_ = true;
    parser_.emplace();
    parser_->body_limit(kBodyLimit);
    http::async_read(
        stream_, buffer_, *parser_,
        [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_read(ec); });
  }

  void on_read(beast::error_code ec) {
    reading_ = false;
    if (ec) {
      close();
      return;
    }
    auto message = parser_->release();
    keep_alive_ = message.keep_alive();
    Request request;
    request.method = std::string(message.method_string());
    const std::string_view target = message.target();
    const auto question = target.find('?');
    request.path = std::string(target.substr(0, question));
    if (question != std::string_view::npos)
      request.query = std::string(target.substr(question + 1));
    for (const auto& field : message)
      request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    request.body = std::move(message.body());

    write(shared_.handlers.handle(request));
  }

  void write(Response response) {
    auto message = std::make_shared<http::response<http::string_body>>(
        static_cast<http::status>(response.status), 11);
    for (auto& [name, value] : response.headers) message->insert(name, value);
    message->body() = std::move(response.body);
    message->keep_alive(keep_alive_ && !shared_.stopping);
    message->prepare_payload();
    http::async_write(stream_, *message,
                      [self = shared_from_this(), message](beast::error_code ec, std::size_t) {
                        if (ec || !message->keep_alive()) {
                          self->close();
                        } else {
                          self->read();
                        }
                      });
  }

  void close() {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.socket().close(ignored);
    shared_.closed(this);
  }

  beast::tcp_stream stream_;
  Shared& shared_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  bool keep_alive_ = false;
  bool reading_ = false;
};

void accept(Shared& shared, tcp::acceptor& acceptor) {
  // Each connection gets its own strand, so its handlers never run at the same time.
  acceptor.async_accept(asio::make_strand(shared.io),
                        [&shared, &acceptor](beast::error_code ec, tcp::socket socket) {
                          if (ec) {
                            if (!acceptor.is_open()) return;
                          } else {
                            socket.set_option(tcp::no_delay(true));
                            std::make_shared<Connection>(std::move(socket), shared)->start();
                          }
                          accept(shared, acceptor);
                        });
}

void wait_for_signals(Shared& shared, asio::signal_set& signals, tcp::acceptor& acceptor,
                      std::chrono::milliseconds grace) {
  signals.async_wait([&, grace](beast::error_code ec, int signal) {
    if (ec) return;
    if (signal == SIGHUP) {
      asio::post(shared.io, shared.handlers.reload);
      wait_for_signals(shared, signals, acceptor, grace);
      return;
    }
    shared.stopping = true;
    shared.handlers.stopping();
    beast::error_code ignored;
    acceptor.close(ignored);
    signals.cancel(ignored);
    // Copies: stopping a connection removes it from the map.
    std::vector<std::shared_ptr<Connection>> open;
    {
      const std::lock_guard lock(shared.open_mutex);
      for (const auto& [raw, weak] : shared.open)
        if (auto connection = weak.lock()) open.push_back(std::move(connection));
    }
    if (open.empty()) return;
    asio::dispatch(shared.control, [&shared, grace] {
      bool none_left = false;
      {
        const std::lock_guard lock(shared.open_mutex);
        none_left = shared.open.empty();
      }
      if (none_left) return;
      shared.grace.expires_after(grace);
      shared.grace.async_wait([&shared](beast::error_code timer_ec) {
        if (!timer_ec) shared.io.stop();
      });
    });
    for (const auto& connection : open) connection->stop_if_idle();
  });
}

}  // namespace

ventrel::Status serve(const HttpConfig& config, const HttpHandlers& handlers) {
  Shared shared(config.workers, handlers);
  tcp::acceptor acceptor(shared.io);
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

  asio::signal_set signals(shared.io, SIGTERM, SIGINT, SIGHUP);
  wait_for_signals(shared, signals, acceptor, config.grace);
  accept(shared, acceptor);
  const auto bound = acceptor.local_endpoint();
  handlers.listening(bound.address().to_string() + ":" + std::to_string(bound.port()));
  std::vector<std::thread> threads;
  for (unsigned i = 1; i < config.workers; ++i)
    threads.emplace_back([&shared] {
      shared.io.run();
      nats_ReleaseThreadMemory();  // requests on this thread used the NATS client
    });
  shared.io.run();
  for (auto& thread : threads) thread.join();
  return {};
}

}  // namespace host
