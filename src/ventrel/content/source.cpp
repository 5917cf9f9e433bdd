/*
 * Picks a loader by the alternative the source holds; the two loaders take the same three steps
 * and hand back the first error unchanged. A Site is built only once all three parts exist, so no
 * partly loaded one is returned.
 */
#include "ventrel/content/source.hpp"

#include "ventrel/content/gitea.hpp"
#include "ventrel/content/local.hpp"

namespace ventrel::content {

namespace {

// Every step is given the questions directory itself; the step from there to its parent is left to
// the called loaders.
Result<Site> load_directory(const Directory& source, const LoadSettings& settings) {
  auto catalogue =
      load_questions_from_dir(source.questions, settings.max_file_bytes, settings.threads);
  if (!catalogue) return std::unexpected(catalogue.error());
  auto schemas = load_aggregates_from_dir(source.questions, settings.max_file_bytes);
  if (!schemas) return std::unexpected(schemas.error());
  auto site = load_site_from_dir(source.questions, settings.max_file_bytes);
  if (!site) return std::unexpected(site.error());
  return Site{std::move(*catalogue), std::move(*schemas), std::move(*site)};
}

Result<Site> load_repository(const RepositoryBranch& source, const LoadSettings& settings) {
  auto catalogue =
      load_questions_from_gitea(source.url, source.branch, source.subdir, settings.fetches);
  if (!catalogue) return std::unexpected(catalogue.error());
  // No subdir is passed from here on, because it applies to the question documents alone.
  auto schemas = load_aggregates_from_gitea(source.url, source.branch);
  if (!schemas) return std::unexpected(schemas.error());
  auto site = load_site_from_gitea(source.url, source.branch);
  if (!site) return std::unexpected(site.error());
  return Site{std::move(*catalogue), std::move(*schemas), std::move(*site)};
}

}  // namespace

std::string describe(const ContentSource& source) {
  if (const auto* dir = std::get_if<Directory>(&source)) return dir->questions;
  // With two alternatives this get cannot miss; a third one would make it throw
  // std::bad_variant_access.
  const auto& repo = std::get<RepositoryBranch>(source);
  return repo.url + " (branch " + repo.branch + ")";
}

Result<Site> load(const ContentSource& source, const LoadSettings& settings) {
  if (const auto* dir = std::get_if<Directory>(&source)) return load_directory(*dir, settings);
  return load_repository(std::get<RepositoryBranch>(source), settings);
}

}  // namespace ventrel::content
