#pragma once

// The host's start-up: every part the server runs (NATS and its buckets, the content, sign-in,
// readiness, the routes, the listener's settings and callbacks) built from parsed options and
// wired to the others, without binding a port, so that a test can build and inspect them.

#include <functional>
#include <memory>
#include <string>

#include "host/http_server.hpp"
#include "host/options.hpp"
#include "ventrel/content/check.hpp"
#include "ventrel/support/error.hpp"

namespace host {

class Host {
 public:
  // Tells the service manager of a change of state ("READY=1", "RELOADING=1", ...).
  using Notify = std::function<void(const std::string& state)>;

  // Builds every part from `options` and the content checked from them, connecting to NATS
  // (waiting for it up to the start wait) and starting the jq workers and the background
  // checks. A failure that stops start-up is logged and returned.
  [[nodiscard]] static ventrel::Result<std::unique_ptr<Host>> open(
      const Options& options, ventrel::content::Checked checked, Notify notify = {});

  // What the listener is to bind and how long it waits, from the options.
  [[nodiscard]] const HttpConfig& config() const;
  // The listener's callbacks: the routes, reloads, start and stop.
  [[nodiscard]] const HttpHandlers& handlers() const;

  // Serves until SIGTERM or SIGINT; fails when the address cannot be bound.
  [[nodiscard]] ventrel::Status serve();

  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;
  ~Host();

  struct Parts;

 private:
  explicit Host(std::unique_ptr<Parts> parts);
  std::unique_ptr<Parts> parts_;
};

}  // namespace host
