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

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <list>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

extern "C" {
#include <jq.h>
}

namespace {

enum Kind : std::uint8_t { kOk = 0, kSyntax = 1, kCompile = 2, kRuntime = 3, kInput = 4 };

bool read_exact(void* data, std::size_t size) {
  auto* p = static_cast<char*>(data);
  while (size > 0) {
    const ssize_t n = read(STDIN_FILENO, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool write_exact(const void* data, std::size_t size) {
  const auto* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = write(STDOUT_FILENO, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool reply(Kind kind, std::string_view text) {
  const auto length = static_cast<std::uint32_t>(text.size());
  return write_exact(&kind, 1) && write_exact(&length, 4) && write_exact(text.data(), text.size());
}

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
  std::pair<jq_state*, std::pair<Kind, std::string>> get(const std::string& filter) {
    if (const auto it = index_.find(filter); it != index_.end()) {
      order_.splice(order_.begin(), order_, it->second);
      return {it->second->second.jq, {}};
    }
    Compiled compiled;
    compiled.jq = jq_init();
    if (compiled.jq == nullptr) return {nullptr, {kRuntime, "cannot allocate the jq engine"}};
    // No module search path: include and import find nothing.
    jq_set_attr(compiled.jq, jv_string("JQ_LIBRARY_PATH"), jv_array());
    // jq 1.6 leaves both callbacks unset (not null) in a new state: set them before any run.
    jq_set_input_cb(compiled.jq, &no_more_inputs, nullptr);
    jq_set_debug_cb(compiled.jq, &ignore_debug, nullptr);
    std::string errors;
    jq_set_error_cb(compiled.jq, &collect_error, &errors);
    const int ok = jq_compile(compiled.jq, filter.c_str());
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
    index_[filter] = order_.begin();
    return {compiled.jq, {}};
  }

  void drop(const std::string& filter) {
    const auto it = index_.find(filter);
    if (it == index_.end()) return;
    jq_teardown(&it->second->second.jq);
    order_.erase(it->second);
    index_.erase(it);
  }

 private:
  std::list<std::pair<std::string, Compiled>> order_;
  std::unordered_map<std::string, std::list<std::pair<std::string, Compiled>>::iterator> index_;
};

std::string runtime_message(jv message) {
  if (jv_get_kind(message) == JV_KIND_STRING) return take_string(message);
  return "(not a string): " + take_string(jv_dump_string(message, 0));
}

// Runs `filter` on `input`, replying with its outputs or its failure.
bool run(Cache& cache, const std::string& filter, const std::string& input, std::size_t max_output,
         long self_timeout_ms) {
  jv value = jv_parse_sized(input.data(), static_cast<int>(input.size()));
  if (!jv_is_valid(value)) {
    const std::string message = jv_invalid_has_msg(jv_copy(value))
                                    ? take_string(jv_invalid_get_msg(value))
                                    : (jv_free(value), std::string("invalid JSON"));
    return reply(kInput, message);
  }
  auto [jq, failure] = cache.get(filter);
  if (jq == nullptr) {
    jv_free(value);
    return reply(failure.first, failure.second);
  }

  // Should the server be gone, a filter that never ends still does not outlive it long.
  itimerval timer{};
  timer.it_value.tv_sec = self_timeout_ms / 1000;
  timer.it_value.tv_usec = (self_timeout_ms % 1000) * 1000;
  setitimer(ITIMER_REAL, &timer, nullptr);

  jq_start(jq, value, 0);
  std::string outputs = "[";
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
    const std::string text = take_string(jv_dump_string(result, 0));
    if (outputs.size() + text.size() + 2 > max_output) {
      error = "the outputs exceed " + std::to_string(max_output) + " bytes";
      break;
    }
    if (!first) outputs += ',';
    first = false;
    outputs += text;
  }
  timer = {};
  setitimer(ITIMER_REAL, &timer, nullptr);
  if (error) {
    cache.drop(filter);
    return reply(kRuntime, *error);
  }
  outputs += ']';
  return reply(kOk, outputs);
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

  Cache cache;
  for (;;) {
    std::uint32_t lengths[2];
    if (!read_exact(lengths, sizeof lengths)) return 0;  // the server closed the channel
    std::string filter(lengths[0], '\0'), input(lengths[1], '\0');
    if (!read_exact(filter.data(), filter.size()) || !read_exact(input.data(), input.size()))
      return 0;
    if (!run(cache, filter, input, max_output, static_cast<long>(self_timeout))) return 0;
  }
}
