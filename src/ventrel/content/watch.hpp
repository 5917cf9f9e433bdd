#pragma once

// Watching a local content directory for edits, for live preview while authoring: the
// questions directory with every directory below it, and site.yaml and aggregates.yaml in
// its parent, through inotify.

#include <chrono>
#include <filesystem>
#include <memory>
#include <stop_token>

#include "ventrel/support/error.hpp"

namespace ventrel::content {

class ContentWatch {
 public:
  // Starts watching; fails when inotify cannot watch the questions directory.
  [[nodiscard]] static Result<std::unique_ptr<ContentWatch>> open(
      const std::filesystem::path& questions);
  ~ContentWatch();
  ContentWatch(const ContentWatch&) = delete;
  ContentWatch& operator=(const ContentWatch&) = delete;

  // Waits for a change, then until nothing more changed for `quiet` (an editor's save is
  // several events, a checkout many); true then, false once `stop` is requested.
  [[nodiscard]] bool wait_for_change(std::chrono::milliseconds quiet, const std::stop_token& stop);

  // Directories watched at most: each costs a kernel watch, and the user's are limited.
  static constexpr std::size_t kMaxDirectories = 10000;

 private:
  struct State;
  explicit ContentWatch(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace ventrel::content
