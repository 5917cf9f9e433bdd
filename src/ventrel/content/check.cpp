/*
 * Runs a site's check as one sequence: load the question documents and assemble the catalogue,
 * load the aggregate schemas and the site configuration, then judge them by the rules. Content
 * comes from a local directory or a repository branch, and either way ends in the same assembly.
 * Failures and warnings gather in one report; unless every failure is wanted, the run ends at the
 * first. The checked site is handed over only when nothing failed. Other functions narrow the
 * report to its first failure or turn a finding into a printed line.
 */
#include "ventrel/content/check.hpp"

#include <array>
#include <charconv>
#include <deque>
#include <fstream>
#include <tuple>

#include "ventrel/content/builtin_aggregates.hpp"
#include "ventrel/content/gitea.hpp"
#include "ventrel/content/local.hpp"
#include "ventrel/content/rules.hpp"
#include "ventrel/support/quoted.hpp"
#include "ventrel/support/yaml.hpp"

namespace ventrel::content {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kWarnPrefix = "WARN: ";

// Built piece by piece: g++ 12 sees a false out-of-bounds copy in one long concatenation.
std::string events_desk_message() {
  std::string text = "pages carry `event:` but no kv resource reads bucket ";
  text += quoted_form(kEventsBucket);
  text += " - add a desk so summaries get posted";
  return text;
}

// A loading failure's kind, by the context its loader put in front of it.
std::string load_rule(std::string_view message, std::string_view otherwise) {
  // Goes by the start of the text alone: "parsing site.yaml: ..." gives "parse", and a message
  // with neither prefix gives the caller's own rule name.
  if (message.starts_with("reading ")) return "read";
  if (message.starts_with("parsing ")) return "parse";
  return std::string(otherwise);
}

// `dir` and a document's path under it, joined as the loaders join them.
std::string join(std::string_view dir, std::string_view path) {
  std::string out(dir);
  // Both "a" and "a/" with "b.yaml" give "a/b.yaml"; an empty `dir` adds no slash, so the path
  // stays relative.
  if (!out.empty() && out.back() != '/') out += '/';
  out += path;
  return out;
}

// A file's text for finding a position in it; nothing when it cannot be read whole.
std::optional<std::string> read_small(const std::string& path, std::size_t max_bytes) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text;
  std::array<char, 8192> buf{};
  // The last block usually falls short, which fails the read yet leaves a count, so it is still
  // appended: 10,000 bytes arrive as 8192 and then 1808. The read after that counts 0 and ends the
  // loop.
  while (in.read(buf.data(), buf.size()) || in.gcount() > 0) {
    text.append(buf.data(), static_cast<std::size_t>(in.gcount()));
    // A file of exactly `max_bytes` is accepted. Checking after each block keeps an oversized file
    // from being read much past the limit.
    if (text.size() > max_bytes) return std::nullopt;
  }
  return text;
}

// The place of the value that `keys` lead to from the document's root (a sequence item
// by its index); where a key is missing (a value inherited from a section), the place
// of the deepest node found.
std::pair<std::size_t, std::size_t> locate(std::string_view text,
                                           const std::vector<std::string>& keys) {
  auto doc = yaml::Document::parse(text);
  // Zeros stand for an unknown place, as text that does not parse has no nodes to point at.
  if (!doc) return {0, 0};
  const auto follow = [&](const yaml::Node* n) {
    // Aliases point at earlier nodes; a short chain of them is all a real file has.
    for (int hops = 0; n->kind == yaml::Kind::Alias && hops < 64; ++hops) n = &doc->node(n->first);
    return n;
  };
  const yaml::Node* node = follow(&doc->root());
  for (const auto& key : keys) {
    const yaml::Node* next = nullptr;
    if (node->kind == yaml::Kind::Mapping) {
      // A mapping's children alternate key and value: with a count of 4, keys are at 0 and 2 and
      // their values at 1 and 3. Of duplicate keys the first one wins.
      for (std::uint32_t i = 0; i + 1 < node->count && !next; i += 2) {
        const yaml::Node* k = follow(&doc->child(*node, i));
        if (k->kind == yaml::Kind::Scalar && k->text == key) next = &doc->child(*node, i + 1);
      }
    } else if (node->kind == yaml::Kind::Sequence) {
      std::uint32_t index = 0;
      const auto [end, ec] = std::from_chars(key.data(), key.data() + key.size(), index);
      // The whole key has to be a number within the sequence: "2" picks the third item, while
      // "2x", an empty key or an index equal to the count picks none.
      if (ec == std::errc{} && end == key.data() + key.size() && index < node->count)
        next = &doc->child(*node, index);
    }
    if (!next) break;
    node = follow(next);
  }
  // For the keys "hero", "kind" and a `hero` mapping that lacks `kind`, the loop stopped with
  // `node` at the value of `hero`, so that is the place given.
  return {node->mark.line + 1, node->mark.column + 1};
}

// Where a site configuration that `validate` rejects is at fault.
std::vector<std::string> site_keys(const SiteConfig& site) {
  const auto& hero = site.hero;
  // The choice rests on the hero's values alone, not on the message from `validate`. A "module"
  // hero with no module set falls through to `hero.kind`, like an unknown kind.
  if (hero.kind == "plain" || (hero.kind == "module" && hero.module)) return {"hero", "module"};
  return {"hero", "kind"};
}

// Good for a single `run`, which moves the report out. The source, settings and options are held
// by reference and must outlive the object.
class Sequence {
 public:
  Sequence(const ContentSource& source, const LoadSettings& settings, const CheckOptions& options)
      : source_(source), settings_(settings), options_(options) {}

  CheckReport run() {
    // Has to come first: it also sets the file names that the later steps put in their failures,
    // and fills the page paths used to place rule failures.
    Catalogue catalogue = questions();
    if (stopped()) return std::move(report_);
    auto schemas = aggregates();
    if (stopped()) return std::move(report_);
    auto site = site_config();
    if (stopped()) return std::move(report_);
    // With `every` the run gets here even when the site failed to load; that failure is already
    // recorded, so there is just nothing to validate.
    if (site) {
      if (auto s = site->validate(); !s) {
        Where where{site_file_};
        if (options_.positions && local())
          if (const auto text = read_small(site_file_, settings_.max_file_bytes))
            std::tie(where.line, where.column) = locate(*text, site_keys(*site));
        fail(CheckFailure::Kind::Rule, "site", std::move(s.error().message), std::move(where));
        if (stopped()) return std::move(report_);
      }
    }
    // The rules judge against the schemas: without them they would report falsehoods.
    if (!schemas) return std::move(report_);
    auto all_schemas = with_builtin_aggregates(std::move(*schemas));
    for (auto& f : rule_failures(catalogue, all_schemas, options_.every)) {
      Where where;
      // Paths are collected only when positions are asked for; otherwise the look-up finds nothing
      // and the finding names no file. For a repository the file is named but no line is looked
      // up.
      if (const auto it = assembly_.path_of.find(f.question); it != assembly_.path_of.end()) {
        where.file = document_file(it->second);
        if (options_.positions && local())
          if (const auto text = read_small(where.file, settings_.max_file_bytes))
            std::tie(where.line, where.column) = locate(*text, f.keys);
      }
      fail(CheckFailure::Kind::Rule, std::move(f.rule), std::move(f.message), std::move(where));
      if (stopped()) return std::move(report_);
    }
    bool has_event = false;
    for (const auto* q : catalogue.ordered()) has_event |= q->event.has_value();
    std::vector<std::string> warnings;
    const auto warn = [&](std::string rule, std::string message) {
      // Builds the prefixed copy first, because the next statement moves the message away.
      // Warnings bypass `fail`, so they never mark the run as failed.
      warnings.push_back(std::string(kWarnPrefix) + message);
      report_.findings.push_back({Finding::Severity::Warning, CheckFailure::Kind::Rule,
                                  std::move(rule), std::move(message), Where{}});
    };
    if (has_event && !bucket_is_read(catalogue, kEventsBucket))
      warn("events-desk", events_desk_message());
    for (auto& line : public_answer_reads(catalogue)) warn("public-answers", std::move(line));
    // With `every`, earlier failures do not keep the run from this point, but any one of them
    // leaves `checked` empty.
    if (!failed_ && site)
      report_.checked = Checked{std::move(catalogue), std::move(all_schemas), std::move(*site),
                                std::move(warnings)};
    return std::move(report_);
  }

 private:
  [[nodiscard]] bool local() const { return std::holds_alternative<Directory>(source_); }
  [[nodiscard]] bool stopped() const { return failed_ && !options_.every; }

  // Every error finding is added here, which keeps `failed_` in step with the report.
  void fail(CheckFailure::Kind kind, std::string rule, std::string message, Where where) {
    failed_ = true;
    report_.findings.push_back(
        {Finding::Severity::Error, kind, std::move(rule), std::move(message), std::move(where)});
  }

  // A question document's file as the user names it.
  [[nodiscard]] std::string document_file(std::string_view path) const {
    if (const auto* dir = std::get_if<Directory>(&source_)) return join(dir->questions, path);
    return join(std::get<RepositoryBranch>(source_).subdir, path);
  }

  void fail_document(CheckFailure::Kind kind, std::string rule, Error error) {
    // Turns a path relative to the questions directory into the user's form. An empty one is left
    // alone, or it would turn into the bare directory.
    if (!error.where.file.empty()) error.where.file = document_file(error.where.file);
    fail(kind, std::move(rule), std::move(error.message), std::move(error.where));
  }

  Catalogue questions() {
    // Both options must be set before `assemble_documents` hands `assembly_` on.
    assembly_.every = options_.every;
    assembly_.with_paths = options_.positions;
    if (const auto* dir = std::get_if<Directory>(&source_)) {
      site_file_ = (content_root(dir->questions) / "site.yaml").string();
      aggregates_file_ = (content_root(dir->questions) / "aggregates.yaml").string();
      auto read = read_question_documents(dir->questions, settings_.max_file_bytes,
                                          settings_.threads, options_.every);
      for (const std::size_t i : read.unreadable) {
        fail_document(CheckFailure::Kind::Load, "read",
                      std::move(std::get<Error>(read.documents[i].content)));
        if (stopped()) return {};
      }
      // Erases from the highest index down, since erasing shifts what follows: for 2 and 5,
      // removing 5 first leaves 2 valid. This relies on the indices being in ascending order.
      for (auto it = read.unreadable.rbegin(); it != read.unreadable.rend(); ++it)
        read.documents.erase(read.documents.begin() + static_cast<std::ptrdiff_t>(*it));
      // With `every`, a walk that broke off is recorded and the documents read until then are
      // still assembled.
      if (!read.walked) {
        fail(CheckFailure::Kind::Load, "walk", std::move(read.walked.error().message), Where{});
        if (stopped()) return {};
      }
      return assemble_documents(std::move(read.documents));
    }
    const auto& repo = std::get<RepositoryBranch>(source_);
    site_file_ = "site.yaml";
    aggregates_file_ = "aggregates.yaml";
    auto fetched = fetch_question_documents(repo.url, repo.branch, repo.subdir, settings_.fetches,
                                            options_.every);
    if (!fetched) {
      fail(CheckFailure::Kind::Load, "load", std::move(fetched.error().message), Where{});
      // Without any documents the catalogue is empty; with `every`, the schemas and the site are
      // still checked.
      return {};
    }
    for (const std::size_t i : fetched->unfetched) {
      fail_document(CheckFailure::Kind::Load, "read",
                    std::move(std::get<Error>(fetched->documents[i].content)));
      if (stopped()) return {};
    }
    std::deque<ParsedDocument> documents;
    // Walks both lists in step, so `unfetched` must be ascending: of four documents with 1 and 3
    // unfetched, 0 and 2 are kept in order.
    for (std::size_t i = 0, next = 0; i < fetched->documents.size(); ++i) {
      if (next < fetched->unfetched.size() && fetched->unfetched[next] == i) {
        ++next;
        continue;
      }
      documents.push_back(std::move(fetched->documents[i]));
    }
    return assemble_documents(std::move(documents));
  }

  Catalogue assemble_documents(std::deque<ParsedDocument> documents) {
    auto catalogue = assemble_catalogue(std::move(documents), assembly_);
    // Moves the errors out, after which only `path_of` is still used from the assembly report.
    for (auto& [rule, error] : assembly_.failures)
      fail_document(CheckFailure::Kind::Load, rule, std::move(error));
    return catalogue;
  }

  // An empty result means the failure is already in the report, so the caller needs only to test
  // for it.
  std::optional<aggregates::AggregateSchemas> aggregates() {
    auto schemas = [&] {
      if (const auto* dir = std::get_if<Directory>(&source_))
        return load_aggregates_from_dir(dir->questions, settings_.max_file_bytes);
      const auto& repo = std::get<RepositoryBranch>(source_);
      return load_aggregates_from_gitea(repo.url, repo.branch);
    }();
    if (schemas) return std::move(*schemas);
    Error& error = schemas.error();
    error.where.file = aggregates_file_;
    // Worked out before the call to `fail`, whose arguments move the message away in no fixed
    // order.
    std::string rule = load_rule(error.message, "aggregates");
    fail(CheckFailure::Kind::Load, std::move(rule), std::move(error.message),
         std::move(error.where));
    return std::nullopt;
  }

  // Only loads the configuration; `run` validates it, so that a rejected value counts as a rule
  // failure and not a loading one.
  std::optional<SiteConfig> site_config() {
    auto site = [&] {
      if (const auto* dir = std::get_if<Directory>(&source_))
        return load_site_from_dir(dir->questions, settings_.max_file_bytes);
      const auto& repo = std::get<RepositoryBranch>(source_);
      return load_site_from_gitea(repo.url, repo.branch);
    }();
    if (site) return std::move(*site);
    Error& error = site.error();
    error.where.file = site_file_;
    std::string rule = load_rule(error.message, "site");
    fail(CheckFailure::Kind::Load, std::move(rule), std::move(error.message),
         std::move(error.where));
    return std::nullopt;
  }

  const ContentSource& source_;
  const LoadSettings& settings_;
  const CheckOptions& options_;
  CheckReport report_;
  AssemblyReport assembly_;
  std::string site_file_;
  std::string aggregates_file_;
  bool failed_ = false;
};

}  // namespace

CheckReport check_content(const ContentSource& source, const LoadSettings& settings,
                          const CheckOptions& options) {
  return Sequence(source, settings, options).run();
}

// With default options a failure ends the run before any warning is added, so the first finding is
// the failure itself. Its rule and place are dropped.
std::expected<Checked, CheckFailure> load_checked(const ContentSource& source,
                                                  const LoadSettings& settings) {
  auto report = check_content(source, settings, {});
  if (report.checked) return std::move(*report.checked);
  // Not checked: a failure was found, and stopping at it, nothing after it.
  auto& failure = report.findings.front();
  return std::unexpected(CheckFailure{failure.kind, std::move(failure.message)});
}

std::string report_line(const CheckFailure& failure) {
  return (failure.kind == CheckFailure::Kind::Load ? "Error: " : "FAIL: ") + failure.message;
}

std::string report_line(const Finding& finding) {
  if (finding.severity == Finding::Severity::Warning)
    return std::string(kWarnPrefix) + finding.message;
  // Goes through the other overload so that a finding and a bare failure print the same text; the
  // rule and place are left out.
  return report_line(CheckFailure{finding.kind, finding.message});
}

}  // namespace ventrel::content
