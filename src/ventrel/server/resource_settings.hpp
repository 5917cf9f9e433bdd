#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

// The shared services below are resource's own; the frame only carries them, so it names
// them without including their definitions.
namespace ventrel::resource {
class JqPool;
class FetchGate;
class Listings;
}  // namespace ventrel::resource

namespace ventrel::server {

// Bounds on outgoing fetches of resources (Gitea listings and https URLs).
struct FetchSettings {
  // For the whole fetch, redirects included.
  std::chrono::milliseconds timeout{10'000};
  std::size_t max_body_bytes = 8u << 20;
  // A PEM file of certificate authorities trusted beside the system's; empty for none.
  std::string extra_ca_file;
};

// Bounds on jq filters, which come from content and run in worker processes.
struct JqSettings {
  unsigned workers = 2;
  std::chrono::milliseconds timeout{2'000};
  std::size_t memory_bytes = 256u << 20;
  std::size_t max_output_bytes = 8u << 20;
  // The worker program; empty: "ventrel-jq-worker" beside the running program.
  std::string worker_path;
};

// Bounds on reading a whole key-value bucket for a resource without a key.
struct ListSettings {
  std::size_t max_entries = 100'000;
  std::size_t max_bytes = 32u << 20;  // the values' bytes together
  // Buckets followed by a live view at once (the least recently listed let go first); 0:
  // none, every listing reads its bucket.
  std::size_t max_views = 16;
};

// What the host decides about resources; the defaults suit a process that sets nothing.
struct ResourceSettings {
  FetchSettings fetch;
  ListSettings list;
  // Shared by every copy of the state; null: a process-wide pool with default settings.
  std::shared_ptr<resource::JqPool> jq;
  // Bounds the fetches (Gitea listings, https URLs) running and waiting at once, shared by
  // every copy of the state; null: no bound.
  std::shared_ptr<resource::FetchGate> gate = nullptr;
  // What listings of whole buckets keep between calls, shared by every copy of the state;
  // null: nothing is kept.
  std::shared_ptr<resource::Listings> listings = nullptr;
};

}  // namespace ventrel::server
