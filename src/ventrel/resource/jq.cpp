/*
 * Runs jq filters in a bounded pool of child processes, each tied to the server by one socket
 * pair. `run_encoded` takes a worker with `acquire`, writes lengths, filter and input with
 * `send_all`, reads one framed reply with `read_reply` and gives the worker back through
 * `release`. A worker whose exchange failed is killed and its place freed, so that a later
 * `acquire` can spawn another. `mutex_` guards `idle_` and `live_`, while spawning, stopping and
 * talking to a worker happen outside it. A worker serves one caller at a time, so its channel
 * needs no lock.
 */
#include "ventrel/resource/jq.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <span>

#include "ventrel/support/json_depth.hpp"

namespace ventrel::resource {

namespace {

using Clock = std::chrono::steady_clock;

// Looks beside the running executable. If that link cannot be read, the bare name is left, which
// `posix_spawn` takes relative to the working directory, as it does not search PATH.
std::string default_worker_path() {
  std::error_code ec;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return "ventrel-jq-worker";
  return (self.parent_path() / "ventrel-jq-worker").string();
}

// Callers take zero as expired, and less than a millisecond already rounds to it. Negative values
// are cut off because `poll` would wait without end on them.
int remaining_ms(Clock::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(left);
}

// False when the deadline passes or the worker's end of the channel is gone. The parts go
// out in one call when the channel has room for them, so the worker wakes once.
bool send_all(int fd, std::span<iovec> parts, Clock::time_point deadline) {
  // The caller's `iovec` array is used as the cursor: sent parts are dropped from the front and a
  // half-sent one is moved on in place, so the array cannot be used for a second send.
  for (;;) {
    while (!parts.empty() && parts.front().iov_len == 0) parts = parts.subspan(1);
    if (parts.empty()) return true;
    msghdr message{};
    message.msg_iov = parts.data();
    message.msg_iovlen = parts.size();
    // Without MSG_NOSIGNAL, writing to a dead worker would raise SIGPIPE in the server instead of
    // returning an error.
    const ssize_t n = sendmsg(fd, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      auto sent = static_cast<std::size_t>(n);
      // With parts of 8, 5 and 100 bytes and 10 sent, the first is dropped and the second goes on
      // at offset 2 with 3 bytes left.
      while (sent >= parts.front().iov_len) {
        sent -= parts.front().iov_len;
        parts = parts.subspan(1);
        if (parts.empty()) return true;
      }
      parts.front().iov_base = static_cast<char*>(parts.front().iov_base) + sent;
      parts.front().iov_len -= sent;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{fd, POLLOUT, 0};
      const int timeout = remaining_ms(deadline);
      if (timeout == 0 || poll(&p, 1, timeout) == 0) return false;
      continue;
    }
    return false;
  }
}

constexpr std::size_t kReplyHead = 5;  // u8 kind, u32 length of the text after it
// A kind byte above this makes the reply malformed; `run_encoded` gives the kinds their meaning.
constexpr unsigned char kLastKind = 4;

// `Closed` also stands for a failed `recv`, not just for the worker's end being gone.
enum class ReadEnd { Done, Timeout, Closed, Malformed };

// `text` points into the buffer given to `read_reply` and is valid only until that buffer changes.
struct Reply {
  char kind = 0;
  std::string_view text;
};

// Reads one reply into `buffer`: usually in one call, as the worker writes it in one. The
// first call waits in the kernel, for the channel's receive timeout at most (the pool's
// time limit, set when the worker starts), which saves a poll per reply; any more wait in
// poll until the deadline.
ReadEnd read_reply(int fd, std::string& buffer, std::size_t max_text, Clock::time_point deadline,
                   Reply& reply) {
  constexpr std::size_t kInitial = std::size_t{64} << 10;
  if (buffer.size() < kInitial) buffer.resize(kInitial);
  std::size_t have = 0;
  std::size_t total = 0;  // not known before the head has arrived
  int flags = 0;
  for (;;) {
    const ssize_t n = recv(fd, buffer.data() + have, buffer.size() - have, flags);
    // Only the first call may block; from here on `poll` does the waiting, against the caller's
    // deadline.
    flags = MSG_DONTWAIT;
    if (n > 0) {
      have += static_cast<std::size_t>(n);
      if (total == 0 && have >= kReplyHead) {
        std::uint32_t length = 0;
        // The length sits at the odd offset 1, so it is copied out rather than read through a cast
        // pointer. It is in the machine's own byte order.
        std::memcpy(&length, buffer.data() + 1, sizeof length);
        // Checked before the buffer grows, so that a bad length cannot ask for a huge allocation.
        if (static_cast<unsigned char>(buffer[0]) > kLastKind || length > max_text)
          return ReadEnd::Malformed;
        // A text of 7 bytes makes a total of 12, head included.
        total = kReplyHead + length;
        if (buffer.size() < total) buffer.resize(total);
      }
      if (total != 0 && have > total) return ReadEnd::Malformed;  // more than one reply
      // `have` is at least 1 here, so it cannot match a total that is still unknown and zero.
      if (have == total) break;
      continue;
    }
    if (n == 0 || (errno != EINTR && errno != EAGAIN)) return ReadEnd::Closed;
    if (errno == EINTR) continue;
    pollfd p{fd, POLLIN, 0};
    const int timeout = remaining_ms(deadline);
    if (timeout == 0) return ReadEnd::Timeout;
    const int ready = poll(&p, 1, timeout);
    if (ready == 0) return ReadEnd::Timeout;
  }
  reply.kind = buffer[0];
  reply.text = std::string_view(buffer).substr(kReplyHead, total - kReplyHead);
  return ReadEnd::Done;
}

// Replies are read into a buffer of the calling thread, kept between calls unless a large
// reply made it large, so the worker goes back to the pool before its reply is parsed.
std::string& reply_buffer() {
  thread_local std::string buffer;
  return buffer;
}

// Swapping with an empty string gives the memory back, which `clear` would not. Call it only when
// no `Reply` text is needed any more.
void trim_reply_buffer() {
  if (auto& buffer = reply_buffer(); buffer.size() > (std::size_t{1} << 20))
    std::string().swap(buffer);
}

std::string runtime_error(std::string_view reason) {
  return "jq filter runtime error: " + std::string(reason);
}

}  // namespace

// The path is read from `settings_`, not from the moved-from parameter, so `settings_` must stay
// declared before `worker_path_`.
JqPool::JqPool(JqSettings settings)
    : settings_(std::move(settings)),
      worker_path_(settings_.worker_path.empty() ? default_worker_path() : settings_.worker_path) {
  // With no workers allowed, `acquire` would wait forever.
  if (settings_.workers == 0) settings_.workers = 1;
  // A receive timeout of zero would mean none at all.
  if (settings_.timeout < std::chrono::milliseconds(1))
    settings_.timeout = std::chrono::milliseconds(1);
}

// Stops idle workers only; those held by callers are not in the list, so calls must have ended
// before the pool goes.
JqPool::~JqPool() {
  for (auto& worker : idle_) stop(worker);
}

// New workers stay out of `idle_` until the loop ends. If one fails to start, those already
// started are kept for use.
Status JqPool::start() {
  std::vector<Worker> started;
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (live_ >= settings_.workers) break;
      // The place is counted before the lock is let go, so that an `acquire` running alongside
      // cannot push the pool past its limit.
      ++live_;
    }
    auto worker = spawn();
    if (!worker) {
      std::lock_guard lock(mutex_);
      --live_;
      for (auto& w : started) idle_.push_back(w);
      return std::unexpected(worker.error());
    }
    started.push_back(*worker);
  }
  std::lock_guard lock(mutex_);
  for (auto& w : started) idle_.push_back(w);
  available_.notify_all();
  return {};
}

Result<JqPool::Worker> JqPool::spawn() const {
  int channel[2];
  // Close-on-exec keeps both ends out of other programs; the worker gets its end only as the
  // copies made on its standard input and output.
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, channel) != 0)
    return fail("cannot start the jq worker: " + std::string(std::strerror(errno)));
  const auto timeout_us = std::chrono::duration_cast<std::chrono::microseconds>(settings_.timeout);
  // A timeout of 1500 ms becomes 1 second and 500000 microseconds.
  const timeval receive_timeout{static_cast<time_t>(timeout_us.count() / 1'000'000),
                                static_cast<suseconds_t>(timeout_us.count() % 1'000'000)};
  if (setsockopt(channel[0], SOL_SOCKET, SO_RCVTIMEO, &receive_timeout, sizeof receive_timeout) !=
      0) {
    // Saved first, as `close` may change `errno`.
    const int error = errno;
    close(channel[0]);
    close(channel[1]);
    return fail("cannot start the jq worker: " + std::string(std::strerror(error)));
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, channel[1], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, channel[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  // The worker must not stop with the server's terminal signals before the server does.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // Blocked and ignored signals are passed on through exec; an empty mask and default actions keep
  // the server's settings from reaching the worker.
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);
  sigset_t defaults;
  sigfillset(&defaults);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  // The worker does its own exit when its self-timer runs out: a little after the deadline.
  const auto self_timeout = settings_.timeout.count() * 2 + 1000;
  // The worker takes these by position. With a timeout of 2000 ms the last one is 2000 * 2 + 1000
  // = 5000.
  std::string args[] = {worker_path_, std::to_string(settings_.memory_bytes),
                        std::to_string(settings_.max_output_bytes), std::to_string(self_timeout)};
  char* argv[] = {args[0].data(), args[1].data(), args[2].data(), args[3].data(), nullptr};
  char* envp[] = {nullptr};  // the server's environment holds secrets
  pid_t pid = -1;
  // The error comes back as the return value, not in `errno`.
  const int rc = posix_spawn(&pid, worker_path_.c_str(), &actions, &attributes, argv, envp);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  // The server must not keep the worker's end open, or it would never see the channel close when
  // the worker dies.
  close(channel[1]);
  if (rc != 0) {
    close(channel[0]);
    return fail("cannot start the jq worker " + worker_path_ + ": " + std::strerror(rc));
  }
  return Worker{pid, channel[0]};
}

void JqPool::stop(Worker& worker) {
  if (worker.pid > 0) {
    kill(worker.pid, SIGKILL);
    // Waiting for the killed child removes its process entry; a signal may interrupt the wait, so
    // it is repeated.
    while (waitpid(worker.pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  if (worker.fd >= 0) close(worker.fd);
  // Makes a second `stop` do nothing, which `run_encoded` relies on when it stops a worker and
  // then releases it as unhealthy.
  worker = {};
}

unsigned JqPool::busy() const {
  std::lock_guard lock(mutex_);
  // `live_` counts idle workers too: 4 live and 3 idle make 1 busy.
  return live_ - static_cast<unsigned>(idle_.size());
}

Result<JqPool::Worker> JqPool::acquire() {
  {
    std::unique_lock lock(mutex_);
    // This wait has no time limit of its own; the filter's deadline starts only once a worker is
    // held.
    available_.wait(lock, [&] { return !idle_.empty() || live_ < settings_.workers; });
    if (!idle_.empty()) {
      const Worker worker = idle_.back();
      idle_.pop_back();
      return worker;
    }
    ++live_;
  }
  auto worker = spawn();
  if (!worker) {
    std::lock_guard lock(mutex_);
    // Gives back the place taken above and wakes another waiter, who may now try to spawn.
    --live_;
    available_.notify_one();
  }
  return worker;
}

void JqPool::release(Worker worker, bool healthy) {
  // Done before locking, as it waits for the process to end and would hold up other callers.
  if (!healthy) stop(worker);
  {
    std::lock_guard lock(mutex_);
    if (healthy) {
      idle_.push_back(worker);
    } else {
      // No replacement is started here; the next `acquire` that finds no idle worker does that.
      --live_;
    }
  }
  // After unlocking: the caller woken does not block at once on the lock held here.
  available_.notify_one();
}

Result<json::Value> JqPool::run(std::string_view filter, const json::Value& input) {
  return run_encoded(filter, json::dump(input));
}

Result<json::Value> JqPool::run_encoded(std::string_view filter, std::string_view text) {
  // The lengths travel as 32-bit numbers, so a longer text could not be framed.
  if (filter.size() > UINT32_MAX || text.size() > UINT32_MAX)
    return fail("internal: re-parsing json for jq: input too large");
  auto worker = acquire();
  if (!worker) return fail(runtime_error(worker.error().message));

  const auto deadline = Clock::now() + settings_.timeout;
  const std::uint32_t lengths[2] = {static_cast<std::uint32_t>(filter.size()),
                                    static_cast<std::uint32_t>(text.size())};
  // `sendmsg` only reads these bytes; the casts are there because `iovec` has no const form.
  iovec request[] = {{const_cast<std::uint32_t*>(lengths), sizeof lengths},
                     {const_cast<char*>(filter.data()), filter.size()},
                     {const_cast<char*>(text.data()), text.size()}};

  const auto broken = [&](ReadEnd end) -> Result<json::Value> {
    std::string reason;
    if (end == ReadEnd::Timeout) {
      reason =
          "the filter did not finish within " + std::to_string(settings_.timeout.count()) + " ms";
      stop(*worker);
    } else if (end == ReadEnd::Malformed) {
      reason = "the filter's process gave a malformed answer";
      stop(*worker);
    } else {
      int status = 0;
      // If the worker has already ended, the signal changes nothing and `waitpid` still reports
      // how it ended. SIGKILL in the status is therefore ambiguous, as it may be this one, and
      // gets the general message below.
      kill(worker->pid, SIGKILL);
      while (waitpid(worker->pid, &status, 0) < 0 && errno == EINTR) {
      }
      // The child is already waited for and its pid may be used again, so `release` must only
      // close the channel.
      worker->pid = -1;
      // The worker's own exit status when it cannot confine itself (jq_worker/confine.hpp).
      constexpr int kNotConfined = 3;
      reason = WIFEXITED(status) && WEXITSTATUS(status) == kNotConfined
                   ? std::string(
                         "the filter's process could not give up root or install its "
                         "system-call filter")
               : WIFSIGNALED(status) && WTERMSIG(status) != SIGKILL
                   ? "the filter's process ended by signal " + std::to_string(WTERMSIG(status)) +
                         " (" + strsignal(WTERMSIG(status)) + "), over its memory limit of " +
                         std::to_string(settings_.memory_bytes >> 20) + " MiB or another limit"
                   : "the filter's process ended: over its memory limit of " +
                         std::to_string(settings_.memory_bytes >> 20) + " MiB or another limit";
    }
    release(*worker, false);
    trim_reply_buffer();
    return fail(runtime_error(reason));
  };

  // `send_all` does not say why it failed; the clock decides between a timeout and a closed
  // channel.
  if (!send_all(worker->fd, request, deadline))
    return broken(Clock::now() >= deadline ? ReadEnd::Timeout : ReadEnd::Closed);
  Reply reply;
  // The worker keeps its outputs within the limit; its messages add a little.
  if (const auto end = read_reply(worker->fd, reply_buffer(), settings_.max_output_bytes + 4096,
                                  deadline, reply);
      end != ReadEnd::Done)
    return broken(end);
  // A filter's own error is still a whole reply, so the worker stays in use. The text lies in this
  // thread's buffer, where the worker's next caller cannot overwrite it.
  release(*worker, true);

  const auto answer = [&]() -> Result<json::Value> {
    switch (reply.kind) {
      case 0: {
        // The array of outputs is one level more than each output may nest.
        if (json::nests_deeper_than(reply.text, json::kMaxDepth + 1))
          return fail("internal: parsing jq output: an output nests deeper than " +
                      std::to_string(json::kMaxDepth) + " levels");
        // The parser throws on bad text; the exception is turned into a failure here.
        try {
          return json::Value::parse(reply.text.begin(), reply.text.end());
        } catch (const json::Value::exception& e) {
          return fail(std::string("internal: parsing jq output: ") + e.what());
        }
      }
      case 1:
        return fail("jq filter parse error: " + std::string(reply.text));
      case 2:
        return fail("jq filter compile error: " + std::string(reply.text));
      case 3:
        return fail(runtime_error(reply.text));
      // Kind 4 ends up here, as `read_reply` has refused higher ones.
      default:
        return fail("internal: re-parsing json for jq: " + std::string(reply.text));
    }
  }();
  // Only now, since the answer was built from text inside that buffer.
  trim_reply_buffer();
  return answer;
}

Result<json::Value> parse_json(std::string_view text) { return json::parse(text); }

JqPool& jq_pool(const Settings& settings) {
  if (settings.jq) return *settings.jq;
  // Made once, at the first call that needs it, even with several threads calling; its workers
  // start on demand, as the constructor spawns none.
  static JqPool shared{JqSettings{}};
  return shared;
}

Result<json::Value> apply_jq(JqPool& pool, std::string_view filter, const json::Value& input) {
  return pool.run(filter, input);
}

Result<json::Value> apply_jq(std::string_view filter, const json::Value& input) {
  return apply_jq(jq_pool(Settings{}), filter, input);
}

}  // namespace ventrel::resource
