#pragma once

// The host's metrics in the Prometheus text format: requests, connections, NATS, sessions
// and content. Every method may be called from any thread.

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace host {

class Metrics {
 public:
  Metrics();
  ~Metrics();
  Metrics(const Metrics&) = delete;
  Metrics& operator=(const Metrics&) = delete;

  // One answered request; `route` is a known path or "unmatched".
  void request(std::string_view route, int status, std::chrono::duration<double> elapsed);
  void in_flight(int delta);
  void connections(int delta);
  // The most connections the host takes at once, so that alerts can compare against it.
  void connection_limit(std::size_t limit);
  void nats_connected(bool up);
  void nats_reconnected();
  void session_read(std::chrono::duration<double> elapsed);
  // A new content version went live (the first one at start).
  void content_installed();
  void content_reload_failed();

  // The text a scrape receives.
  [[nodiscard]] std::string text() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

inline constexpr std::string_view kMetricsContentType = "text/plain; version=0.0.4; charset=utf-8";

}  // namespace host
