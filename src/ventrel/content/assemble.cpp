// Assembly: documents read one by one into pages and sections, then into the catalogue
// with the section defaults and the checks across pages.

#include <set>
#include <string>
#include <string_view>
#include <type_traits>

#include "ventrel/content/catalogue.hpp"
#include "ventrel/content/site.hpp"
#include "ventrel/content/yaml_readers.hpp"
#include "ventrel/support/log.hpp"
#include "ventrel/support/parallel.hpp"
#include "ventrel/support/quoted.hpp"

namespace ventrel::content {

namespace {

std::string_view file_name(std::string_view path) {
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

namespace {

struct Section {
  std::string dir;
  SectionConfig config;
};

using SectionsByDir = std::unordered_map<std::string_view, std::vector<const Section*>>;

// The sections that apply to a directory, outermost first: those of "/", of each
// ancestor "/a", "/a/b", ... and of the directory itself. Looking up the few ancestors
// keeps a site with many section directories linear.
std::vector<const Section*> applicable(const SectionsByDir& by_dir, std::string_view dir) {
  std::vector<const Section*> out;
  const auto add = [&](std::string_view section_dir) {
    if (const auto it = by_dir.find(section_dir); it != by_dir.end())
      out.insert(out.end(), it->second.begin(), it->second.end());
  };
  add("/");
  for (std::size_t i = 1; i < dir.size(); ++i)
    if (dir[i] == '/' && i > 1) add(dir.substr(0, i));
  if (dir != "/") add(dir);
  return out;
}

}  // namespace

namespace {

// What a page's own path decides: its id, its references, its followup default.
void prepare_page(ParsedDocument& doc, Question& q) {
  const std::string& path = doc.path;
  std::string route = route_from_path(path);
  const std::string dir = dir_from_path(path);
  if (q.id.empty()) {
    q.id = std::move(route);
  } else if (q.id != route) {
    doc.warning = path + ": declared id " + quoted_form(q.id) + " disagrees with its path (" +
                  route + ") - the declared id wins, but consider moving the file";
  }
  for (auto& alt : q.alternatives)
    if (alt.action) alt.action = resolve_ref(dir, *alt.action);
  if (q.requires_chain) q.requires_chain = resolve_ref(dir, *q.requires_chain);
  if (!q.followup)
    q.followup = path.find('/') != std::string::npos && file_name(path) != "index.yaml";
}

// "parsing {path}: {error}", found in that document.
Error parse_failure(const std::string& path, const Error& error) {
  return Error{"parsing " + path + ": " + error.message,
               Where{path, error.where.line, error.where.column}};
}

}  // namespace

ParsedDocument parse_document(std::string path, std::string_view text) {
  ParsedDocument out{std::move(path), std::monostate{}, std::nullopt};
  const auto name = file_name(out.path);
  if (name == "_section.yaml") {
    auto config = yaml::read_document<SectionConfig>(text);
    if (config)
      out.content = std::move(*config);
    else
      out.content = parse_failure(out.path, config.error());
  } else if (name.empty() || name.front() != '_') {
    auto question = yaml::read_document<Question>(text, &question_hint());
    if (question) {
      prepare_page(out, *question);
      out.content = std::move(*question);
    } else {
      out.content = parse_failure(out.path, question.error());
    }
  }
  return out;
}

Result<Catalogue> build_questions(const DocumentList& documents) {
  std::vector<ParsedDocument> parsed(documents.size());
  parallel::for_each_index(documents.size(), parallel::threads_for(documents.size() / 16),
                           [&](std::size_t i, unsigned) {
                             parsed[i] = parse_document(documents[i].first, documents[i].second);
                           });
  return assemble_catalogue(std::move(parsed));
}

namespace {

// Assembles the catalogue. Without `report` the first failure ends it; with one, each
// failure goes there, and with `report->every` assembling goes on without the failing
// document.
template <class Documents>
Result<Catalogue> assemble(Documents& documents, AssemblyReport* report) {
  // A failure: the value to return, or none when assembling goes on.
  const auto failed = [&](std::string_view rule, Error error) -> std::optional<Error> {
    if (!report) return error;
    report->failures.emplace_back(std::string(rule), std::move(error));
    if (report->every) return std::nullopt;
    return report->failures.back().second;
  };

  // Pass 1: every section, in list order, before any page.
  std::vector<Section> sections;
  for (auto& doc : documents) {
    if (file_name(doc.path) != "_section.yaml") continue;
    if (auto* error = std::get_if<Error>(&doc.content)) {
      if (auto e = failed("parse", std::move(*error))) return std::unexpected(std::move(*e));
      continue;
    }
    Section section{dir_from_path(doc.path), std::move(std::get<SectionConfig>(doc.content))};
    if (section.config.requires_chain)
      section.config.requires_chain = resolve_ref(section.dir, *section.config.requires_chain);
    sections.push_back(std::move(section));
  }
  std::stable_sort(sections.begin(), sections.end(),
                   [](const Section& a, const Section& b) { return a.dir.size() < b.dir.size(); });
  SectionsByDir by_dir;
  for (const auto& section : sections) by_dir[section.dir].push_back(&section);

  // Pass 2: the pages, already prepared on their own (see parse_document).
  Catalogue catalogue;
  std::set<std::string, std::less<>> dynamic_dirs;
  // Pages of one directory come one after another: their sections are looked up once.
  std::optional<std::string> sections_dir;
  std::vector<const Section*> dir_sections;
  const auto add_page = [&](ParsedDocument& doc) -> std::optional<Error> {
    const std::string& path = doc.path;
    const auto name = file_name(path);
    if (!name.empty() && name.front() == '_') return std::nullopt;
    if (auto* error = std::get_if<Error>(&doc.content)) return failed("parse", std::move(*error));
    Question& q = std::get<Question>(doc.content);
    const std::string dir = dir_from_path(path);
    if (doc.warning) log::emit(log::Level::Warn, "ventrel::content", *doc.warning);

    if (!sections_dir || *sections_dir != dir) {
      dir_sections = applicable(by_dir, dir);
      sections_dir = dir;
    }
    for (const Section* section : dir_sections) {
      if (!q.qualifies && section->config.qualifies) q.qualifies = section->config.qualifies;
      if (!q.requires_chain && section->config.requires_chain)
        q.requires_chain = section->config.requires_chain;
      if (!q.responsible && section->config.responsible)
        q.responsible = section->config.responsible;
    }

    if (q.id.find('[') != std::string::npos && !dynamic_dirs.insert(dir).second)
      return failed("dynamic-page", Error{path + ": more than one dynamic ([name].yaml) page in " +
                                              dir + " - matching would be ambiguous",
                                          Where{path}});
    std::string id;
    if (report && report->with_paths) id = q.id.str();
    if (!catalogue.insert(std::move(q)))
      return failed("duplicate-id", Error{path + ": id " + quoted_form(q.id) +
                                              " is already declared by another file",
                                          Where{path}});
    if (report && report->with_paths) report->path_of.emplace(std::move(id), path);
    return std::nullopt;
  };
  if constexpr (std::is_same_v<Documents, std::deque<ParsedDocument>>) {
    for (; !documents.empty(); documents.pop_front())
      if (auto e = add_page(documents.front())) return std::unexpected(std::move(*e));
  } else {
    for (auto& doc : documents)
      if (auto e = add_page(doc)) return std::unexpected(std::move(*e));
  }
  catalogue.seal();
  return catalogue;
}

}  // namespace

Catalogue assemble_catalogue(std::deque<ParsedDocument> documents, AssemblyReport& report) {
  auto catalogue = assemble(documents, &report);
  return catalogue ? std::move(*catalogue) : Catalogue{};
}

Result<Catalogue> assemble_catalogue(std::vector<ParsedDocument> documents) {
  return assemble(documents, nullptr);
}

Result<Catalogue> assemble_catalogue(std::deque<ParsedDocument> documents) {
  return assemble(documents, nullptr);
}

}  // namespace ventrel::content
