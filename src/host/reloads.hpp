#pragma once

#include <functional>
#include <mutex>
#include <utility>

namespace host {

// Runs `work` for any number of callers without ever running it twice at once or piling up:
// the first caller runs it; callers that come while it runs leave one more run pending
// (however many they are) and return at once; the running caller then runs that one too.
// Every caller's request is met by a run that starts after it asked.
class Coalesced {
 public:
  explicit Coalesced(std::function<void()> work) : work_(std::move(work)) {}

  void run() {
    {
      const std::lock_guard lock(mutex_);
      if (running_) {
        pending_ = true;
        return;
      }
      running_ = true;
    }
    for (;;) {
      work_();
      const std::lock_guard lock(mutex_);
      running_ = std::exchange(pending_, false);
      if (!running_) return;
    }
  }

 private:
  std::function<void()> work_;
  std::mutex mutex_;
  bool running_ = false;
  bool pending_ = false;
};

}  // namespace host
