/*
 * Resolves a host name, either directly on the calling thread or, when there is a deadline, on a
 * detached thread that shares a `Pending` with the waiting caller. Whichever side takes the
 * `Pending` mutex first decides the outcome: an answer is handed over, or the caller gives up and
 * the late answer is freed by its thread.
 */
#include "ventrel/resource/name_lookup.hpp"

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

namespace ventrel::resource {

namespace {

// Lookups still running after their caller stopped waiting: beyond this many, a resolver
// that never answers would pile up threads.
constexpr int kMaxAbandoned = 64;
// Raised by a caller that gives up and lowered by its thread once the resolver returns. Both
// happen under that lookup's mutex, so the raise comes first and the count can't drop below zero.
std::atomic<int> abandoned{0};

Result<AddrInfoList> blocking_lookup(const std::string& name, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int rc = getaddrinfo(name.c_str(), std::to_string(port).c_str(), &hints, &found);
  if (rc != 0) return fail(rc == EAI_SYSTEM ? std::strerror(errno) : gai_strerror(rc));
  return AddrInfoList(found);
}

struct Pending {
  std::mutex mutex;
  std::condition_variable done;
  std::optional<Result<AddrInfoList>> answer;
  bool given_up = false;
};

}  // namespace

Result<AddrInfoList> lookup_name(const std::string& name, std::uint16_t port,
                                 std::optional<std::chrono::steady_clock::time_point> deadline) {
  if (!deadline) return blocking_lookup(name, port);
  if (*deadline <= std::chrono::steady_clock::now())
    return fail("no answer within the fetch's time limit");
  if (abandoned.load() >= kMaxAbandoned) return fail("too many name lookups without an answer");
  auto pending = std::make_shared<Pending>();
  try {
    // Captures by value, because the thread may outlive the caller and its arguments.
    std::thread([pending, name, port] {
      auto answer = blocking_lookup(name, port);
      const std::lock_guard lock(pending->mutex);
      if (pending->given_up) {
        abandoned.fetch_sub(1);
        return;
      }
      pending->answer = std::move(answer);
      pending->done.notify_one();
    }).detach();
  } catch (const std::system_error& e) {
    return fail(std::string("cannot start the lookup: ") + e.what());
  }
  std::unique_lock lock(pending->mutex);
  // The predicate also covers an answer stored before the wait began, whose notification nobody
  // heard.
  if (pending->done.wait_until(lock, *deadline, [&] { return pending->answer.has_value(); }))
    return std::move(*pending->answer);
  pending->given_up = true;
  abandoned.fetch_add(1);
  return fail("no answer within the fetch's time limit");
}

}  // namespace ventrel::resource
