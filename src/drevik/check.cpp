/*
 * Loads questions, aggregate schemas and site settings from a directory or a Gitea repository,
 * then checks them in turn and stops at the first failure. Both loaders return the same Loaded
 * bundle, so the checks do not depend on where the content came from. The site is validated first,
 * then the questions against the schemas with the built-in ones added.
 */
#include "drevik/check.hpp"

#include "drevik/local.hpp"
#include "ventrel/content/builtin_aggregates.hpp"
#include "ventrel/content/gitea.hpp"
#include "ventrel/content/rules.hpp"
#include "ventrel/support/quoted.hpp"

namespace drevik {

namespace {

struct Loaded {
  ventrel::content::Catalogue catalogue;
  ventrel::aggregates::AggregateSchemas schemas;
  ventrel::content::SiteConfig site;
};

ventrel::Result<Loaded> load_local(const std::filesystem::path& dir) {
  auto catalogue = load_from_dir(dir);
  if (!catalogue) return std::unexpected(catalogue.error());
  auto schemas = load_aggregates_from_dir(dir);
  if (!schemas) return std::unexpected(schemas.error());
  auto site = load_site_from_dir(dir);
  if (!site) return std::unexpected(site.error());
  return Loaded{std::move(*catalogue), std::move(*schemas), std::move(*site)};
}

// The subdirectory applies to the questions only; aggregates and site settings are looked up by
// URL and branch.
ventrel::Result<Loaded> load_repo(const std::string& url, const Options& options) {
  auto catalogue = ventrel::content::load_questions_from_gitea(url, options.branch, options.subdir);
  if (!catalogue) return std::unexpected(catalogue.error());
  auto schemas = ventrel::content::load_aggregates_from_gitea(url, options.branch);
  if (!schemas) return std::unexpected(schemas.error());
  auto site = ventrel::content::load_site_from_gitea(url, options.branch);
  if (!site) return std::unexpected(site.error());
  return Loaded{std::move(*catalogue), std::move(*schemas), std::move(*site)};
}

}  // namespace

int run_check(const Options& options, std::ostream& out, std::ostream& err) {
  // Without a path the repository is dereferenced unchecked, so the caller must have set one of
  // the two.
  auto loaded = options.path ? load_local(*options.path) : load_repo(*options.repo, options);
  if (!loaded) {
    err << "Error: " << loaded.error().message << '\n';
    return 1;
  }
  if (auto s = loaded->site.validate(); !s) {
    err << "FAIL: " << s.error().message << '\n';
    return 1;
  }
  // The loaded schemas are moved from here, so later code must use this merged map. Its size,
  // built-in schemas included, is what the OK line reports.
  const auto schemas = ventrel::content::with_builtin_aggregates(std::move(loaded->schemas));
  const auto& catalogue = loaded->catalogue;
  if (auto s = ventrel::content::validate_questions(catalogue, schemas); !s) {
    err << "FAIL: " << s.error().message << '\n';
    return 1;
  }
  // A warning only: it goes to err, and the status stays 0.
  bool has_event = false;
  for (const auto* q : catalogue.ordered()) has_event |= q->event.has_value();
  if (has_event && !ventrel::content::bucket_is_read(catalogue, ventrel::content::kEventsBucket))
    err << "WARN: pages carry `event:` but no kv resource reads bucket "
        << ventrel::quoted_form(ventrel::content::kEventsBucket)
        << " - add a desk so summaries get posted\n";
  out << "OK: " << catalogue.size() << " question(s), " << schemas.size()
      << " aggregate(s) valid\n";
  return 0;
}

}  // namespace drevik
