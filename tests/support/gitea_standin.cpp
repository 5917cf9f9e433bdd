/*
 * Answers HTTP requests on a loopback port from an in-memory repository that tests can change
 * while it runs. One thread accepts connections and starts a thread for each; that thread reads
 * request heads, picks a reply in route and sends it until the connection is to close. mutex_
 * guards the files, fixed replies, records and connection list shared by those threads and the
 * test. Stopping goes in a fixed order: the accept thread first, then the open connections, then
 * their threads.
 */
#include "support/gitea_standin.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <set>
#include <stdexcept>
#include <string_view>

#include "support/loopback.hpp"
#include "ventrel/support/json.hpp"
#include "ventrel/url/percent_encoding.hpp"

namespace ventrel::testing {

namespace {

std::string decode(std::string_view text) {
  std::string out;
  percent::decode(out, text);
  return out;
}

std::string encode_path(std::string_view path) {
  std::string out;
  percent::encode(out, path, percent::Set::path);
  return out;
}

// The value of `name` in a query ("a=1&ref=main"), decoded.
std::optional<std::string> query_value(std::string_view query, std::string_view name) {
  // The first match wins. A name without "=" gives an empty string, while an absent name gives
  // nothing.
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    const auto eq = pair.find('=');
    if (pair.substr(0, eq) == name)
      return decode(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    // Needed to end the loop: npos + 1 wraps to 0, so remove_prefix would take nothing off.
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

std::string_view reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 302:
      return "Found";
    case 404:
      return "Not Found";
    case 500:
      return "Internal Server Error";
    default:
      return "Status";
  }
}

GiteaStandin::Reply not_found(std::string message) {
  json::Value body = {{"message", std::move(message)}, {"url", "http://127.0.0.1/api/swagger"}};
  return {404, body.dump(), "application/json"};
}

GiteaStandin::Reply text_file(std::string text) {
  return {200, std::move(text), "text/plain; charset=utf-8"};
}

// A send may take only part of the data, so it loops over the rest. MSG_NOSIGNAL turns a closed
// peer into an error instead of a SIGPIPE that would end the test process; that error just drops
// the reply.
void send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      return;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

GiteaStandin::GiteaStandin(std::string owner, std::string repo, std::string branch)
    : owner_(std::move(owner)), repo_(std::move(repo)), branch_(std::move(branch)) {
  const auto listener = listen_on_loopback();
  listener_ = listener.fd;
  port_ = listener.port;
  // Started last, because serve reads listener_ at once.
  thread_ = std::thread([this] { serve(); });
}

GiteaStandin::~GiteaStandin() {
  // Shutting the listener down wakes the blocked accept, which then ends the loop;
  // shutting the connections down ends conversations waiting for a next request.
  shutdown(listener_, SHUT_RDWR);
  // Once the accept thread has ended, no connection or conversation can be added, so the lists
  // below are final apart from conversations removing their own connection.
  thread_.join();
  close(listener_);
  {
    std::lock_guard lock(mutex_);
    // Only shut down here; each conversation closes its own descriptor.
    for (const int connection : connections_) shutdown(connection, SHUT_RDWR);
  }
  // Joined without holding mutex_, which each conversation takes to route a request and to remove
  // its connection.
  for (auto& conversation : conversations_) conversation.join();
}

void GiteaStandin::put_file(const std::string& path, std::string text) {
  std::lock_guard lock(mutex_);
  files_[path] = std::move(text);
}

void GiteaStandin::remove_file(const std::string& path) {
  std::lock_guard lock(mutex_);
  files_.erase(path);
}

void GiteaStandin::set_truncated(bool truncated) {
  std::lock_guard lock(mutex_);
  truncated_ = truncated;
}

void GiteaStandin::set_reply(const std::string& target, Reply reply) {
  std::lock_guard lock(mutex_);
  // Matched against the whole target, query included, so "/a?page=1" and "/a" are different
  // entries. A later reply for the same target replaces the earlier one.
  replies_[target] = std::move(reply);
}

void GiteaStandin::set_delay(std::chrono::milliseconds delay) {
  std::lock_guard lock(mutex_);
  delay_ = delay;
}

std::string GiteaStandin::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::string GiteaStandin::repo_url() const { return base_url() + "/" + owner_ + "/" + repo_; }

std::vector<std::string> GiteaStandin::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::vector<std::optional<std::string>> GiteaStandin::authorizations() const {
  std::lock_guard lock(mutex_);
  return authorizations_;
}

void GiteaStandin::add_release(const std::string& tag) {
  std::lock_guard lock(mutex_);
  releases_.insert(releases_.begin(), tag);
}

void GiteaStandin::star(const std::string& username) {
  std::lock_guard lock(mutex_);
  stargazers_.insert(username);
}

void GiteaStandin::serve() {
  for (int connection; (connection = accept_next(listener_)) >= 0;) {
    const int one = 1;
    setsockopt(connection, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // Keeps the two lists consistent with a conversation that ends at once: it must wait for this
    // lock before it can erase its connection.
    std::lock_guard lock(mutex_);
    connections_.push_back(connection);
    conversations_.emplace_back([this, connection] { converse(connection); });
  }
}

void GiteaStandin::converse(int connection) {
  // Outlives a single request, since one read may also bring in the start of the next.
  std::string pending;
  while (answer(connection, pending)) {
  }
  // Erasing and closing happen under one lock. The system may reuse a closed number at once, and
  // the destructor must not shut down a descriptor that now belongs to something else.
  std::lock_guard lock(mutex_);
  std::erase(connections_, connection);
  close(connection);
}

bool GiteaStandin::answer(int connection, std::string& pending) {
  const std::size_t end = read_request_head(connection, pending);
  if (end == std::string::npos) return false;
  const std::string request = pending.substr(0, end + 4);
  // Takes off the head and its four-byte blank-line ending; whatever follows stays for the next
  // call.
  pending.erase(0, end + 4);  // requests carry no body
  // "GET {target} HTTP/1.1"
  const auto first_space = request.find(' ');
  const auto second_space = request.find(' ', first_space + 1);
  if (first_space == std::string::npos || second_space == std::string::npos) return false;
  const std::string method = request.substr(0, first_space);
  const std::string target = request.substr(first_space + 1, second_space - first_space - 1);
  std::string lower = request;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const bool keep_alive = lower.find("\r\nconnection: close") == std::string::npos &&
                          request.find("HTTP/1.0") == std::string::npos;

  std::optional<std::string> authorization;
  // `at` is the line break before the header being looked at, starting with the one that ends the
  // request line. The loop stops at the final break, which has nothing after it.
  for (std::size_t at = request.find("\r\n"); at != std::string::npos && at + 2 < request.size();
       at = request.find("\r\n", at + 2)) {
    const std::string_view line =
        std::string_view(request).substr(at + 2, request.find("\r\n", at + 2) - at - 2);
    // 14 is the length of "authorization:". The name is matched in any case and the spaces after
    // it are dropped, so "Authorization: token x" is recorded as "token x". A repeated header
    // overwrites the earlier value.
    if (line.size() > 14 && strncasecmp(line.data(), "authorization:", 14) == 0) {
      std::string_view value = line.substr(14);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      authorization = std::string(value);
    }
  }
  {
    std::lock_guard lock(mutex_);
    authorizations_.push_back(authorization);
  }
  std::chrono::milliseconds delay{0};
  {
    // Copied under the lock, so the sleep below holds up this connection alone.
    std::lock_guard lock(mutex_);
    delay = delay_;
  }
  if (delay.count() > 0) std::this_thread::sleep_for(delay);
  Reply reply = method == "GET" ? route(target) : Reply{405, "", "text/plain"};
  // A cut-short reply must close the connection, or the client would go on waiting for the bytes
  // that never come.
  const bool stay = keep_alive && !reply.cut_short;
  std::string head =
      "HTTP/1.1 " + std::to_string(reply.status) + " " + std::string(reason(reply.status)) + "\r\n";
  head += "Content-Type: " + reply.content_type + "\r\n";
  // A cut-short body of 3 bytes is announced as 13.
  head +=
      "Content-Length: " + std::to_string(reply.body.size() + (reply.cut_short ? 10 : 0)) + "\r\n";
  if (!reply.location.empty()) head += "Location: " + reply.location + "\r\n";
  head += stay ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n";
  send_all(connection, head + reply.body);
  return stay;
}

GiteaStandin::Reply GiteaStandin::route(const std::string& target) {
  // Held until the reply is built. tree_listing, contents and repository read shared state without
  // locking and rely on this; locking mutex_ again in them would deadlock.
  std::lock_guard lock(mutex_);
  requests_.push_back(target);
  if (const auto it = replies_.find(target); it != replies_.end()) return it->second;

  const auto question = target.find('?');
  const std::string_view path = std::string_view(target).substr(0, question);
  const std::string_view query = question == std::string::npos
                                     ? std::string_view()
                                     : std::string_view(target).substr(question + 1);
  const std::string api = "/api/v1/repos/" + owner_ + "/" + repo_ + "/";
  const std::string download = "/" + owner_ + "/" + repo_ + "/raw/branch/" + branch_ + "/";

  // Listings, paged as Gitea pages them: "page" from 1, "limit" entries at most.
  const auto listing = [&](std::vector<json::Value> items) -> Reply {
    const auto number = [&](const char* name, std::size_t fallback) {
      const auto text = query_value(query, name);
      return text && !text->empty() ? static_cast<std::size_t>(std::stoul(*text)) : fallback;
    };
    // Page 0 counts as 1, which keeps page - 1 from wrapping around.
    const std::size_t page = std::max<std::size_t>(number("page", 1), 1);
    const std::size_t limit = std::max<std::size_t>(number("limit", 30), 1);
    json::Value body = json::Value::array();
    // With 45 items and a limit of 30, page 2 gives items 30 to 44 and page 3 starts at 60, so it
    // is an empty array.
    for (std::size_t i = (page - 1) * limit; i < items.size() && i < page * limit; ++i)
      body.push_back(items[i]);
    return {200, body.dump(), "application/json"};
  };
  if (path == "/api/v1/orgs/" + owner_ + "/repos") return listing({repository()});
  if (path.starts_with("/api/v1/users/") && path.ends_with("/starred")) {
    // 14 and 8 are the lengths of the prefix and of "/starred": "/api/v1/users/ann/starred" leaves
    // "ann".
    const std::string user = decode(path.substr(14, path.size() - 14 - 8));
    if (user.find('/') != std::string::npos) return not_found("user does not exist");
    // A user who starred nothing, or was never named, gets an empty list rather than a 404.
    return listing(stargazers_.contains(user) ? std::vector{repository()}
                                              : std::vector<json::Value>{});
  }
  if (path == api + "releases") {
    std::vector<json::Value> releases;
    for (const auto& tag : releases_)
      releases.push_back({{"tag_name", tag}, {"name", "Release " + tag}, {"draft", false}});
    return listing(std::move(releases));
  }
  if (path.starts_with(api)) {
    const std::string_view rest = path.substr(api.size());
    if (rest.starts_with("git/trees/")) {
      if (decode(rest.substr(10)) != branch_ || query_value(query, "recursive") != "true")
        return not_found("sha not found");
      return tree_listing();
    }
    const bool raw = rest.starts_with("raw/");
    const bool listed = rest.starts_with("contents/");
    if (raw || listed) {
      // A missing ref is refused too, since an empty optional never equals the branch.
      if (query_value(query, "ref") != branch_) return not_found("ref not found");
      const std::string file = decode(rest.substr(raw ? 4 : 9));
      if (!files_.contains(file))
        return not_found("object does not exist [id: , rel_path: " + file + "]");
      return raw ? text_file(files_.at(file)) : contents(file);
    }
  } else if (path.starts_with(download)) {
    const std::string file = decode(path.substr(download.size()));
    if (const auto it = files_.find(file); it != files_.end()) return text_file(it->second);
  }
  return not_found("not found");
}

GiteaStandin::Reply GiteaStandin::tree_listing() const {
  std::set<std::string> directories;
  for (const auto& [path, text] : files_) {
    // Directories come from the file paths alone: "a/b/c.md" gives "a" and "a/b", and the set
    // drops repeats.
    for (auto slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1))
      directories.insert(path.substr(0, slash));
  }
  std::map<std::string, json::Value> entries;
  for (const auto& dir : directories)
    entries[dir] = {{"path", dir},
                    {"mode", "040000"},
                    {"type", "tree"},
                    {"size", 0},
                    {"sha", std::string(40, '0')}};
  // Every file has the same filler sha, so it does not change with the text.
  for (const auto& [path, text] : files_)
    entries[path] = {{"path", path},
                     {"mode", "100644"},
                     {"type", "blob"},
                     {"size", text.size()},
                     {"sha", std::string(40, '1')}};
  json::Value tree = json::Value::array();
  // Only the values are moved out; the map keeps its keys, so entries.size() is still right for
  // total_count below.
  for (auto& [path, entry] : entries) tree.push_back(std::move(entry));
  json::Value body = {{"sha", std::string(40, '2')},
                      {"url", base_url() + "/api/v1/repos/" + owner_ + "/" + repo_ + "/git/trees/" +
                                  std::string(40, '2')},
                      {"tree", std::move(tree)},
                      {"truncated", truncated_},
                      {"page", 1},
                      {"total_count", entries.size()}};
  return {200, body.dump(), "application/json"};
}

json::Value GiteaStandin::repository() const {
  return {{"id", 1},
          {"name", repo_},
          {"full_name", owner_ + "/" + repo_},
          {"owner", {{"login", owner_}}},
          {"html_url", repo_url()},
          {"default_branch", branch_}};
}

// The path must be in files_, as route checks first, because at() throws otherwise. For
// "docs/a.md" the name is "a.md"; a path without a slash is its own name.
GiteaStandin::Reply GiteaStandin::contents(const std::string& path) const {
  const auto slash = path.rfind('/');
  json::Value body = {{"name", slash == std::string::npos ? path : path.substr(slash + 1)},
                      {"path", path},
                      {"type", "file"},
                      {"size", files_.at(path).size()},
                      {"download_url", base_url() + "/" + owner_ + "/" + repo_ + "/raw/branch/" +
                                           branch_ + "/" + encode_path(path)}};
  return {200, body.dump(), "application/json"};
}

}  // namespace ventrel::testing
