#pragma once

// Reads HTTP/1.1 requests from the bytes a connection receives. The listener's parsing, kept
// apart from its sockets so that it can be driven from memory; Boost.Beast stays inside.

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "ventrel/server/http.hpp"

namespace host {

struct ReadLimits {
  // The request line, the header fields and any trailer fields together, in bytes.
  std::size_t header = 8 * 1024;
  std::size_t body = 1024 * 1024;
};

// A request that cannot be read: the answer it gets before the connection closes, and the
// reason logged.
struct Unreadable {
  int status = 400;
  std::string body;
  std::string reason;
};

class RequestReader {
 public:
  enum class State {
    need_more,    // every byte received is parsed; more must arrive
    header_done,  // the header is whole (the body, if any, may not be)
    done,         // the request is whole
    refused,      // the bytes are no acceptable request: answer `refusal()` and close
  };

  explicit RequestReader(ReadLimits limits);
  RequestReader(const RequestReader&) = delete;
  RequestReader& operator=(const RequestReader&) = delete;
  ~RequestReader();

  // Room for at most `n` more received bytes; `received` then says how many arrived.
  [[nodiscard]] std::span<char> space(std::size_t n);
  void received(std::size_t n);
  // Whether received bytes wait to be parsed (a pipelined request).
  [[nodiscard]] bool has_buffered() const;
  // Drops what was received and not parsed.
  void discard();

  // Begins the next request; bytes received beyond the last one are kept for it.
  void start();
  // Parses what has been received, up to the end of the header or, with `body`, to the end
  // of the request. Never throws.
  [[nodiscard]] State parse(bool body);

  // After `refused`.
  [[nodiscard]] const Unreadable& refusal() const;
  // After `header_done`: the method, target and header fields so far.
  [[nodiscard]] const ventrel::server::Request& request() const;
  [[nodiscard]] int version() const;  // 10 or 11
  // After `done`: whether the connection may carry another request, and the request itself
  // (its body moved out).
  [[nodiscard]] bool keep_alive() const;
  [[nodiscard]] ventrel::server::Request take();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The path and query of a request target: origin-form "/p?q" or absolute-form
// "http://h/p?q".
[[nodiscard]] std::pair<std::string, std::string> split_target(std::string_view target);

}  // namespace host
