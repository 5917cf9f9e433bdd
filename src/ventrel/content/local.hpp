#pragma once

// Reading a site from a local directory: the questions directory, with site.yaml and
// aggregates.yaml in its parent.

#include <filesystem>

#include "ventrel/aggregates/schema.hpp"
#include "ventrel/content/catalogue.hpp"
#include "ventrel/content/site.hpp"

namespace ventrel::content {

// Appends every *.yaml file under `dir` (keyed relative to `base`) to `documents`.
// Entries are visited in byte order of names; links to directories are followed, but
// never into a directory already on the current walk path.
[[nodiscard]] Status collect_yaml(const std::filesystem::path& base,
                                  const std::filesystem::path& dir, DocumentList& documents);

[[nodiscard]] Result<Catalogue> load_questions_from_dir(const std::filesystem::path& dir);
[[nodiscard]] Result<aggregates::AggregateSchemas> load_aggregates_from_dir(
    const std::filesystem::path& dir);
[[nodiscard]] Result<SiteConfig> load_site_from_dir(const std::filesystem::path& dir);

}  // namespace ventrel::content
