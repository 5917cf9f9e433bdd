#include "ventrel/content/watch.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <set>
#include <string>
#include <unordered_map>

#include "ventrel/content/local.hpp"

namespace ventrel::content {

namespace fs = std::filesystem;

namespace {

constexpr std::uint32_t kEvents = IN_CLOSE_WRITE | IN_MODIFY | IN_CREATE | IN_DELETE |
                                  IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF;

}  // namespace

struct ContentWatch::State {
  int inotify = -1;
  int wake = -1;  // an eventfd written when stopping is requested
  fs::path questions;
  fs::path root;  // the content root, where only site.yaml and aggregates.yaml count
  int root_watch = -1;
  struct Watched {
    fs::path path;
    std::pair<dev_t, ino_t> id;
  };
  std::unordered_map<int, Watched> directories;  // by watch descriptor
  std::set<std::pair<dev_t, ino_t>> seen;        // directories watched, links followed

  ~State() {
    if (inotify >= 0) close(inotify);
    if (wake >= 0) close(wake);
  }

  // Watches `dir` and every directory below it, links followed but never twice.
  void watch_tree(const fs::path& dir) {
    struct stat st {};
    if (directories.size() >= kMaxDirectories || stat(dir.c_str(), &st) != 0 ||
        !S_ISDIR(st.st_mode) || !seen.emplace(st.st_dev, st.st_ino).second)
      return;
    const int wd = inotify_add_watch(inotify, dir.c_str(), kEvents);
    if (wd < 0) {
      seen.erase({st.st_dev, st.st_ino});
      return;
    }
    directories[wd] = {dir, {st.st_dev, st.st_ino}};
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
      watch_tree(it->path());
  }

  // Reads the events waiting; true when one of them concerns the content.
  bool drain() {
    alignas(inotify_event) std::array<char, 16384> buf{};
    bool relevant = false;
    for (;;) {
      const ssize_t n = read(inotify, buf.data(), buf.size());
      if (n <= 0) return relevant;
      for (ssize_t off = 0; off < n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(buf.data() + off);
        off += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
        const std::string_view name = e->len ? std::string_view(e->name) : std::string_view();
        if (e->mask & IN_Q_OVERFLOW) {
          relevant = true;
        } else if (e->wd == root_watch) {
          relevant |= name == "site.yaml" || name == "aggregates.yaml";
          // The questions directory put back whole (a checkout, a rename).
          if (name == questions.filename() && (e->mask & IN_ISDIR) &&
              (e->mask & (IN_CREATE | IN_MOVED_TO))) {
            watch_tree(questions);
            relevant = true;
          }
        } else if (const auto it = directories.find(e->wd); it != directories.end()) {
          relevant = true;
          if ((e->mask & IN_ISDIR) && (e->mask & (IN_CREATE | IN_MOVED_TO)))
            watch_tree(it->second.path / std::string(name));
          // Gone: a directory made again in its place may reuse its inode.
          if (e->mask & IN_IGNORED) {
            seen.erase(it->second.id);
            directories.erase(it);
          }
        }
      }
    }
  }
};

ContentWatch::ContentWatch(std::unique_ptr<State> state) : state_(std::move(state)) {}

ContentWatch::~ContentWatch() = default;

Result<std::unique_ptr<ContentWatch>> ContentWatch::open(const fs::path& questions) {
  auto state = std::make_unique<State>();
  state->inotify = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (state->inotify < 0) return fail(std::string("inotify: ") + std::strerror(errno));
  state->wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (state->wake < 0) return fail(std::string("eventfd: ") + std::strerror(errno));
  std::string trimmed = questions.string();
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  state->questions = trimmed;
  state->watch_tree(questions);
  if (state->directories.empty())
    return fail("watching " + questions.string() + ": " + std::strerror(errno));
  state->root = content_root(questions);
  // The root's own events, filtered by name (it may be a whole repository).
  state->root_watch = inotify_add_watch(
      state->inotify, state->root.c_str(),
      IN_CLOSE_WRITE | IN_MODIFY | IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO);
  return std::unique_ptr<ContentWatch>(new ContentWatch(std::move(state)));
}

bool ContentWatch::wait_for_change(std::chrono::milliseconds quiet, const std::stop_token& stop) {
  State& s = *state_;
  const std::stop_callback wake_on_stop(stop, [&s] {
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto n = write(s.wake, &one, sizeof one);
  });
  bool changed = false;
  for (;;) {
    if (stop.stop_requested()) return false;
    std::array<pollfd, 2> fds{{{s.inotify, POLLIN, 0}, {s.wake, POLLIN, 0}}};
    // Until a change, wait without end; after one, until it has been quiet long enough.
    const int ready = poll(fds.data(), fds.size(), changed ? static_cast<int>(quiet.count()) : -1);
    if (ready < 0 && errno != EINTR) return false;
    if (ready == 0) return true;
    if (fds[1].revents) return false;
    if (fds[0].revents && s.drain()) changed = true;
  }
}

}  // namespace ventrel::content
