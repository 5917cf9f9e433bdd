/*
 * Counts what the server does and renders the totals as text for a Prometheus scrape. One registry
 * owns the metrics, and State holds references into it, so an update goes straight to its metric
 * without a lookup by name. Requests are the exception: their series depend on route and status,
 * so they are found or created under a mutex and then updated outside it. A scrape collects the
 * registry as it stands.
 */
#include "host/metrics.hpp"

#include <prometheus/counter.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

namespace host {

namespace {

// Upper bounds in seconds, shared by the request and session histograms. A value counts in the
// first bucket whose bound is not below it: 0.003 falls in 0.005, and anything over 10 lands in
// the implicit infinite bucket.
const prometheus::Histogram::BucketBoundaries& latency_buckets() {
  static const prometheus::Histogram::BucketBoundaries buckets{
      0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};
  return buckets;
}

}  // namespace

// Members are initialized in the order they are declared, so the registry must stay first: the
// initializers below register with it. The references stay valid as long as the registry lives.
struct Metrics::State {
  std::shared_ptr<prometheus::Registry> registry = std::make_shared<prometheus::Registry>();
  // Has no series at the start; they appear as routes and statuses are first seen.
  prometheus::Family<prometheus::Counter>& requests =
      prometheus::BuildCounter()
          .Name("ventrel_http_requests_total")
          .Help("HTTP requests answered, by route and status")
          .Register(*registry);
  prometheus::Family<prometheus::Histogram>& latency =
      prometheus::BuildHistogram()
          .Name("ventrel_http_request_duration_seconds")
          .Help("Time from a request's first header byte to its answer, by route")
          .Register(*registry);
  // An empty label set makes a single series, which exists from the start and so reads 0 before
  // anything happens.
  prometheus::Gauge& in_flight = prometheus::BuildGauge()
                                     .Name("ventrel_http_requests_in_flight")
                                     .Help("Requests handed to the workers and not yet answered")
                                     .Register(*registry)
                                     .Add({});
  prometheus::Gauge& connections = prometheus::BuildGauge()
                                       .Name("ventrel_http_open_connections")
                                       .Help("Open client connections")
                                       .Register(*registry)
                                       .Add({});
  prometheus::Gauge& nats_up = prometheus::BuildGauge()
                                   .Name("ventrel_nats_connected")
                                   .Help("1 while the NATS connection is up")
                                   .Register(*registry)
                                   .Add({});
  prometheus::Counter& reconnects = prometheus::BuildCounter()
                                        .Name("ventrel_nats_reconnects_total")
                                        .Help("Times the NATS connection was re-established")
                                        .Register(*registry)
                                        .Add({});
  prometheus::Histogram& session_reads = prometheus::BuildHistogram()
                                             .Name("ventrel_session_read_duration_seconds")
                                             .Help("Time to read a session record from the store")
                                             .Register(*registry)
                                             .Add({}, latency_buckets());
  prometheus::Gauge& content_version = prometheus::BuildGauge()
                                           .Name("ventrel_content_version")
                                           .Help("Content versions installed since start")
                                           .Register(*registry)
                                           .Add({});
  prometheus::Gauge& connection_limit = prometheus::BuildGauge()
                                            .Name("ventrel_http_connection_limit")
                                            .Help("The most client connections taken at once")
                                            .Register(*registry)
                                            .Add({});
  prometheus::Counter& too_many_attempts =
      prometheus::BuildCounter()
          .Name("ventrel_attempts_refused_total")
          .Help("Requests refused with 429 because their client or answer failed too often")
          .Register(*registry)
          .Add({});
  prometheus::Counter& reload_failures = prometheus::BuildCounter()
                                             .Name("ventrel_content_reload_failures_total")
                                             .Help("Content reloads that failed")
                                             .Register(*registry)
                                             .Add({});

  // The request series by route and status, found once: building a family's label set
  // costs more than the request it counts.
  struct Route {
    // An owned copy, since the route arrives as a view that may not outlive the call.
    std::string name;
    prometheus::Histogram* latency;
    // Searched from the front, as a route answers with few distinct statuses.
    std::vector<std::pair<int, prometheus::Counter*>> by_status;
  };
  // Guards the routes and their status lists, not the metrics, which are safe to update from
  // several threads by themselves.
  std::mutex routes_mutex;
  std::vector<Route> routes;

  // The series of `route` and `status`, added to the families on first use.
  std::pair<prometheus::Counter*, prometheus::Histogram*> series(std::string_view route,
                                                                 int status) {
    // Held across both search and insertion, since another thread's insertion could move the
    // entries while this one reads them.
    const std::lock_guard lock(routes_mutex);
    auto found = std::find_if(routes.begin(), routes.end(),
                              [&](const Route& known) { return known.name == route; });
    if (found == routes.end()) {
      std::string name(route);
      auto& histogram = latency.Add({{"route", name}}, latency_buckets());
      // The insertion may reallocate the vector, so the iterator is replaced with the one
      // returned. Pointers handed out earlier still hold: they lead to metrics in the registry,
      // not to entries here.
      found = routes.insert(routes.end(), Route{std::move(name), &histogram, {}});
    }
    for (const auto& [known, counter] : found->by_status)
      if (known == status) return {counter, found->latency};
    auto& counter = requests.Add({{"route", found->name}, {"status", std::to_string(status)}});
    found->by_status.emplace_back(status, &counter);
    return {&counter, found->latency};
  }
};

Metrics::Metrics() : state_(std::make_unique<State>()) {}
// Defined here because the header only declares State, and destroying the unique_ptr needs the
// complete type.
Metrics::~Metrics() = default;

// A 404 on "unmatched" after 0.03 s adds one to the counter labelled unmatched and 404, and one to
// that route's 0.05 bucket. Latency is kept by route alone, so its statuses share a histogram.
void Metrics::request(std::string_view route, int status, std::chrono::duration<double> elapsed) {
  const auto [counter, histogram] = state_->series(route, status);
  counter->Increment();
  histogram->Observe(elapsed.count());
  if (status == 429) state_->too_many_attempts.Increment();
}

void Metrics::in_flight(int delta) { state_->in_flight.Increment(delta); }
void Metrics::connections(int delta) { state_->connections.Increment(delta); }

void Metrics::connection_limit(std::size_t limit) {
  state_->connection_limit.Set(static_cast<double>(limit));
}
void Metrics::nats_connected(bool up) { state_->nats_up.Set(up ? 1 : 0); }
void Metrics::nats_reconnected() { state_->reconnects.Increment(); }
void Metrics::session_read(std::chrono::duration<double> elapsed) {
  state_->session_reads.Observe(elapsed.count());
}
void Metrics::content_installed() { state_->content_version.Increment(); }
void Metrics::content_reload_failed() { state_->reload_failures.Increment(); }

// Other threads may keep counting while this collects, so figures of different metrics need not
// belong to the same instant.
std::string Metrics::text() const {
  return prometheus::TextSerializer().Serialize(state_->registry->Collect());
}

}  // namespace host
