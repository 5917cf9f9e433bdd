// The smallest Beast server that answers like /api/get_site: every request gets status
// 200, "application/json" and the bytes of the given file, over keep-alive connections.
// The yardstick beside which the host's request rate is measured.
//   minimal_http_server PORT BODY_FILE

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// Answers requests in turn on one socket: read() starts write() when a request is complete, and
// write() starts read() again while the connection is to be kept. Each pending handler holds a
// shared_ptr to its Connection, so the object lives until a step fails or keep-alive ends, and
// must be created through make_shared. One thread runs all handlers, so nothing is locked.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(tcp::socket socket, const std::string& body)
      : stream_(std::move(socket)), body_(body) {}

  void read() {
    // Each read needs an empty message, but buffer_ is left alone: it may already hold the first
    // bytes of the next request.
    request_ = {};
    http::async_read(stream_, buffer_, request_,
                     [self = shared_from_this()](beast::error_code ec, std::size_t) {
                       if (!ec) self->write();
                     });
  }

 private:
  void write() {
    response_ = http::response<http::string_body>(http::status::ok, 11);
    response_.set(http::field::content_type, "application/json");
    response_.body() = body_;
    response_.keep_alive(request_.keep_alive());
    // Sets Content-Length from the body, so it has to come after the body is assigned.
    response_.prepare_payload();
    http::async_write(stream_, response_,
                      [self = shared_from_this()](beast::error_code ec, std::size_t) {
                        if (!ec && self->response_.keep_alive()) self->read();
                      });
  }

  beast::tcp_stream stream_;
  // Refers to the string in main, which outlives the io_context and its handlers.
  const std::string& body_;
  beast::flat_buffer buffer_;
  http::request<http::string_body> request_;
  http::response<http::string_body> response_;
};

void accept(tcp::acceptor& acceptor, const std::string& body) {
  acceptor.async_accept([&acceptor, &body](beast::error_code ec, tcp::socket socket) {
    if (!ec) {
      socket.set_option(tcp::no_delay(true));
      std::make_shared<Connection>(std::move(socket), body)->read();
    }
    // Accepts again after a failure too; this pending operation is also what keeps io.run() from
    // returning.
    accept(acceptor, body);
  });
}

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: minimal_http_server PORT BODY_FILE\n";
    return 2;
  }
  std::ifstream in(argv[2], std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  const std::string body = text.str();
  asio::io_context io{1};
  tcp::acceptor acceptor(
      io, {asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(std::stoi(argv[1]))});
  accept(acceptor, body);
  io.run();
}
