#pragma once

// A scratch content tree for the checker and the host: files written by a test under a
// temporary root with its questions directory, removed afterwards.

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace ventrel::testing {

class ContentTree {
 public:
  ContentTree() {
    char pattern[] = "/tmp/ventrel-tree-XXXXXX";
    root_ = ::mkdtemp(pattern);
    std::filesystem::create_directories(root_ / "questions");
  }
  ~ContentTree() {
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }
  ContentTree(const ContentTree&) = delete;
  ContentTree& operator=(const ContentTree&) = delete;

  // Writes `text` to `rel` under the root, making its directories.
  ContentTree& file(const std::string& rel, const std::string& text) {
    const auto path = root_ / rel;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
    return *this;
  }
  [[nodiscard]] const std::filesystem::path& root() const { return root_; }
  [[nodiscard]] std::string questions() const { return (root_ / "questions").string(); }
  // A file under the questions directory, as the checker names it.
  [[nodiscard]] std::string q(const std::string& rel) const { return questions() + "/" + rel; }

 private:
  std::filesystem::path root_;
};

}  // namespace ventrel::testing
