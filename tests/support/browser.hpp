#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace ventrel::testing {

// A scripted visitor: libcurl with its cookie engine, so cookies set by the host and by a
// sign-in provider are kept and sent back as a browser would (all on 127.0.0.1).
class Browser {
 public:
  struct Response {
    int status = 0;
    std::string url;  // the address that answered, after any redirects followed
    std::string body;
    std::optional<std::string> location;
    std::vector<std::string> set_cookies;
  };

  Browser();
  ~Browser();
  Browser(const Browser&) = delete;
  Browser& operator=(const Browser&) = delete;

  // Throws std::runtime_error when no response arrives.
  Response get(const std::string& url, bool follow = false);
  Response post(const std::string& url, const std::string& body = "",
                const std::vector<std::pair<std::string, std::string>>& headers = {});

  // The value of a cookie the jar holds for 127.0.0.1.
  [[nodiscard]] std::optional<std::string> cookie(const std::string& name) const;

 private:
  Response perform(const std::string& url, const std::string* body,
                   const std::vector<std::pair<std::string, std::string>>& headers, bool follow);
  void* handle_;
};

}  // namespace ventrel::testing
