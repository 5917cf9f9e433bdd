// The NATS work of one answer submission without the host: a plain publish of the
// notification, a key-value put of the chain node, a key-value put of the answer and one
// conditional stream append, each submission on its own keys. N threads share one connection
// (as the host does) for a given time; prints the submissions per second.
//   submit_ops NATS_URL THREADS SECONDS

#include <nats/nats.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "ventrel/nats/client.hpp"
#include "ventrel/nats/key_value.hpp"
#include "ventrel/nats/publish.hpp"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fputs("usage: submit_ops NATS_URL THREADS SECONDS\n", stderr);
    return 2;
  }
  const int threads = std::atoi(argv[2]);
  const auto seconds = std::chrono::seconds(std::atoi(argv[3]));
  auto client = ventrel::nats::connect(argv[1]);
  if (!client) {
    std::fprintf(stderr, "connect: %s\n", client.error().message.c_str());
    return 1;
  }
  auto chains = ventrel::nats::open_or_create_bucket(*client, "ventrel_chains");
  auto answers = ventrel::nats::open_or_create_bucket(*client, "bench_answers");
  if (!chains || !answers) {
    std::fputs("cannot open the buckets\n", stderr);
    return 1;
  }

  const std::string responses = R"({"note":"bench 0-1"})";
  std::atomic<long> done{0};
  std::atomic<bool> failed{false};
  const auto until = std::chrono::steady_clock::now() + seconds;
  const auto run =
      static_cast<unsigned long long>(std::chrono::steady_clock::now().time_since_epoch().count());
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      for (long n = 0; std::chrono::steady_clock::now() < until; ++n) {
        // 64 hex characters, like a chain hash.
        char key[65];
        std::snprintf(key, sizeof key, "%016llx%016x%032lx", run, static_cast<unsigned>(t),
                      static_cast<unsigned long>(n));
        const std::string event = R"({"chain_hash":")" + std::string(key) +
                                  R"(","parent_hashes":[],"question_id":"/about",)"
                                  R"("alternative":"Leave feedback","responses":)" +
                                  responses + R"(,"timestamp_ms":1765700000000})";
        const std::string node = R"({"question_id":"/about","timestamp_ms":1765700000000})";
        const std::string answer = R"({"id":")" + std::string(key) +
                                   R"(","question_id":"/about","alternative":"Leave feedback",)"
                                   R"("responses":)" +
                                   responses +
                                   R"(,"state":"received","submitted_ms":1765700000000,)"
                                   R"("decided_ms":null,"decided_by":null})";
        const std::string stored_event =
            R"({"id":"0b0e5a52-8d6f-4a8e-9a31-)" + std::string(key).substr(52) +
            R"(","aggregate_type":"bench_answers","aggregate_id":")" + std::string(key) +
            R"(","event_type":"received","payload":)" + responses +
            R"(,"occurred_at_ms":1765700000000,"sequence":0})";
        const bool ok =
            ventrel::nats::publish(*client, "ventrel.answers.submitted", event).has_value() &&
            ventrel::nats::put_value(*chains, key, node).has_value() &&
            ventrel::nats::put_value(*answers, key, answer).has_value() &&
            ventrel::nats::publish_to_stream(*client, "events.bench_answers." + std::string(key),
                                             stored_event, std::string(key), 0)
                .has_value();
        if (!ok) {
          failed = true;
          return;
        }
        done.fetch_add(1, std::memory_order_relaxed);
      }
      nats_ReleaseThreadMemory();
    });
  }
  for (auto& worker : workers) worker.join();
  if (failed) {
    std::fputs("a NATS operation failed\n", stderr);
    return 1;
  }
  std::printf("%.0f\n", static_cast<double>(done.load()) / static_cast<double>(seconds.count()));
  return 0;
}
