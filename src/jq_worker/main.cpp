// ventrel-jq-worker: runs jq filters from content for ventrel-server, one request at a
// time, in a process of its own so that a filter that loops, recurses without end or
// exhausts memory is stopped by the kernel or killed by the server without harm.
//
//   ventrel-jq-worker MEMORY_BYTES MAX_OUTPUT_BYTES SELF_TIMEOUT_MS
//
// Requests on standard input: u32 filter length, u32 input length, filter text, input JSON.
// Replies on standard output: u8 kind, u32 length, text. Kinds: 0 the outputs as a JSON
// array, 1 syntax error, 2 compile error, 3 runtime error, 4 input not readable.
// Standard error is discarded by the server. The environment is expected to be empty.
// A request still running after SELF_TIMEOUT_MS ends the process (after half of it at the
// earliest), so that it does not outlive a server that is gone.
// Before the first request the worker gives up root (for nobody) and installs a system-call
// filter (jq_worker/confine.hpp); it exits with status 3 when it cannot. Filters that would
// load modules or data files are refused when they compile.

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <list>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "jq_worker/confine.hpp"
#include "jq_worker/directives.hpp"

extern "C" {
#include <jq.h>
}

namespace {

enum Kind : std::uint8_t { kOk = 0, kSyntax = 1, kCompile = 2, kRuntime = 3, kInput = 4 };

bool read_exact(char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = read(STDIN_FILENO, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool write_exact(const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = write(STDOUT_FILENO, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

constexpr std::size_t kRequestHead = 8;
constexpr std::size_t kReplyHead = 5;

// One request in and one reply out at a time, each in buffers kept from one request to the
// next. The server waits for each reply before it sends again, so a request arrives whole in
// one read unless it is larger than the buffer, and a reply leaves in one write: the server
// wakes once per answer.
class Channel {
 public:
  Channel() : in_(std::size_t{64} << 10, '\0') {}

  // The next request's filter and input, or false once the server has closed the channel
  // (or sent more than one request at once, which it never does).
  bool read(std::string_view& filter, std::string_view& input) {
    std::size_t have = 0;
    while (have < kRequestHead) {
      const ssize_t n = ::read(STDIN_FILENO, in_.data() + have, in_.size() - have);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      have += static_cast<std::size_t>(n);
    }
    std::uint32_t lengths[2];
    std::memcpy(lengths, in_.data(), sizeof lengths);
    const std::size_t total = kRequestHead + std::size_t{lengths[0]} + lengths[1];
    if (have > total) return false;
    if (in_.size() < total) in_.resize(total);
    if (!read_exact(in_.data() + have, total - have)) return false;
    filter = std::string_view(in_).substr(kRequestHead, lengths[0]);
    input = std::string_view(in_).substr(kRequestHead + lengths[0], lengths[1]);
    return true;
  }

  // The body of the next reply, to be filled and then sent with `send`.
  std::string& body() {
    out_.resize(kReplyHead);
    return out_;
  }
  [[nodiscard]] std::size_t body_size() const { return out_.size() - kReplyHead; }

  bool send(Kind kind) {
    const auto length = static_cast<std::uint32_t>(body_size());
    out_[0] = static_cast<char>(kind);
    std::memcpy(out_.data() + 1, &length, sizeof length);
    return write_exact(out_.data(), out_.size());
  }

  bool reply(Kind kind, std::string_view text) {
    body().append(text);
    return send(kind);
  }

 private:
  std::string in_;
  std::string out_;
};

std::string take_string(jv value) {
  std::string text = jv_string_value(value);
  jv_free(value);
  return text;
}

// The engine's own prefix, and the line break it ends some messages with.
std::string trimmed(std::string text) {
  constexpr std::string_view kPrefix = "jq: error: ";
  if (text.starts_with(kPrefix)) text.erase(0, kPrefix.size());
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

// `input` and `inputs` find nothing: a filter reads only the value it is given.
jv no_more_inputs(jq_state*, void*) { return jv_invalid(); }

// `debug` messages go nowhere.
void ignore_debug(void*, jv message) { jv_free(message); }

// Compile diagnostics arrive through the error callback; the first names the problem.
void collect_error(void* data, jv message) {
  auto* errors = static_cast<std::string*>(data);
  if (errors->empty()) {
    errors->assign(jv_get_kind(message) == JV_KIND_STRING
                       ? std::string(jv_string_value(message))
                       : take_string(jv_dump_string(jv_copy(message), 0)));
  }
  jv_free(message);
}

struct Compiled {
  jq_state* jq = nullptr;
};

// Compiled programs by filter text, the most recently used first. Starting a program
// resets all of the interpreter's run state, so a reused program gives what a fresh
// compile gives; programs whose run ended abnormally are dropped all the same.
class Cache {
 public:
  static constexpr std::size_t kCapacity = 32;

  ~Cache() {
    for (auto& [filter, compiled] : order_) jq_teardown(&compiled.jq);
  }

  // The program, or the kind and text of the failure to build it.
  std::pair<jq_state*, std::pair<Kind, std::string>> get(std::string_view filter) {
    if (const auto it = index_.find(filter); it != index_.end()) {
      order_.splice(order_.begin(), order_, it->second);
      return {it->second->second.jq, {}};
    }
    // With no module search path they would find nothing, but a directive can name where
    // to look.
    if (const auto word = ventrel::jq_worker::module_loading_word(filter))
      return {
          nullptr,
          {kCompile, std::string(*word) + " is not allowed: a filter loads no modules or data"}};
    Compiled compiled;
    compiled.jq = jq_init();
    if (compiled.jq == nullptr) return {nullptr, {kRuntime, "cannot allocate the jq engine"}};
    // No module search path: include and import find nothing.
    jq_set_attr(compiled.jq, jv_string("JQ_LIBRARY_PATH"), jv_array());
    // jq 1.6 leaves these callbacks and the out-of-memory handler unset (not null) in a new
    // state: set them before any run. Out of memory, the engine then aborts.
    jq_set_input_cb(compiled.jq, &no_more_inputs, nullptr);
    jq_set_debug_cb(compiled.jq, &ignore_debug, nullptr);
    jq_set_nomem_handler(compiled.jq, nullptr, nullptr);
    std::string errors;
    jq_set_error_cb(compiled.jq, &collect_error, &errors);
    const int ok = jq_compile(compiled.jq, std::string(filter).c_str());
    // Later diagnostics go to standard error, which the server discards.
    jq_set_error_cb(compiled.jq, nullptr, nullptr);
    if (!ok) {
      jq_teardown(&compiled.jq);
      if (errors.empty()) errors = "the filter does not compile";
      const bool syntax = errors.find("syntax error") != std::string::npos;
      return {nullptr, {syntax ? kSyntax : kCompile, trimmed(std::move(errors))}};
    }
    if (order_.size() == kCapacity) drop(std::prev(order_.end())->first);
    order_.emplace_front(filter, compiled);
    index_.emplace(order_.front().first, order_.begin());
    return {compiled.jq, {}};
  }

  void drop(std::string_view filter) {
    const auto it = index_.find(filter);
    if (it == index_.end()) return;
    jq_teardown(&it->second->second.jq);
    order_.erase(it->second);
    index_.erase(it);
  }

 private:
  std::list<std::pair<std::string, Compiled>> order_;
  // Looked up by the filter text where it arrived, without copying it.
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const {
      return std::hash<std::string_view>{}(text);
    }
  };
  std::unordered_map<std::string, std::list<std::pair<std::string, Compiled>>::iterator, Hash,
                     std::equal_to<>>
      index_;
};

std::string runtime_message(jv message) {
  if (jv_get_kind(message) == JV_KIND_STRING) return take_string(message);
  return "(not a string): " + take_string(jv_dump_string(message, 0));
}

// Counts the starts and ends of requests: odd while one runs. A timer armed once looks at it
// periodically and ends the process when the same request is running at two looks in a
// row, so a request costs no system call for it.
std::atomic<std::uint32_t> g_requests{0};
static_assert(std::atomic<std::uint32_t>::is_always_lock_free, "read in a signal handler");

void on_watchdog(int) {
  static std::uint32_t seen = 0;
  const std::uint32_t now = g_requests.load(std::memory_order_relaxed);
  if ((now & 1) != 0 && now == seen) {
    signal(SIGALRM, SIG_DFL);
    raise(SIGALRM);  // delivered, with its default action, when this handler returns
  }
  seen = now;
}

bool start_watchdog(unsigned long long self_timeout_ms) {
  struct sigaction action {};
  action.sa_handler = &on_watchdog;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  if (sigaction(SIGALRM, &action, nullptr) != 0) return false;
  const auto period_ms = std::max<unsigned long long>(self_timeout_ms / 2, 1);
  itimerval timer{};
  timer.it_value.tv_sec = static_cast<time_t>(period_ms / 1000);
  timer.it_value.tv_usec = static_cast<suseconds_t>(period_ms % 1000 * 1000);
  timer.it_interval = timer.it_value;
  return setitimer(ITIMER_REAL, &timer, nullptr) == 0;
}

// Marks the run of one request for the watchdog.
class Running {
 public:
  Running() { g_requests.fetch_add(1, std::memory_order_relaxed); }
  ~Running() { g_requests.fetch_add(1, std::memory_order_relaxed); }
  Running(const Running&) = delete;
  Running& operator=(const Running&) = delete;
};

// Runs `filter` on `input`, replying with its outputs or its failure.
bool run(Channel& channel, Cache& cache, std::string_view filter, std::string_view input,
         std::size_t max_output) {
  jv value = jv_parse_sized(input.data(), static_cast<int>(input.size()));
  if (!jv_is_valid(value)) {
    const std::string message = jv_invalid_has_msg(jv_copy(value))
                                    ? take_string(jv_invalid_get_msg(value))
                                    : (jv_free(value), std::string("invalid JSON"));
    return channel.reply(kInput, message);
  }
  auto [jq, failure] = cache.get(filter);
  if (jq == nullptr) {
    jv_free(value);
    return channel.reply(failure.first, failure.second);
  }

  jq_start(jq, value, 0);
  std::string& outputs = channel.body();
  outputs += '[';
  bool first = true;
  std::optional<std::string> error;
  for (;;) {
    jv result = jq_next(jq);
    if (jq_halted(jq)) {
      jv_free(result);
      error = "halt and halt_error are not supported";
      break;
    }
    if (!jv_is_valid(result)) {
      // Never ask for more after an invalid result: the interpreter asserts.
      if (jv_invalid_has_msg(jv_copy(result))) {
        error = runtime_message(jv_invalid_get_msg(result));
      } else {
        jv_free(result);
      }
      break;
    }
    // Written straight after the outputs before it, with the opening bracket counted.
    const jv dumped = jv_dump_string(result, 0);
    const std::string_view text(jv_string_value(dumped),
                                static_cast<std::size_t>(jv_string_length_bytes(jv_copy(dumped))));
    const bool fits = channel.body_size() + text.size() + 2 <= max_output;
    if (fits) {
      if (!first) outputs += ',';
      first = false;
      outputs += text;
    }
    jv_free(dumped);
    if (!fits) {
      error = "the outputs exceed " + std::to_string(max_output) + " bytes";
      break;
    }
  }
  if (error) {
    cache.drop(filter);
    return channel.reply(kRuntime, *error);
  }
  outputs += ']';
  return channel.send(kOk);
}

bool parse_size(const char* text, unsigned long long& out) {
  char* end = nullptr;
  errno = 0;
  out = std::strtoull(text, &end, 10);
  return errno == 0 && end != text && *end == '\0';
}

}  // namespace

int main(int argc, char** argv) {
  unsigned long long memory = 0, max_output = 0, self_timeout = 0;
  if (argc != 4 || !parse_size(argv[1], memory) || !parse_size(argv[2], max_output) ||
      !parse_size(argv[3], self_timeout))
    return 2;
  // Nothing of the server's but the request channel.
  close_range(3, ~0u, 0);
  prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0);
  prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  const rlimit as{memory, memory};
  const rlimit none{0, 0};
  const rlimit files{8, 8};
  setrlimit(RLIMIT_AS, &as);
  setrlimit(RLIMIT_CORE, &none);
  setrlimit(RLIMIT_FSIZE, &none);
  setrlimit(RLIMIT_NOFILE, &files);
  if (chdir("/") != 0) return 2;
  if (!start_watchdog(self_timeout)) return 2;
  if (const auto failed = ventrel::jq_worker::confine(); !failed.empty()) {
    std::fprintf(stderr, "ventrel-jq-worker: %s\n", failed.c_str());
    return 3;
  }

  Channel channel;
  Cache cache;
  std::string_view filter, input;
  // Ends when the server closes the channel.
  while (channel.read(filter, input)) {
    const Running running;
    if (!run(channel, cache, filter, input, max_output)) return 0;
  }
  return 0;
}
