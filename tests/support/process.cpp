/*
 * Starts child processes and makes sure each is reaped. spawn() prepares the arguments, has the
 * fork done on one long-lived thread unless told otherwise, and hands the pid to a Child. A Child
 * with a positive pid_ still owes a waitpid; poll() and wait() collect the status and reset pid_,
 * after which signals go nowhere. run() adds two pipes and drains them before it waits for the
 * exit.
 */
#include "support/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace ventrel::testing {

namespace {

constexpr auto kPoll = std::chrono::milliseconds(10);

// Follows the shell's convention: exit code 3 stays 3, and death by SIGKILL (9) becomes 137.
int status_of(int raw) { return WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw); }

// The kernel sends a child's parent-death signal when the THREAD that forked it ends, not
// the process. Fixtures start servers from short-lived threads too (std::async), so forks
// happen on this one thread, which lives as long as the process.
class Forker {
 public:
  static Forker& instance() {
    // Never destroyed: its thread may still wait on it while static objects are torn down.
    static auto* forker = new Forker;
    return *forker;
  }

  // Runs `fork_and_exec` on the forking thread; its result.
  pid_t run(const std::function<pid_t()>& fork_and_exec) {
    // The job lives on this stack frame and the queue holds only its address, so this call must
    // not return before `done` is set.
    Job job{&fork_and_exec};
    std::unique_lock lock(mutex_);
    jobs_.push_back(&job);
    // The forking thread and all waiting callers share one condition variable, so notify_one could
    // wake the wrong one.
    wake_.notify_all();
    wake_.wait(lock, [&] { return job.done; });
    return job.pid;
  }

 private:
  struct Job {
    const std::function<pid_t()>* fork_and_exec;
    pid_t pid = -1;
    bool done = false;
  };

  Forker() {
    std::thread([this] {
      std::unique_lock lock(mutex_);
      for (;;) {
        wake_.wait(lock, [&] { return !jobs_.empty(); });
        Job* job = jobs_.front();
        jobs_.pop_front();
        // The fork runs unlocked so that other callers can queue meanwhile. After `done` is set
        // and the lock released, the job may be gone and must not be touched.
        lock.unlock();
        const pid_t pid = (*job->fork_and_exec)();
        lock.lock();
        job->pid = pid;
        job->done = true;
        wake_.notify_all();
      }
    }).detach();
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Job*> jobs_;
};

}  // namespace

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    // A child still held here is killed and reaped first, or its pid would be lost.
    if (pid_ > 0) stop(SIGKILL, std::chrono::milliseconds(0));
    pid_ = other.pid_;
    status_ = other.status_;
    other.pid_ = -1;
  }
  return *this;
}

Child::~Child() {
  if (pid_ > 0) stop(SIGKILL, std::chrono::milliseconds(0));
}

void Child::signal(int number) const {
  if (pid_ > 0) ::kill(pid_, number);
}

std::optional<int> Child::poll() {
  if (pid_ <= 0) return std::nullopt;
  int raw = 0;
  pid_t done = 0;
  while ((done = ::waitpid(pid_, &raw, WNOHANG)) < 0 && errno == EINTR) {
  }
  if (done != pid_) return std::nullopt;
  // Once reaped, the pid may be given to another process, so it is forgotten. A second poll()
  // therefore returns nothing, while wait() and stop() still return the stored status.
  pid_ = -1;
  status_ = status_of(raw);
  return status_;
}

// Checks for the end before the deadline, so a zero limit still reports a child that has already
// ended. For a Child that was never started it returns -1.
int Child::wait(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (pid_ > 0) {
    if (const auto status = poll()) return *status;
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid_, SIGKILL);
      int raw = 0;
      while (::waitpid(pid_, &raw, 0) < 0 && errno == EINTR) {
      }
      pid_ = -1;
      status_ = status_of(raw);
      return status_;
    }
    std::this_thread::sleep_for(kPoll);
  }
  return status_;
}

int Child::stop(int number, std::chrono::milliseconds grace) {
  if (pid_ <= 0) return status_;
  ::kill(pid_, number);
  return wait(grace);
}

Child spawn(const SpawnOptions& options) {
  if (options.argv.empty()) throw std::runtime_error("spawn: no program");
  // Built before the fork, because allocating memory in the child could deadlock on a lock another
  // thread held. The pointers refer to the strings in `options`, which outlive the call.
  std::vector<char*> args;
  for (const auto& a : options.argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // "node" is looked up in PATH; anything with a slash is run as given.
  const bool search = options.argv[0].find('/') == std::string::npos;
  const pid_t parent = ::getpid();
  const std::function<pid_t()> fork_and_exec = [&]() -> pid_t {
    const pid_t pid = ::fork();
    if (pid != 0) return pid;
    // Only async-signal-safe calls between fork and exec.
    ::prctl(PR_SET_PDEATHSIG, options.death_signal);
    // A parent that ended before prctl took effect would never trigger the signal, so the child
    // checks for itself.
    if (::getppid() != parent) ::_exit(126);  // the test process ended already
    const int null_in = ::open("/dev/null", O_RDONLY);
    const int null_out = ::open("/dev/null", O_WRONLY);
    ::dup2(options.stdin_fd >= 0 ? options.stdin_fd : null_in, STDIN_FILENO);
    ::dup2(options.stdout_fd >= 0 ? options.stdout_fd : null_out, STDOUT_FILENO);
    ::dup2(options.stderr_fd >= 0 ? options.stderr_fd : null_out, STDERR_FILENO);
    // Failures from here on appear as exit statuses, 126 for the directory and 127 for the
    // program, not as exceptions from spawn().
    if (!options.cwd.empty() && ::chdir(options.cwd.c_str()) != 0) ::_exit(126);
    if (search)
      ::execvp(args[0], args.data());
    else
      ::execv(args[0], args.data());
    ::_exit(127);
  };
  const pid_t pid = options.fork_here ? fork_and_exec() : Forker::instance().run(fork_and_exec);
  if (pid < 0) throw std::runtime_error("fork failed");
  return Child(pid);
}

RunResult run(const std::vector<std::string>& argv, const std::filesystem::path& cwd,
              std::chrono::milliseconds limit) {
  int out_pipe[2], err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    ::close(out_pipe[0]);
    ::close(out_pipe[1]);
    throw std::runtime_error("pipe failed");
  }
  Child child;
  try {
    // The parent's write ends are closed right after this; while they stayed open, the reads below
    // would never see end of file.
    child = spawn({argv, cwd, out_pipe[1], err_pipe[1]});
  } catch (...) {
    for (const int fd : {out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]}) ::close(fd);
    throw;
  }
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  RunResult result;
  // Both pipes are watched together, since a child blocked on a full stderr pipe would never
  // finish its stdout.
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open_count = 2;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (open_count > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) child.signal(SIGKILL);  // its pipes close as it dies
    // After the limit it polls in 100 ms steps, still collecting what is left in the pipes.
    const int ready = ::poll(fds, 2, left.count() <= 0 ? 100 : static_cast<int>(left.count()));
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[4096];
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(n));
      } else {
        ::close(fds[i].fd);
        // poll() ignores entries with a negative descriptor.
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
  for (const auto& fd : fds)
    if (fd.fd >= 0) ::close(fd.fd);
  // A child can close its streams before it exits, so it gets up to 10 more seconds before wait()
  // kills it.
  result.status = child.wait(std::chrono::seconds(10));
  return result;
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace ventrel::testing
