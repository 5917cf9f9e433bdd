// jq_confine_probe ACTION: confines itself as the jq worker does, then tries one thing a
// worker must never do (or, for "write", one it must), and prints what happened. A refused
// system call prints its error; a forbidden one ends the process with SIGSYS.

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "jq_worker/confine.hpp"

namespace {

int report(std::string_view action, long rc) {
  std::printf("%.*s: %s\n", static_cast<int>(action.size()), action.data(),
              rc < 0 ? std::strerror(errno) : "done");
  std::fflush(stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const std::string_view action = argv[1];
  // Output goes through a buffer that exists before the filter does.
  static char buffer[4096];
  std::setvbuf(stdout, buffer, _IOFBF, sizeof buffer);
  if (const auto failed = ventrel::jq_worker::confine(); !failed.empty()) {
    std::printf("confine: %s\n", failed.c_str());
    return 3;
  }
  if (action == "write") return report(action, write(STDOUT_FILENO, "", 0));
  if (action == "open") return report(action, open("/etc/passwd", O_RDONLY));
  if (action == "create") return report(action, open("/tmp/jq-probe", O_WRONLY | O_CREAT, 0600));
  if (action == "tcp") return report(action, socket(AF_INET, SOCK_STREAM, 0));
  if (action == "unix") return report(action, socket(AF_UNIX, SOCK_STREAM, 0));
  if (action == "exec") {
    char* none[] = {nullptr};
    return report(action, execve("/bin/true", none, none));
  }
  if (action == "fork") return report(action, fork());
  if (action == "root") return report(action, setuid(0));
  if (action == "executable-memory")
    return report(action, mmap(nullptr, 4096, PROT_READ | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS,
                               -1, 0) == MAP_FAILED
                              ? -1
                              : 0);
  if (action == "read-other") {
    char byte;
    return report(action, read(STDOUT_FILENO, &byte, 1));
  }
  return 2;
}
