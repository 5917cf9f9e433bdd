#pragma once

// Work that failed for a reason that may pass (the store away or not answering), tried again
// on a thread of its own until it succeeds or its time is up. Bounded in the number of tasks
// it holds; the thread starts with the first task.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace ventrel::support {

class RetryQueue {
 public:
  struct Limits {
    std::size_t tasks = 10'000;
    std::chrono::milliseconds first_wait{250};  // before the first try; doubled after each
    std::chrono::milliseconds longest_wait{5'000};
    std::chrono::seconds give_up{600};  // after the task was added
  };
  // True when done; false to be tried again.
  using Task = std::function<bool()>;

  RetryQueue() : RetryQueue(Limits{}) {}
  // `at_thread_end` runs on the queue's thread as it ends (to release what libraries keep
  // per thread).
  explicit RetryQueue(Limits limits, std::function<void()> at_thread_end = {});
  RetryQueue(const RetryQueue&) = delete;
  RetryQueue& operator=(const RetryQueue&) = delete;
  ~RetryQueue();  // drops what is left and stops the thread

  // False, and nothing kept, when the queue is full. `gave_up` runs once if the task is still
  // not done when its time is up.
  bool add(Task task, std::function<void()> gave_up = {});
  [[nodiscard]] std::size_t pending() const;

 private:
  struct Entry {
    Task task;
    std::function<void()> gave_up;
    std::chrono::steady_clock::time_point next;
    std::chrono::milliseconds wait;
    std::chrono::steady_clock::time_point deadline;
  };
  void run();

  Limits limits_;
  std::function<void()> at_thread_end_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Entry> entries_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace ventrel::support
