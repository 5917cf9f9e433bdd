#include "host/http_server.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <csignal>
#include <memory>
#include <unordered_map>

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

// State shared by the listener and its connections; touched only on the listener's thread.
struct Shared {
  asio::io_context io{1};
  asio::thread_pool pool;
  const HttpHandlers& handlers;
  bool stopping = false;
  std::unordered_map<Connection*, std::weak_ptr<Connection>> open;
  asio::steady_timer grace{io};

  Shared(unsigned workers, const HttpHandlers& h) : pool(workers), handlers(h) {}
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(tcp::socket socket, Shared& shared) : stream_(std::move(socket)), shared_(shared) {}

  void start() {
    shared_.open.emplace(this, weak_from_this());
    read();
  }

  // Ends a connection that waits for its next request; one at work finishes first.
  void stop_if_idle() {
    if (reading_) close();
  }

 private:
  void read() {
    reading_ = true;
    parser_.emplace();
    parser_->body_limit(kBodyLimit);
    http::async_read(stream_, buffer_, *parser_,
                     [self = shared_from_this()](beast::error_code ec, std::size_t) {
                       self->on_read(ec);
                     });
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
    request.path = std::string(target.substr(0, target.find('?')));
    for (const auto& field : message)
      request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    request.body = std::move(message.body());

    if (auto response = shared_.handlers.immediate(request)) {
      write(std::move(*response));
      return;
    }
    asio::post(shared_.pool, [self = shared_from_this(), request = std::move(request)]() {
      auto response = self->shared_.handlers.work(request);
      asio::post(self->shared_.io, [self, response = std::move(response)]() mutable {
        self->write(std::move(response));
      });
    });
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
    shared_.open.erase(this);
    if (shared_.stopping && shared_.open.empty()) shared_.grace.cancel();
  }

  beast::tcp_stream stream_;
  Shared& shared_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  bool keep_alive_ = false;
  bool reading_ = false;
};

void accept(Shared& shared, tcp::acceptor& acceptor) {
  acceptor.async_accept([&shared, &acceptor](beast::error_code ec, tcp::socket socket) {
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
      asio::post(shared.pool, shared.handlers.reload);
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
    for (const auto& [raw, weak] : shared.open)
      if (auto connection = weak.lock()) open.push_back(std::move(connection));
    for (const auto& connection : open) connection->stop_if_idle();
    if (shared.open.empty()) return;
    shared.grace.expires_after(grace);
    shared.grace.async_wait([&shared](beast::error_code timer_ec) {
      if (!timer_ec) shared.io.stop();
    });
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
  shared.io.run();
  shared.pool.join();
  return {};
}

}  // namespace host
