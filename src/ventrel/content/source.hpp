#pragma once

// Where a site's content comes from, and loading it from there. Both the checker and the
// host name their content with a `ContentSource` and load it through `load`.

#include <cstddef>
#include <string>
#include <variant>

#include "ventrel/aggregates/schema.hpp"
#include "ventrel/content/catalogue.hpp"
#include "ventrel/content/site.hpp"
#include "ventrel/support/error.hpp"

namespace ventrel::content {

// A local questions directory; site.yaml and aggregates.yaml are read from its parent.
struct Directory {
  std::string questions;
};

// One branch of a Gitea repository named by its web address: the question documents under
// `subdir`, site.yaml and aggregates.yaml at the repository root.
struct RepositoryBranch {
  std::string url;
  std::string branch = "main";
  std::string subdir = "questions";
};

using ContentSource = std::variant<Directory, RepositoryBranch>;

// How log lines name the source: the directory, or "{url} (branch {branch})".
[[nodiscard]] std::string describe(const ContentSource& source);

// A site as read, before any check.
struct Site {
  Catalogue catalogue;
  aggregates::AggregateSchemas schemas;
  SiteConfig config;
};

// How much loading accepts and how much of the machine it uses. None of it changes
// the outcome: the catalogue and the first failure are those of reading one file after
// another.
struct LoadSettings {
  std::size_t max_file_bytes = std::size_t{16} << 20;  // a larger content file fails
  unsigned threads = 0;  // local documents read and parsed at once; 0: one per core
  unsigned fetches = 8;  // repository files fetched at once, over kept-alive connections
};

// Reads the questions, then aggregates.yaml, then site.yaml; the first failure wins.
[[nodiscard]] Result<Site> load(const ContentSource& source, const LoadSettings& settings = {});

}  // namespace ventrel::content
