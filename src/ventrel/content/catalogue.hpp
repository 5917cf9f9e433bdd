#pragma once

#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "ventrel/content/question.hpp"
#include "ventrel/content/site.hpp"
#include "ventrel/support/error.hpp"
#include "ventrel/support/json.hpp"

namespace ventrel::content {

// (path relative to the questions directory with "/" separators, whole text).
using Document = std::pair<std::string, std::string>;
using DocumentList = std::vector<Document>;

// Captured route parameters, in segment order.
using Params = std::vector<std::pair<std::string, std::string>>;

struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// The pages of a site keyed by id. Pages are kept where they were inserted (a site holds
// many pages: no per-page node or key copy, and no array grown or sorted by moving them),
// with a view of them sorted by id. Iteration runs in byte order of ids so that every
// pass over the catalogue visits pages in the same order.
class Catalogue {
 public:
  Catalogue() = default;
  Catalogue(Catalogue&&) = default;
  Catalogue& operator=(Catalogue&&) = default;
  Catalogue(const Catalogue& other) { *this = other; }
  Catalogue& operator=(const Catalogue& other);

  [[nodiscard]] const Question* find(std::string_view id) const;
  [[nodiscard]] bool contains(std::string_view id) const { return find(id) != nullptr; }
  [[nodiscard]] std::size_t size() const { return pages_.size(); }
  [[nodiscard]] bool empty() const { return pages_.empty(); }

  // Every page, in byte order of ids.
  [[nodiscard]] const std::vector<const Question*>& ordered() const { return ordered_; }
  // Pages whose id holds "[" (route patterns), in byte order of ids.
  [[nodiscard]] const std::vector<const Question*>& dynamic_pages() const { return dynamic_; }

  // Adds a page under its id; false, leaving the question as it was, when the id is
  // taken.
  bool insert(Question&& question);
  // Builds the views sorted by id; call once after the last insert, before any look-up.
  void seal();

 private:
  std::deque<Question> pages_;  // in insertion order: a page never moves once inserted
  // The ids inserted so far (views of the pages' own ids), until sealed.
  std::unordered_set<std::string_view, StringHash, std::equal_to<>> inserting_;
  std::vector<const Question*> ordered_;
  std::vector<const Question*> dynamic_;
};

// Reads every document into the catalogue: ids and routes from paths, section defaults,
// relative references made absolute, and the duplicate-id and ambiguous-page checks.
// Documents are read on all cores; the outcome, the first failure included, is the
// one reading them one after another in list order gives.
[[nodiscard]] Result<Catalogue> build_questions(const DocumentList& documents);

// One document read on its own, on any thread: a `_section.yaml` as its section, a
// page as its question, the reader's failure ("parsing {path}: {error}"), or nothing
// for the other files whose name begins with "_". Loaders that fetch or read files
// in parallel read each one as soon as its text arrives and drop the text.
// A page is also made ready for the catalogue as far as it can be on its own: its id
// (from the path unless declared), relative references resolved against its directory
// and the followup default; only the section defaults and the checks across pages wait
// for assembly.
struct ParsedDocument {
  std::string path;
  std::variant<std::monostate, SectionConfig, Question, Error> content;
  OptionalText warning;  // a page whose declared id disagrees with its path
};
[[nodiscard]] ParsedDocument parse_document(std::string path, std::string_view text);

// The catalogue from documents read by `parse_document`, given in list order; the
// outcome is that of `build_questions` on the same list.
[[nodiscard]] Result<Catalogue> assemble_catalogue(std::vector<ParsedDocument> documents);
// The same from documents kept where they were read, in list order; each is let go
// once its page is in the catalogue, so that the two never both hold the whole site.
[[nodiscard]] Result<Catalogue> assemble_catalogue(std::deque<ParsedDocument> documents);

// What assembling found besides the catalogue, for a checker that shows every failure
// and where it was found.
struct AssemblyReport {
  bool every = false;       // go on past a failing document, leaving it out
  bool with_paths = false;  // fill `path_of`
  // (kind of failure: "parse", "dynamic-page", "duplicate-id"; the failure), in the
  // order assembling meets them: without `every`, at most the first one.
  std::vector<std::pair<std::string, Error>> failures;
  std::unordered_map<std::string, std::string> path_of;  // page id -> document path
};
// The catalogue of the documents that assembled, and what was found in `report`.
[[nodiscard]] Catalogue assemble_catalogue(std::deque<ParsedDocument> documents,
                                           AssemblyReport& report);

[[nodiscard]] std::string route_from_path(std::string_view path);
[[nodiscard]] std::string dir_from_path(std::string_view path);
[[nodiscard]] std::string resolve_ref(std::string_view dir, std::string_view ref);

// Matches a concrete route against a pattern whose "[name]" segments capture one segment.
[[nodiscard]] std::optional<Params> path_matches(std::string_view pattern, std::string_view route);

// The page a route names, as the catalogue holds it: an exact id first, then the first
// dynamic page that matches, with the route values it captured.
struct RouteMatch {
  const Question* page = nullptr;
  Params values;
  bool exact = false;
};
[[nodiscard]] std::optional<RouteMatch> match_route(const Catalogue& catalogue,
                                                    std::string_view route);

// A copy of the page for a route (as `match_route` finds it), a dynamic page's with its id
// set to the route and {name} placeholders filled in; in a resource url each value is
// percent-encoded.
[[nodiscard]] std::optional<Question> resolve_question(const Catalogue& catalogue,
                                                       std::string_view route);

// Renders "{dotted.path}" placeholders from values as slugs; nothing when a value is
// missing, empty or not a string, number or boolean.
[[nodiscard]] std::optional<std::string> template_action(std::string_view templ,
                                                         const json::Value& values);

}  // namespace ventrel::content
