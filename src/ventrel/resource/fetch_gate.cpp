/*
 * Admits fetches by counting running and waiting callers under one mutex; the Place that enter()
 * hands out calls leave() when destroyed, which frees the slot and wakes one waiter.
 */
#include "ventrel/resource/fetch_gate.hpp"

namespace ventrel::resource {

Result<FetchGate::Place> FetchGate::enter(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  if (running_ < concurrency_ && waiting_ == 0) {
    ++running_;
    return Place(this);
  }
  if (waiting_ >= queue_limit_) return fail(std::string(kFetchesBusy), ErrorKind::Unavailable);
  ++waiting_;
  // The predicate is tested before sleeping and again at the deadline, so a slot free at either
  // moment is taken.
  const bool placed = freed_.wait_until(lock, deadline, [&] { return running_ < concurrency_; });
  --waiting_;
  if (!placed) return fail(std::string(kFetchesBusy), ErrorKind::Unavailable);
  ++running_;
  return Place(this);
}

void FetchGate::leave() {
  {
    const std::lock_guard lock(mutex_);
    --running_;
  }
  freed_.notify_one();
}

std::size_t FetchGate::running() const {
  const std::lock_guard lock(mutex_);
  return running_;
}

std::size_t FetchGate::waiting() const {
  const std::lock_guard lock(mutex_);
  return waiting_;
}

}  // namespace ventrel::resource
