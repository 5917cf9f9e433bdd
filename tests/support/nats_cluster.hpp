#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "support/process.hpp"

namespace ventrel::testing {

// Real `nats-server -js` processes on free loopback ports, each with its own store directory:
// one alone, or several joined by cluster routes on loopback. Nodes can be killed with
// SIGKILL and started again on the same ports and store. Every node is stopped by its pid
// (SIGINT) and the store removed when the object goes; a node also stops when this process
// dies.
class NatsCluster {
 public:
  // `size` nodes; one node runs without cluster settings.
  explicit NatsCluster(int size);
  NatsCluster(const NatsCluster&) = delete;
  NatsCluster& operator=(const NatsCluster&) = delete;
  ~NatsCluster();

  [[nodiscard]] int size() const { return static_cast<int>(nodes_.size()); }
  [[nodiscard]] std::string url(int node) const;
  // Every node's address, separated by commas.
  [[nodiscard]] std::string urls() const;

  // SIGKILL to the node's pid, then waits for it to end.
  void kill(int node);
  // Starts a stopped node again on its ports and store; waits until it accepts connections.
  void start(int node);

 private:
  struct Node {
    std::string name;
    int port = 0;
    int cluster_port = 0;
    std::filesystem::path store;
    Child process;
  };
  void stop(int node);

  std::filesystem::path dir_;
  std::vector<Node> nodes_;
};

}  // namespace ventrel::testing
