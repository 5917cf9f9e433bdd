#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "ventrel/support/error.hpp"

namespace ventrel::resource {

// The failure of a fetch turned away because as many as allowed are running or waiting.
inline constexpr std::string_view kFetchesBusy =
    "too many resource fetches in progress; try again shortly";

// A bulkhead for outgoing fetches: at most `concurrency` run at once and at most
// `queue_limit` more wait for a place, so slow outside servers hold only that many of the
// threads that run requests; a fetch beyond them is turned away at once.
class FetchGate {
 public:
  FetchGate(unsigned concurrency, std::size_t queue_limit)
      : concurrency_(concurrency == 0 ? 1 : concurrency), queue_limit_(queue_limit) {}
  FetchGate(const FetchGate&) = delete;
  FetchGate& operator=(const FetchGate&) = delete;

  // A place among the running fetches, given back when it goes.
  class Place {
   public:
    explicit Place(FetchGate* gate) : gate_(gate) {}
    Place(Place&& other) noexcept : gate_(std::exchange(other.gate_, nullptr)) {}
    Place& operator=(Place&&) = delete;
    ~Place() {
      if (gate_ != nullptr) gate_->leave();
    }

   private:
    FetchGate* gate_;
  };

  // Waits for a place until `deadline`; fails with `kFetchesBusy` when the queue is full or
  // no place came free in time.
  [[nodiscard]] Result<Place> enter(std::chrono::steady_clock::time_point deadline);

  [[nodiscard]] std::size_t running() const;
  [[nodiscard]] std::size_t waiting() const;

 private:
  void leave();

  const unsigned concurrency_;
  const std::size_t queue_limit_;
  mutable std::mutex mutex_;
  std::condition_variable freed_;
  std::size_t running_ = 0;
  std::size_t waiting_ = 0;
};

}  // namespace ventrel::resource
