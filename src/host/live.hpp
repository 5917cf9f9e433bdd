#pragma once

// Live preview while authoring (ventrel-server --watch): the content is reloaded when its
// files change, every page names the content's version so that open pages can refresh
// once it moves on, and a reload that failed is shown on every page until a good one.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "ventrel/server/http.hpp"

namespace host {

// Where open pages ask for the content's version.
inline constexpr std::string_view kPreviewPath = "/_preview";

class LivePreview {
 public:
  // A reload installed new content: its failure, if any, is gone.
  void loaded();
  // A reload failed with this report line; the old content stays.
  void refused(std::string line);

  // Moves on with every reload, good or failed, so that pages show what it brought.
  [[nodiscard]] std::uint64_t version() const { return version_.load(); }
  [[nodiscard]] std::optional<std::string> failure() const;

  // GET /_preview: {"version":N}.
  [[nodiscard]] ventrel::server::Response serve() const;

 private:
  std::atomic<std::uint64_t> version_{1};
  mutable std::mutex mutex_;
  std::optional<std::string> failure_;
};

}  // namespace host
