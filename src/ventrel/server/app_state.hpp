#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "ventrel/aggregates/record_cache.hpp"
#include "ventrel/aggregates/schema.hpp"
#include "ventrel/content/catalogue.hpp"
#include "ventrel/content/site.hpp"
#include "ventrel/nats/client.hpp"
#include "ventrel/server/resource_settings.hpp"
#include "ventrel/support/retry_queue.hpp"
#include "ventrel/support/time.hpp"

namespace ventrel::server {

// A value the host replaces as a whole while operations run. Readers take a snapshot
// and keep using it to their end.
template <class T>
class Replaceable {
 public:
  explicit Replaceable(std::shared_ptr<const T> value) : value_(std::move(value)) {}

  [[nodiscard]] std::shared_ptr<const T> load() const { return value_.load(); }
  void store(std::shared_ptr<const T> value) { value_.store(std::move(value)); }

 private:
  std::atomic<std::shared_ptr<const T>> value_;
};

// Failed self transitions (a wrong answer id or e-mail address) allowed from one client
// address and against one answer; beyond them further attempts are refused until a window
// has passed since the latest failure.
struct AttemptLimits {
  std::uint32_t per_client = 20;
  std::uint32_t per_answer = 10;
  std::chrono::seconds window{15 * 60};
};

// What every operation reaches: the NATS connection with its JetStream context, the
// current content, and the host's settings. Copies share all of it.
struct AppState {
  nats::Client nats;
  std::shared_ptr<Replaceable<content::Catalogue>> catalogue;
  std::shared_ptr<Replaceable<aggregates::AggregateSchemas>> schemas;
  std::shared_ptr<Replaceable<content::SiteConfig>> site;
  // The Gitea server's base URL, to which Gitea resource kinds append their API paths.
  std::string gitea_base_url;
  // The address browsers reach the host at; an https address makes its cookies Secure.
  std::string public_url;
  // Where the content is read from, as the host's log lines name it.
  std::string content_source;
  // Limits of resource fetches and the jq workers that shape their values.
  ResourceSettings resources = {};
  // The current UTC time in milliseconds since the Unix epoch; tests set their own.
  std::function<std::int64_t()> clock = time::now_ms;
  // The most items one TransitionAnswers call may move.
  std::size_t max_transition_items = 1000;
  // The longest `responses_json` one submission may carry, in bytes: every listing of a
  // bucket repeats each stored answer whole.
  std::size_t max_response_bytes = std::size_t{64} << 10;
  AttemptLimits attempts = {};
  // The records this process has replayed, for transitions that need not read them again.
  std::shared_ptr<aggregates::RecordCache> records = std::make_shared<aggregates::RecordCache>();
  // Stored answers left behind their event history by a failed write, brought up to it in the
  // background.
  std::shared_ptr<support::RetryQueue> repairs = std::make_shared<support::RetryQueue>(
      support::RetryQueue::Limits{}, nats::release_thread_memory);
};

}  // namespace ventrel::server
