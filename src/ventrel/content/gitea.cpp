/*
 * Loads site content from one branch of a Gitea repository: question documents, aggregates.yaml
 * and site.yaml. Each loader first turns the repository address into owner, name and server base,
 * from which the API addresses are built. A single file takes two requests, the contents endpoint
 * and then the download address it names; question documents take one recursive tree listing and
 * then a raw request per file, shared among workers. Failures come back as Result values whose
 * prefix tells which request or parse went wrong.
 */
#include "ventrel/content/gitea.hpp"

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "ventrel/content/yaml_readers.hpp"
#include "ventrel/support/json.hpp"
#include "ventrel/support/log.hpp"
#include "ventrel/support/parallel.hpp"
#include "ventrel/url/percent_encoding.hpp"
#include "ventrel/url/url.hpp"

namespace ventrel::content {

namespace {

constexpr std::string_view kTarget = "ventrel::content";

// Owner "a" and repo "b" give base + "/api/v1/repos/a/b". The base must not end in "/", which
// gitea_api_base ensures.
std::string repo_api(std::string_view base, std::string_view owner, std::string_view repo) {
  std::string out(base);
  out += "/api/v1/repos/";
  out += owner;
  out += '/';
  out += repo;
  return out;
}

// A tree path as a URL path: every byte the path percent-encode set holds, and
// besides "[" "]" (dynamic pages are named like [slug].yaml), "%" (so an escape in a
// file name stays literal) and "\" (a separator in http URLs), is escaped; "/" stays.
std::string escape_tree_path(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  // "q/[slug].yaml" becomes "q/%5Bslug%5D.yaml" and "50%.yaml" becomes "50%25.yaml".
  percent::encode_where(out, path, [](unsigned char byte) {
    return byte == '[' || byte == ']' || byte == '%' || byte == '\\' ||
           percent::contains(percent::Set::path, byte);
  });
  return out;
}

// The response to a GET, refused statuses included as failures; the prefix says
// which request it was.
Result<http::Response> get_accepted(http::Client& client, const std::string& url,
                                    std::string_view failure_prefix) {
  auto response = client.get(url);
  if (!response) return fail_with(failure_prefix, response.error());
  // A body that broke off is not checked here: callers look at body_error themselves and report it
  // as a reading failure, apart from a fetching one.
  if (auto s = http::error_for_status(*response); !s) return fail_with(failure_prefix, s.error());
  return response;
}

struct Repository {
  OwnerRepo names;
  std::string base;
};

Result<Repository> locate(std::string_view url) {
  auto names = parse_owner_repo(url);
  if (!names) return std::unexpected(names.error());
  auto base = gitea_api_base(url);
  if (!base) return std::unexpected(base.error());
  return Repository{std::move(*names), std::move(*base)};
}

}  // namespace

Result<OwnerRepo> parse_owner_repo(std::string_view url) {
  const std::string text(url);
  auto parsed = url::parse(url);
  if (!parsed) return fail_with("parsing content repo url " + text + ": ", parsed.error());
  // An opaque path, as in a mailto address, has no segments to take names from.
  if (parsed->has_opaque_path()) return fail("no path in content repo url " + text);
  const auto segments = parsed->path_segments();
  if (segments.empty() || segments[0].empty())
    return fail("missing owner in content repo url " + text);
  // Counting segments is not enough: a path such as "/a/" can have a second segment that is empty.
  if (segments.size() < 2 || segments[1].empty())
    return fail("missing repo name in content repo url " + text);
  return OwnerRepo{std::string(segments[0]), std::string(segments[1])};
}

Result<std::string> gitea_api_base(std::string_view url) {
  const std::string text(url);
  auto parsed = url::parse(url);
  if (!parsed) return fail_with("parsing repo url " + text + ": ", parsed.error());
  if (!parsed->has_host() || parsed->host().empty()) return fail("no host in repo url " + text);
  // Only scheme, host and port are copied, so user info, path, query and fragment of the address
  // never reach the API base.
  std::string base(parsed->scheme());
  base += "://";
  base += parsed->host();
  // A server on a non-default port is reached through that port.
  if (const auto port = parsed->port()) base += ":" + std::to_string(*port);
  return base;
}

// Branch and path go into the address unescaped, so they must already be fit for a URL; the
// loaders below pass plain file names at the repository root.
Result<std::string> fetch_gitea_file(http::Client& client, std::string_view base,
                                     std::string_view owner, std::string_view repo,
                                     std::string_view branch, std::string_view path) {
  std::string url = repo_api(base, owner, repo);
  url += "/contents/";
  url += path;
  url += "?ref=";
  url += branch;
  const std::string file(path);

  auto contents = get_accepted(client, url, "fetching " + url + ": ");
  if (!contents) return std::unexpected(contents.error());
  // Checked before parsing, so that a body cut short is reported as such and not as malformed
  // JSON.
  if (contents->body_error)
    return fail_with("reading contents response from " + url + ": ", *contents->body_error);
  auto json = json::parse(contents->body);
  if (!json) return fail_with("parsing contents response from " + url + ": ", json.error());
  // Stays null when the answer is no object (a list, say) or when download_url is missing or null;
  // all of these end in the same failure. Otherwise it points into `json`, which must outlive its
  // use.
  const json::Value* download_url = nullptr;
  if (json->is_object()) {
    if (const auto it = json->find("download_url"); it != json->end() && it->is_string())
      download_url = &*it;
  }
  if (download_url == nullptr) return fail("no download_url for " + file);

  auto download = get_accepted(client, download_url->get<std::string>(), "fetching " + file + ": ");
  if (!download) return std::unexpected(download.error());
  if (download->body_error) return fail_with("reading " + file + ": ", *download->body_error);
  return std::move(download->body);
}

Result<GiteaDocuments> fetch_question_documents(std::string_view url, std::string_view branch,
                                                std::string_view subdir, unsigned fetches,
                                                bool every) {
  auto repository = locate(url);
  if (!repository) return std::unexpected(repository.error());
  const auto& [names, base] = *repository;
  http::Client client;

  const std::string api = repo_api(base, names.owner, names.repo);
  const std::string tree_url = api + "/git/trees/" + std::string(branch) + "?recursive=true";
  auto listing = get_accepted(client, tree_url, "listing " + tree_url + ": ");
  if (!listing) return std::unexpected(listing.error());
  if (listing->body_error)
    return fail_with("reading tree from " + tree_url + ": ", *listing->body_error);
  auto tree = json::parse(listing->body);
  if (!tree) return fail_with("parsing tree from " + tree_url + ": ", tree.error());

  // Stands in for a root that is no object, so the lookups below find nothing and the result is an
  // empty document list, not a failure.
  const json::Value no_members = json::Value::object();
  const json::Value& root = tree->is_object() ? *tree : no_members;
  // A truncated listing would silently drop questions, so it is refused outright.
  if (const auto it = root.find("truncated");
      it != root.end() && it->is_boolean() && it->get<bool>())
    return fail("git tree listing for " + names.owner + "/" + names.repo +
                " was truncated - repo too large");

  // The slash keeps the match to whole directory names: with subdir "questions",
  // "questions-old/a.yaml" is not taken.
  const std::string prefix = std::string(subdir) + "/";
  std::vector<std::string> paths;  // the files to fetch, in listing order
  const auto entries = root.find("tree");
  if (entries != root.end() && entries->is_array()) {
    for (const auto& entry : *entries) {
      if (!entry.is_object()) continue;
      // Only blobs are files; this also skips a directory that happens to be named like "x.yaml".
      const auto type = entry.find("type");
      if (type == entry.end() || !type->is_string() ||
          type->get_ref<const std::string&>() != "blob")
        continue;
      // A missing path becomes an empty string, which the prefix test then rejects, as the prefix
      // holds at least "/".
      const auto path_member = entry.find("path");
      std::string path = path_member != entry.end() && path_member->is_string()
                             ? path_member->get<std::string>()
                             : std::string();
      if (!path.starts_with(prefix) || !path.ends_with(".yaml")) continue;
      paths.push_back(std::move(path));
    }
  }
  // Frees the listing before the downloads start. `root` and `entries` refer into it and must not
  // be used from here on.
  tree = json::Value();

  // Up to `fetches` files are fetched at once, each worker over its own kept-alive
  // connection (the first one reuses the listing's), and every file is parsed as soon
  // as it arrives. Unless `every` is asked for, later files are not fetched once an
  // earlier one has failed: the first failure is the one fetching in listing order meets.
  GiteaDocuments out;
  out.documents.resize(paths.size());
  // char and not bool: workers write neighbouring elements at the same time, which the packed bits
  // of std::vector<bool> would not allow.
  std::vector<char> failed(paths.size(), 0);
  // The lowest index that failed so far; paths.size() means none has.
  std::atomic<std::size_t> first_failed{paths.size()};
  // With fetches = 8, 3 files get 3 workers and 20 get 8. No files, or fetches = 0, still give 1,
  // which also keeps the clamp's bounds in order.
  const unsigned workers =
      static_cast<unsigned>(std::clamp<std::size_t>(paths.size(), 1, std::max(1u, fetches)));
  // Filled on first use by the worker owning the slot; slot 0 stays empty because worker 0 uses
  // `client`.
  std::vector<std::unique_ptr<http::Client>> clients(workers);
  parallel::for_each_index(paths.size(), workers, [&](std::size_t i, unsigned worker) {
    // The value only ever falls, so a stale read is too high and costs at most a needless fetch.
    // Files before the lowest failure are never skipped.
    if (!every && i > first_failed.load(std::memory_order_relaxed)) return;
    const std::string& path = paths[i];
    const std::string raw_url =
        api + "/raw/" + escape_tree_path(path) + "?ref=" + std::string(branch);
    http::Client& own = worker == 0 ? client : [&]() -> http::Client& {
      if (!clients[worker]) clients[worker] = std::make_unique<http::Client>();
      return *clients[worker];
    }();
    auto file = get_accepted(own, raw_url, "fetching " + path + ": ");
    if (file && file->body_error) file = fail_with("reading " + path + ": ", *file->body_error);
    if (!file) {
      // Located by the path relative to `subdir`, like the parsed documents: "questions/a/b.yaml"
      // is "a/b.yaml". Set before the error is moved into its slot.
      file.error().where = Where{path.substr(prefix.size())};
      out.documents[i].content = std::move(file.error());
      failed[i] = 1;
      // An atomic minimum: with 5 stored, a failure at 2 replaces it and one at 7 leaves it. A
      // lost exchange reloads `seen` and tries again only while `i` is still lower.
      for (std::size_t seen = first_failed.load(); i < seen;)
        if (first_failed.compare_exchange_weak(seen, i)) break;
      return;
    }
    out.documents[i] = parse_document(path.substr(prefix.size()), file->body);
  });
  // Failures at 2 and 5 give {2, 5} with `every`, and {2} without it, even if 5 had failed before
  // 2 was tried.
  for (std::size_t i = first_failed.load(); i < paths.size(); ++i)
    if (failed[i] && (every || out.unfetched.empty())) out.unfetched.push_back(i);
  return out;
}

Result<Catalogue> load_questions_from_gitea(std::string_view url, std::string_view branch,
                                            std::string_view subdir, unsigned fetches) {
  auto fetched = fetch_question_documents(url, branch, subdir, fetches, false);
  if (!fetched) return std::unexpected(fetched.error());
  // Looked at before assembling, so a fetch failure is reported ahead of what assembling would
  // find. Each index in `unfetched` has an Error as its content, so the std::get holds.
  if (!fetched->unfetched.empty())
    return std::unexpected(
        std::move(std::get<Error>(fetched->documents[fetched->unfetched.front()].content)));
  return assemble_catalogue(std::move(fetched->documents));
}

Result<aggregates::AggregateSchemas> load_aggregates_from_gitea(std::string_view url,
                                                                std::string_view branch) {
  auto repository = locate(url);
  if (!repository) return std::unexpected(repository.error());
  http::Client client;
  auto text = fetch_gitea_file(client, repository->base, repository->names.owner,
                               repository->names.repo, branch, "aggregates.yaml");
  if (!text) return std::unexpected(text.error());
  return aggregates::parse_aggregates_yaml(*text);
}

Result<SiteConfig> load_site_from_gitea(std::string_view url, std::string_view branch) {
  auto repository = locate(url);
  if (!repository) return std::unexpected(repository.error());
  http::Client client;
  auto text = fetch_gitea_file(client, repository->base, repository->names.owner,
                               repository->names.repo, branch, "site.yaml");
  // Any fetch failure counts, a refused connection as much as an absent file. A bad repository
  // address has already failed above, and a file that arrives but does not parse or validate is an
  // error, not a reason for defaults.
  if (!text) {
    log::emit(
        log::Level::Info, kTarget,
        "no site.yaml in content repo (" + text.error().message + "), using default branding");
    return SiteConfig{};
  }
  auto site = yaml::read_document<SiteConfig>(*text);
  if (!site) return fail_with("parsing site.yaml: ", site.error());
  if (auto s = site->validate(); !s) return std::unexpected(s.error());
  return site;
}

}  // namespace ventrel::content
