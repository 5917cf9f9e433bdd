#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "ventrel/resource/settings.hpp"
#include "ventrel/support/error.hpp"
#include "ventrel/support/json.hpp"

namespace ventrel::resource {

// Worker processes that run jq filters. Filters come from content: each runs in a process
// with an empty environment, no files, no modules, not as root, under a system-call filter
// (no network, no file opens), with bounded memory and output, and is killed when it
// overruns its time; a killed or crashed worker is replaced by a fresh one. Callers wait
// for a free worker. Thread-safe.
class JqPool {
 public:
  explicit JqPool(JqSettings settings);
  ~JqPool();
  JqPool(const JqPool&) = delete;
  JqPool& operator=(const JqPool&) = delete;

  // The JSON array of the filter's outputs on `input`, or a failure with the message of
  // its kind ("jq filter parse error: …", "jq filter compile error: …",
  // "jq filter runtime error: …", "internal: …").
  [[nodiscard]] Result<json::Value> run(std::string_view filter, const json::Value& input);
  // The same, with the input already written as compact JSON text.
  [[nodiscard]] Result<json::Value> run_encoded(std::string_view filter, std::string_view text);

  // Starts every worker now, so that a missing worker program shows at start-up.
  [[nodiscard]] Status start();

  [[nodiscard]] const JqSettings& settings() const { return settings_; }

  // Workers that are not idle: held by callers for their filters, or being started.
  [[nodiscard]] unsigned busy() const;

 private:
  struct Worker {
    pid_t pid = -1;
    int fd = -1;
  };
  [[nodiscard]] Result<Worker> acquire();
  void release(Worker worker, bool healthy);
  [[nodiscard]] Result<Worker> spawn() const;
  static void stop(Worker& worker);

  JqSettings settings_;
  std::string worker_path_;
  mutable std::mutex mutex_;
  std::condition_variable available_;
  std::vector<Worker> idle_;
  unsigned live_ = 0;
};

// Parses a value from outside. Values are written out and handed to jq, both recursively:
// their nesting is kept to the parser's limit (json::kMaxDepth), which neither trips over.
[[nodiscard]] Result<json::Value> parse_json(std::string_view text);

// The pool of `settings`, or else one shared by the process with default settings.
[[nodiscard]] JqPool& jq_pool(const Settings& settings);

// Shapes `input` with a jq filter: the JSON array of its outputs, in order.
[[nodiscard]] Result<json::Value> apply_jq(JqPool& pool, std::string_view filter,
                                           const json::Value& input);
[[nodiscard]] Result<json::Value> apply_jq(std::string_view filter, const json::Value& input);

}  // namespace ventrel::resource
