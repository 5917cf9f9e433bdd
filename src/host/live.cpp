/*
 * Keeps the outcome of the latest content reload for open pages: a counter that tells them to
 * refresh and, after a failed reload, the line to show.
 */
#include "host/live.hpp"

#include "host/web.hpp"
#include "ventrel/support/json.hpp"

namespace host {

void LivePreview::loaded() {
  {
    const std::lock_guard lock(mutex_);
    failure_.reset();
  }
  // The failure is settled first, so a page that sees the new version reads the matching state.
  version_.fetch_add(1);
}

void LivePreview::refused(std::string line) {
  {
    const std::lock_guard lock(mutex_);
    failure_ = std::move(line);
  }
  version_.fetch_add(1);
}

std::optional<std::string> LivePreview::failure() const {
  const std::lock_guard lock(mutex_);
  return failure_;
}

ventrel::server::Response LivePreview::serve() const {
  ventrel::json::Writer w;
  w.begin_object().key("version").unsigned_integer(version()).end_object();
  ventrel::server::Response response{200, {{"Content-Type", "application/json"}}, w.take()};
  response.headers.emplace_back("Cache-Control", "no-store");
  add_security_headers(response);
  return response;
}

}  // namespace host
