#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ventrel/support/json.hpp"

namespace ventrel::testing {

// A stand-in for a Gitea server holding one repository at one branch, on a free
// port of 127.0.0.1. Each connection is served on its own thread and kept alive for as
// many requests as the client sends, as a real server does.
// It serves what the content loaders send: the recursive tree listing, raw files,
// the contents endpoint (whose download_url points back here) and that download
// address; and the listings resources read: the owner's repositories as an organisation's,
// a user's starred repositories and the repository's releases. Everything else is 404, as
// is any other ref. Every request target and its Authorization header are recorded so
// tests can tell what was and was not fetched, and how.
class GiteaStandin {
 public:
  // A fixed answer for one request target, in place of what the repository gives.
  struct Reply {
    Reply() = default;
    Reply(int status_code, std::string text, std::string type = "application/json",
          bool broken_off = false)
        : status(status_code),
          body(std::move(text)),
          content_type(std::move(type)),
          cut_short(broken_off) {}
    // A 302 to `target`.
    [[nodiscard]] static Reply redirect(std::string target) {
      Reply reply(302, "", "text/plain");
      reply.location = std::move(target);
      return reply;
    }

    int status = 200;
    std::string body;
    std::string content_type = "application/json";
    // Announces more body than is sent, then closes: the transfer breaks off.
    bool cut_short = false;
    // Sent as the Location header when not empty.
    std::string location;
  };

  GiteaStandin(std::string owner, std::string repo, std::string branch = "main");
  ~GiteaStandin();
  GiteaStandin(const GiteaStandin&) = delete;
  GiteaStandin& operator=(const GiteaStandin&) = delete;

  // A file of the repository (path from the root, "/" between components).
  void put_file(const std::string& path, std::string text);
  void remove_file(const std::string& path);
  // Marks the tree listing as cut off by the server's page limit.
  void set_truncated(bool truncated);
  // A release of the repository, listed newest first.
  void add_release(const std::string& tag);
  // Lets `username` star the repository.
  void star(const std::string& username);
  // Answers `target` (path and query, as sent) with `reply`.
  void set_reply(const std::string& target, Reply reply);
  // Waits this long before every answer, as a network between client and server would.
  void set_delay(std::chrono::milliseconds delay);

  [[nodiscard]] std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:{port}"
  [[nodiscard]] std::string base_url() const;
  // The repository's web address: "{base_url}/{owner}/{repo}"
  [[nodiscard]] std::string repo_url() const;
  // The targets received so far, in order.
  [[nodiscard]] std::vector<std::string> requests() const;
  // The Authorization header of each request, in the same order; nothing when absent.
  [[nodiscard]] std::vector<std::optional<std::string>> authorizations() const;

 private:
  void serve();
  void converse(int connection);
  // Reads one request from `pending` (refilled from the connection) and answers it;
  // false when the connection is to be closed.
  bool answer(int connection, std::string& pending);
  Reply route(const std::string& target);
  Reply tree_listing() const;
  Reply contents(const std::string& path) const;
  [[nodiscard]] json::Value repository() const;

  std::string owner_, repo_, branch_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  mutable std::mutex mutex_;
  std::map<std::string, std::string> files_;
  std::map<std::string, Reply> replies_;
  std::vector<std::string> requests_;
  std::vector<std::optional<std::string>> authorizations_;
  std::vector<std::string> releases_;
  std::set<std::string> stargazers_;
  bool truncated_ = false;
  std::chrono::milliseconds delay_{0};
  std::vector<int> connections_;  // open connections, shut down when the stand-in stops
  std::vector<std::thread> conversations_;
  std::thread thread_;
};

}  // namespace ventrel::testing
