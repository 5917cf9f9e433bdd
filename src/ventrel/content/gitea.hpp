#pragma once

// Reading a site from one branch of a repository on a Gitea server, through the
// server's HTTP API (version 1) without credentials. The repository is named by its
// web address; every loader parses it afresh and uses its own HTTP client.

#include <string>
#include <string_view>

#include "ventrel/aggregates/schema.hpp"
#include "ventrel/content/catalogue.hpp"
#include "ventrel/content/site.hpp"
#include "ventrel/support/error.hpp"
#include "ventrel/support/http_client.hpp"

namespace ventrel::content {

struct OwnerRepo {
  std::string owner;
  std::string repo;
};

// The first two path segments of the repository address, as written there, so the
// address of any page inside the repository names it too.
[[nodiscard]] Result<OwnerRepo> parse_owner_repo(std::string_view url);

// "{scheme}://{host}" of the repository address, with ":{port}" when it names a
// port other than the scheme's default; no trailing "/".
[[nodiscard]] Result<std::string> gitea_api_base(std::string_view url);

// A file of the repository at `branch`, through the contents endpoint and the
// download address it answers with.
[[nodiscard]] Result<std::string> fetch_gitea_file(http::Client& client, std::string_view base,
                                                   std::string_view owner, std::string_view repo,
                                                   std::string_view branch, std::string_view path);

// The question documents of a branch, fetched and parsed in listing order but not yet
// assembled. `unfetched` lists the documents that could not be fetched (in order; their
// content is the failure): without `every` only the first one, and the documents after
// it are then left unfetched. A failure to list the branch is the result's own.
struct GiteaDocuments {
  std::vector<ParsedDocument> documents;
  std::vector<std::size_t> unfetched;
};
[[nodiscard]] Result<GiteaDocuments> fetch_question_documents(std::string_view url,
                                                              std::string_view branch,
                                                              std::string_view subdir,
                                                              unsigned fetches, bool every);

// Every *.yaml file under `subdir` at `branch`, keyed relative to `subdir`, built
// into the catalogue. Up to `fetches` files are fetched at once over kept-alive
// connections; the first failure is the one fetching them in listing order meets.
[[nodiscard]] Result<Catalogue> load_questions_from_gitea(std::string_view url,
                                                          std::string_view branch,
                                                          std::string_view subdir,
                                                          unsigned fetches = 8);

// aggregates.yaml at the repository root; without it the repository cannot be loaded.
[[nodiscard]] Result<aggregates::AggregateSchemas> load_aggregates_from_gitea(
    std::string_view url, std::string_view branch);

// site.yaml at the repository root, checked; when it cannot be fetched the default
// branding, with an information-level log event.
[[nodiscard]] Result<SiteConfig> load_site_from_gitea(std::string_view url,
                                                      std::string_view branch);

}  // namespace ventrel::content
