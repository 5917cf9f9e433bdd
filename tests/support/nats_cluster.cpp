/*
 * Runs nats-server processes for tests under one temporary directory that holds each node's store
 * and log. The constructor assigns ports to every node, then starts them in turn, and retries with
 * new ports when one was taken. start launches a node and returns once its client port accepts a
 * connection; it does not wait for the cluster routes to form. Failures travel as exceptions whose
 * text includes the node's log, and the constructor reads that text to decide on a retry.
 */
#include "support/nats_cluster.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <string_view>
#include <thread>

#include "support/loopback.hpp"

namespace ventrel::testing {

namespace {

using namespace std::chrono_literals;

}  // namespace

NatsCluster::NatsCluster(int size) {
  char pattern[] = "/tmp/ventrel-cluster-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
  dir_ = pattern;
  // A port found free may be taken by another process before a node binds it: start again
  // on other ports then.
  for (int attempt = 1;; ++attempt) {
    // Each node takes two neighbouring ports: with size 3, node index 1 gets ports[2] for clients
    // and ports[3] for routes. The whole list is filled before the first start, since each node's
    // routes name all the others.
    const auto ports = free_loopback_ports(2 * size);
    nodes_.clear();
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
      return;
    } catch (const std::exception& failure) {
      for (int i = 0; i < size; ++i) stop(i);
      std::error_code ignored;
      const bool taken =
          std::string_view(failure.what()).find("address already in use") != std::string::npos;
      // Once this rethrows, the destructor does not run for the unfinished object, so the
      // directory is removed here.
      if (!taken || attempt == 5) {
        std::filesystem::remove_all(dir_, ignored);
        throw;
      }
      // Logs are opened for appending, so an old "address already in use" left in one would make a
      // later, unrelated failure look like a taken port.
      for (const auto& node : nodes_) std::filesystem::remove_all(node.store, ignored);
      for (int i = 0; i < size; ++i)
        std::filesystem::remove(dir_ / (nodes_[i].name + ".log"), ignored);
    }
  }
}

NatsCluster::~NatsCluster() {
  // The nodes go first, as they write into the directory removed below.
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
  if (node.process.running()) return;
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
  const auto log = dir_ / (node.name + ".log");
  const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (out < 0) throw std::runtime_error("cannot write " + log.string());
  try {
    node.process = spawn({args, {}, out, out, SIGKILL});
  } catch (...) {
    ::close(out);
    throw;
  }
  ::close(out);
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < deadline) {
    // Looked at before connecting: if the node ended because another process holds its port, a
    // connection would reach that process and pass for success.
    if (node.process.poll())
      throw std::runtime_error("nats-server " + node.name + " exited:\n" + read_file(log));
    if (accepts(node.port)) return;
    std::this_thread::sleep_for(10ms);
  }
  // Stopped before the log is read, so that the message includes what the node wrote while ending.
  stop(index);
  throw std::runtime_error("nats-server " + node.name + " did not accept:\n" + read_file(log));
}

void NatsCluster::kill(int index) { nodes_.at(index).process.stop(SIGKILL, 10s); }

// Unlike SIGKILL, SIGINT lets the server shut down by itself.
void NatsCluster::stop(int index) { nodes_.at(index).process.stop(SIGINT, 10s); }

}  // namespace ventrel::testing
