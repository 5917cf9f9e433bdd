/*
 * One mutex guards the entries and the stop flag, and one condition variable wakes the thread when
 * either changes. The thread takes the entry due soonest, tries it unlocked, and then drops it or
 * puts it back with a longer wait. The destructor sets the flag, wakes the thread and joins it, so
 * it waits for a task that is running.
 */
#include "ventrel/support/retry_queue.hpp"

#include <algorithm>
#include <utility>

namespace ventrel::support {

RetryQueue::RetryQueue(Limits limits, std::function<void()> at_thread_end)
    : limits_(limits), at_thread_end_(std::move(at_thread_end)) {}

RetryQueue::~RetryQueue() {
  {
    const std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
}

bool RetryQueue::add(Task task, std::function<void()> gave_up) {
  {
    const std::lock_guard lock(mutex_);
    if (stopping_ || entries_.size() >= limits_.tasks) return false;
    const auto now = std::chrono::steady_clock::now();
    entries_.push_back(Entry{std::move(task), std::move(gave_up), now + limits_.first_wait,
                             limits_.first_wait, now + limits_.give_up});
    if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
  }
  changed_.notify_all();
  return true;
}

std::size_t RetryQueue::pending() const {
  const std::lock_guard lock(mutex_);
  return entries_.size();
}

void RetryQueue::run() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    if (entries_.empty()) {
      changed_.wait(lock, [this] { return stopping_ || !entries_.empty(); });
      continue;
    }
    const auto soonest = std::ranges::min_element(entries_, {}, &Entry::next);
    const auto when = soonest->next;
    if (std::chrono::steady_clock::now() < when) {
      // An added task or a stop ends this wait early, and the loop then looks for the soonest
      // entry again.
      changed_.wait_until(lock, when);
      continue;
    }
    // Tried without the lock: a task waits on the store.
    Entry entry = std::move(*soonest);
    // While being tried the entry is not in the list, so pending() does not count it.
    entries_.erase(soonest);
    lock.unlock();
    const bool done = entry.task();
    const auto now = std::chrono::steady_clock::now();
    const bool expired = !done && now >= entry.deadline;
    if (expired && entry.gave_up) entry.gave_up();
    lock.lock();
    if (done || expired) continue;
    // With the default limits the waits are 250, 500, 1000, 2000 and 4000 ms, then 5000 each time.
    entry.wait = std::min(entry.wait * 2, limits_.longest_wait);
    entry.next = now + entry.wait;
    entries_.push_back(std::move(entry));
  }
  lock.unlock();
  if (at_thread_end_) at_thread_end_();
}

}  // namespace ventrel::support
