#pragma once

// Starting programs from tests. Every fixture that runs a process goes through `spawn`, so
// each child dies with the test process (parent-death signal), is waited for with a time
// limit, and is stopped by its pid only.

#include <sys/types.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace ventrel::testing {

struct SpawnOptions {
  std::vector<std::string> argv;   // argv[0]: a path, or a name looked up in PATH
  std::filesystem::path cwd = {};  // empty: the test's own
  int stdout_fd = -1;              // -1: /dev/null
  int stderr_fd = -1;              // -1: /dev/null
  // Sent to the child when the test process ends, even by a crash, so that nothing it
  // started outlives it.
  int death_signal = SIGKILL;
  // Fork on the calling thread instead of the process's forking thread: the child then shares
  // that thread's namespaces, and the calling thread must outlive it.
  bool fork_here = false;
  int stdin_fd = -1;  // -1: /dev/null
};

// A started child process. Destroying it while it runs kills it (SIGKILL) and reaps it.
class Child {
 public:
  Child() = default;
  explicit Child(pid_t pid) : pid_(pid) {}
  Child(Child&& other) noexcept : pid_(other.pid_), status_(other.status_) { other.pid_ = -1; }
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  [[nodiscard]] pid_t pid() const { return pid_; }
  // Started and not yet seen to end.
  [[nodiscard]] bool running() const { return pid_ > 0; }
  void signal(int number) const;
  // Its exit status (or 128 + the signal number) once it has ended, else nothing; never waits.
  [[nodiscard]] std::optional<int> poll();
  // Waits for it to end, killing it (SIGKILL) once `limit` has passed; its exit status, also
  // when it had ended before.
  int wait(std::chrono::milliseconds limit = std::chrono::seconds(120));
  // Sends `number`, waits up to `grace`, then kills it; its exit status.
  int stop(int number, std::chrono::milliseconds grace = std::chrono::seconds(10));

 private:
  pid_t pid_ = -1;
  int status_ = -1;  // once it has ended
};

// Starts a program. Throws std::runtime_error when it cannot be started.
[[nodiscard]] Child spawn(const SpawnOptions& options);

struct RunResult {
  int status = -1;  // exit status, or 128 + signal number
  std::string out;
  std::string err;
};

// Runs a program to completion (argv[0] is its path, not searched for), standard input
// closed, capturing both output streams; killed once `limit` has passed.
// `cwd`, when not empty, is the working directory of the child.
RunResult run(const std::vector<std::string>& argv, const std::filesystem::path& cwd = {},
              std::chrono::milliseconds limit = std::chrono::seconds(120));

// The whole text of a file, such as a started program's log; empty when it cannot be read.
[[nodiscard]] std::string read_file(const std::filesystem::path& path);

}  // namespace ventrel::testing
