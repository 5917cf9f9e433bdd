#pragma once

// Reading a site from a local directory: the questions directory, with site.yaml and
// aggregates.yaml in its parent. Only regular files (links followed) of at most
// `max_file_bytes` are read; any other entry named *.yaml (a FIFO, a device) fails
// with a message naming it.

#include <cstddef>
#include <deque>
#include <filesystem>
#include <vector>

#include "ventrel/aggregates/schema.hpp"
#include "ventrel/content/catalogue.hpp"
#include "ventrel/content/site.hpp"

namespace ventrel::content {

// The largest file read as content unless a setting says otherwise.
inline constexpr std::size_t kDefaultMaxFileBytes = std::size_t{16} << 20;

// Appends every *.yaml file under `dir` (keyed relative to `base`) to `documents`.
// Entries are visited in byte order of names; links to directories are followed, but
// never into a directory already on the current walk path.
[[nodiscard]] Status collect_yaml(const std::filesystem::path& base,
                                  const std::filesystem::path& dir, DocumentList& documents,
                                  std::size_t max_file_bytes = kDefaultMaxFileBytes);

// The question documents of a directory, read and parsed in walk order but not yet
// assembled. `unreadable` lists the documents that could not be read (in order; their
// content is the failure): without `every` only the first one, and the documents after it
// are then left unread, as they cannot matter.
struct QuestionDocuments {
  std::deque<ParsedDocument> documents;
  std::vector<std::size_t> unreadable;
  Status walked;  // the walk's own failure, which comes after every document found
};
[[nodiscard]] QuestionDocuments read_question_documents(const std::filesystem::path& dir,
                                                        std::size_t max_file_bytes,
                                                        unsigned threads, bool every);

// The directory holding site.yaml and aggregates.yaml: the parent of the questions
// directory, "." when it has none.
[[nodiscard]] std::filesystem::path content_root(const std::filesystem::path& dir);

// Reads and parses the documents on `threads` threads (0: one per core); the outcome,
// the first failure included, is the one reading one file after another gives.
[[nodiscard]] Result<Catalogue> load_questions_from_dir(
    const std::filesystem::path& dir, std::size_t max_file_bytes = kDefaultMaxFileBytes,
    unsigned threads = 0);
[[nodiscard]] Result<aggregates::AggregateSchemas> load_aggregates_from_dir(
    const std::filesystem::path& dir, std::size_t max_file_bytes = kDefaultMaxFileBytes);
[[nodiscard]] Result<SiteConfig> load_site_from_dir(
    const std::filesystem::path& dir, std::size_t max_file_bytes = kDefaultMaxFileBytes);

}  // namespace ventrel::content
