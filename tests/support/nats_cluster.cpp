#include "support/nats_cluster.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/loopback.hpp"

namespace ventrel::testing {

namespace {

using namespace std::chrono_literals;

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

NatsCluster::NatsCluster(int size) {
  char pattern[] = "/tmp/ventrel-cluster-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
  dir_ = pattern;
  const auto ports = free_loopback_ports(2 * size);
  for (int i = 0; i < size; ++i) {
    Node node;
    node.name = "n" + std::to_string(i + 1);
    node.port = ports[2 * i];
    node.cluster_port = ports[2 * i + 1];
    node.store = dir_ / node.name;
    nodes_.push_back(std::move(node));
  }
  try {
    for (int i = 0; i < size; ++i) start(i);
  } catch (...) {
    for (int i = 0; i < size; ++i) stop(i);
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
    throw;
  }
}

NatsCluster::~NatsCluster() {
  for (int i = 0; i < size(); ++i) stop(i);
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

std::string NatsCluster::url(int node) const {
  return "nats://127.0.0.1:" + std::to_string(nodes_.at(node).port);
}

std::string NatsCluster::urls() const {
  std::string text;
  for (int i = 0; i < size(); ++i) text += (i ? "," : "") + url(i);
  return text;
}

void NatsCluster::start(int index) {
  auto& node = nodes_.at(index);
  if (node.pid > 0) return;
  std::vector<std::string> args = {"nats-server", "-js",
                                   "-n",          node.name,
                                   "-a",          "127.0.0.1",
                                   "-p",          std::to_string(node.port),
                                   "-sd",         node.store.string()};
  if (size() > 1) {
    std::string routes;
    for (const auto& other : nodes_)
      if (&other != &node)
        routes += (routes.empty() ? "" : ",") + std::string("nats://127.0.0.1:") +
                  std::to_string(other.cluster_port);
    args.insert(args.end(),
                {"--cluster_name", "ventrel-test", "--cluster",
                 "nats://127.0.0.1:" + std::to_string(node.cluster_port), "--routes", routes});
  }
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  const auto log = (dir_ / (node.name + ".log")).string();
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    // Only async-signal-safe calls between fork and exec.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(1);
    const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (out >= 0) {
      ::dup2(out, STDOUT_FILENO);
      ::dup2(out, STDERR_FILENO);
    }
    ::execvp("nats-server", argv.data());
    ::_exit(127);
  }
  node.pid = pid;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      node.pid = -1;
      throw std::runtime_error("nats-server " + node.name + " exited:\n" + read_file(log));
    }
    if (accepts(node.port)) return;
    std::this_thread::sleep_for(10ms);
  }
  stop(index);
  throw std::runtime_error("nats-server " + node.name + " did not accept:\n" + read_file(log));
}

void NatsCluster::kill(int index) {
  auto& node = nodes_.at(index);
  if (node.pid <= 0) return;
  ::kill(node.pid, SIGKILL);
  int status = 0;
  ::waitpid(node.pid, &status, 0);
  node.pid = -1;
}

void NatsCluster::stop(int index) {
  auto& node = nodes_.at(index);
  if (node.pid <= 0) return;
  ::kill(node.pid, SIGINT);
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  int status = 0;
  while (::waitpid(node.pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(node.pid, SIGKILL);
      ::waitpid(node.pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(10ms);
  }
  node.pid = -1;
}

}  // namespace ventrel::testing
