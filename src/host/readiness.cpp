#include "host/readiness.hpp"

#include <condition_variable>
#include <utility>

#include "ventrel/nats/stream.hpp"

namespace host {

NatsReadiness::NatsReadiness(ventrel::nats::Client client, Streams streams,
                             std::chrono::milliseconds timeout, std::chrono::milliseconds interval)
    : client_(std::move(client)),
      streams_(std::move(streams)),
      timeout_(timeout),
      interval_(interval) {}

void NatsReadiness::check() {
  const auto failure = [&]() -> std::string {
    if (!ventrel::nats::connected(client_)) return std::string(ventrel::nats::kNotConnected);
    if (auto pong = ventrel::nats::ping(client_, timeout_); !pong)
      return "NATS did not answer a ping: " + pong.error().message;
    // A stream's state is answered by its leader only: none answers while it is elected.
    for (const auto& stream : streams_()) {
      const auto info = ventrel::nats::lookup_stream(client_, stream.name);
      if (!info)
        return "JetStream did not answer for stream " + stream.name + ": " + info.error().message;
      if (!*info && stream.required) return "stream " + stream.name + " is missing";
    }
    return {};
  }();
  const std::lock_guard lock(mutex_);
  failure_ = failure;
  if (failure.empty()) passed_at_ = std::chrono::steady_clock::now();
}

void NatsReadiness::run(const std::stop_token& stop) {
  std::mutex mutex;
  std::condition_variable_any wake;
  for (;;) {
    {
      std::unique_lock lock(mutex);
      wake.wait_for(lock, stop, interval_, [] { return false; });
    }
    if (stop.stop_requested()) return;
    check();
  }
}

std::string NatsReadiness::missing() const {
  const std::lock_guard lock(mutex_);
  if (!failure_.empty()) return failure_;
  // Every request of a check ends within its deadline; a check that has not ended by now is
  // held by a server that does not answer.
  const auto since = std::chrono::steady_clock::now() - passed_at_;
  if (since > interval_ + 2 * timeout_)
    return "NATS check overdue: the last one passed " +
           std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(since).count()) +
           " ms ago";
  return {};
}

}  // namespace host
