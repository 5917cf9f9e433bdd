#include "jq_worker/confine.hpp"

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <seccomp.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <initializer_list>

namespace ventrel::jq_worker {

namespace {

std::string failed(const char* what, int error) {
  return std::string(what) + ": " + std::strerror(error);
}

std::string drop_root() {
  uid_t real = 0, effective = 0, saved = 0;
  if (getresuid(&real, &effective, &saved) != 0) return failed("getresuid", errno);
  if (real != 0 && effective != 0 && saved != 0) return {};
  const gid_t group = kUnprivilegedId;
  const uid_t user = kUnprivilegedId;
  if (setgroups(0, nullptr) != 0) return failed("setgroups", errno);
  if (setresgid(group, group, group) != 0) return failed("setresgid", errno);
  if (setresuid(user, user, user) != 0) return failed("setresuid", errno);
  // For good: no way back to root may be left.
  if (setresuid(0, 0, 0) == 0 || setresgid(0, 0, 0) == 0) return "root could be regained";
  if (getresuid(&real, &effective, &saved) != 0 || real != user || effective != user ||
      saved != user)
    return "the user did not change";
  return {};
}

// What the worker does once it serves: found with strace over the jq test filters and the
// standard library (sorting asks sysinfo, time functions look at /etc/localtime, running
// out of memory or time ends in abort or a self-sent SIGALRM).
std::string install_filter() {
  scmp_filter_ctx filter = seccomp_init(SCMP_ACT_KILL_PROCESS);
  if (filter == nullptr) return "seccomp_init failed";
  int rc = 0;
  const auto allow = [&](int call, std::initializer_list<scmp_arg_cmp> args = {}) {
    if (rc == 0)
      rc = seccomp_rule_add_array(filter, SCMP_ACT_ALLOW, call, static_cast<unsigned>(args.size()),
                                  args.size() == 0 ? nullptr : args.begin());
  };
  const auto refuse = [&](int call, int error) {
    if (rc == 0) rc = seccomp_rule_add(filter, SCMP_ACT_ERRNO(error), call, 0);
  };
  // The channel.
  allow(SCMP_SYS(read), {SCMP_A0(SCMP_CMP_EQ, STDIN_FILENO)});
  allow(SCMP_SYS(write), {SCMP_A0(SCMP_CMP_EQ, STDOUT_FILENO)});
  allow(SCMP_SYS(write), {SCMP_A0(SCMP_CMP_EQ, STDERR_FILENO)});
  // Memory, never executable.
  allow(SCMP_SYS(brk));
  allow(SCMP_SYS(mmap), {SCMP_A2(SCMP_CMP_MASKED_EQ, PROT_EXEC, 0)});
  allow(SCMP_SYS(mprotect), {SCMP_A2(SCMP_CMP_MASKED_EQ, PROT_EXEC, 0)});
  allow(SCMP_SYS(munmap));
  allow(SCMP_SYS(mremap));
  allow(SCMP_SYS(madvise));
  // Signals: the watchdog's alarm and abort, both sent to the worker itself.
  allow(SCMP_SYS(rt_sigreturn));
  allow(SCMP_SYS(rt_sigaction));
  allow(SCMP_SYS(rt_sigprocmask));
  allow(SCMP_SYS(restart_syscall));
  allow(SCMP_SYS(getpid));
  allow(SCMP_SYS(gettid));
  allow(SCMP_SYS(tgkill), {SCMP_A0(SCMP_CMP_EQ, static_cast<scmp_datum_t>(getpid()))});
  // Clocks, and what the C library and the engine ask for themselves.
  allow(SCMP_SYS(clock_gettime));
  allow(SCMP_SYS(clock_getres));
  allow(SCMP_SYS(gettimeofday));
  allow(SCMP_SYS(time));
  allow(SCMP_SYS(futex));
  allow(SCMP_SYS(getrandom));
  allow(SCMP_SYS(sysinfo));
  // The time functions check that the time zone they loaded is still current.
  allow(SCMP_SYS(newfstatat));
  allow(SCMP_SYS(exit));
  allow(SCMP_SYS(exit_group));
  // Library code that looks for a file gets a plain refusal rather than the end.
  for (const int call :
       {SCMP_SYS(open), SCMP_SYS(openat), SCMP_SYS(openat2), SCMP_SYS(creat), SCMP_SYS(stat),
        SCMP_SYS(lstat), SCMP_SYS(statx), SCMP_SYS(access), SCMP_SYS(faccessat),
        SCMP_SYS(faccessat2), SCMP_SYS(readlink), SCMP_SYS(readlinkat)})
    refuse(call, EACCES);
  if (rc == 0) rc = seccomp_load(filter);
  seccomp_release(filter);
  return rc == 0 ? std::string() : failed("installing the system-call filter", -rc);
}

}  // namespace

std::string confine() {
  // The environment is empty: the C library finds the zone in /etc/localtime, once, now.
  tzset();
  if (auto error = drop_root(); !error.empty()) return error;
  return install_filter();
}

}  // namespace ventrel::jq_worker
