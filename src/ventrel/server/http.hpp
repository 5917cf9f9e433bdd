#pragma once

// Plain HTTP messages as the frame sees them; the host converts from and to its own.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ventrel::server {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method;
  std::string path;
  Headers headers;
  std::string body;
  std::string query = {};  // the target after "?", without it; empty when there is none
  // The client's address as the listener judged it: the peer's, or behind a trusted proxy
  // the one it forwarded. Empty where no listener was involved.
  std::string client = {};

  // The first header of that name, compared without regard to case.
  [[nodiscard]] std::optional<std::string_view> header(std::string_view name) const;
};

struct Response {
  int status = 200;
  Headers headers;
  std::string body;

  [[nodiscard]] std::optional<std::string_view> header(std::string_view name) const;
};

// A short answer in plain text: what the host says itself, outside any page.
[[nodiscard]] inline Response plain_text(int status, std::string body) {
  return Response{status, {{"Content-Type", "text/plain"}}, std::move(body)};
}

}  // namespace ventrel::server
