#pragma once

// The jq worker's last step of start-up: from here on the process can only compute and
// talk over the channel it was given.

#include <string>

namespace ventrel::jq_worker {

// The user and group a worker started as root runs as: nobody and nogroup.
inline constexpr unsigned kUnprivilegedId = 65534;

// Loads what the C library reads from files on first use (the local time zone), then, when
// running as root, gives up root for `kUnprivilegedId` (groups dropped, for good), and
// installs a system-call filter: reads from standard input, writes to standard output and
// error, memory without execution, signals to itself, clocks, and exit. Opening and
// examining files fails with EACCES; any other system call (sockets, exec, fork,
// ptrace...) ends the process with SIGSYS. Empty on success, else what failed.
[[nodiscard]] std::string confine();

}  // namespace ventrel::jq_worker
