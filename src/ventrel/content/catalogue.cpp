#include "ventrel/content/catalogue.hpp"

#include <algorithm>
#include <set>
#include <type_traits>

#include "ventrel/content/site.hpp"
#include "ventrel/content/yaml_form.hpp"
#include "ventrel/support/ascii.hpp"
#include "ventrel/support/log.hpp"
#include "ventrel/support/parallel.hpp"
#include "ventrel/support/quoted.hpp"
#include "ventrel/support/utf8.hpp"
#include "ventrel/url/percent_encoding.hpp"

namespace ventrel::content {

Catalogue& Catalogue::operator=(const Catalogue& other) {
  if (this != &other) {
    pages_ = other.pages_;
    inserting_.clear();
    seal();
  }
  return *this;
}

const Question* Catalogue::find(std::string_view id) const {
  const auto it =
      std::lower_bound(ordered_.begin(), ordered_.end(), id,
                       [](const Question* q, std::string_view key) { return q->id < key; });
  return it == ordered_.end() || (*it)->id != id ? nullptr : *it;
}

bool Catalogue::insert(Question&& question) {
  if (inserting_.contains(question.id.view())) return false;
  pages_.push_back(std::move(question));
  inserting_.insert(pages_.back().id.view());
  return true;
}

void Catalogue::seal() {
  inserting_ = {};
  ordered_.clear();
  dynamic_.clear();
  ordered_.reserve(pages_.size());
  for (const Question& q : pages_) ordered_.push_back(&q);
  std::sort(ordered_.begin(), ordered_.end(),
            [](const Question* a, const Question* b) { return a->id < b->id; });
  for (const Question* q : ordered_)
    if (q->id.find('[') != std::string::npos) dynamic_.push_back(q);
  dynamic_.shrink_to_fit();
}

namespace {

std::string_view file_name(std::string_view path) {
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

template <class F>
void for_each_segment(std::string_view text, F&& f) {
  std::size_t start = 0;
  for (;;) {
    const auto slash = text.find('/', start);
    f(text.substr(start, slash == std::string_view::npos ? text.npos : slash - start));
    if (slash == std::string_view::npos) return;
    start = slash + 1;
  }
}

std::vector<std::string_view> non_empty_segments(std::string_view text) {
  std::vector<std::string_view> out;
  for_each_segment(text, [&](std::string_view s) {
    if (!s.empty()) out.push_back(s);
  });
  return out;
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  if (from.empty()) return;
  std::size_t pos = 0;
  while ((pos = text.find(from, pos)) != std::string::npos) {
    text.replace(pos, from.size(), to);
    pos += to.size();
  }
}

}  // namespace

std::string route_from_path(std::string_view path) {
  if (path.ends_with(".yaml")) path.remove_suffix(5);
  if (path == "index") return "/";
  if (path.ends_with("/index")) path.remove_suffix(6);
  return "/" + std::string(path);
}

std::string dir_from_path(std::string_view path) {
  const auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return "/";
  return "/" + std::string(path.substr(0, slash));
}

std::string resolve_ref(std::string_view dir, std::string_view ref) {
  if (!ref.empty() && ref.front() == '/') return std::string(ref);
  std::vector<std::string_view> stack = non_empty_segments(dir);
  for_each_segment(ref, [&](std::string_view s) {
    if (s.empty() || s == ".") return;
    if (s == "..") {
      if (!stack.empty()) stack.pop_back();
      return;
    }
    stack.push_back(s);
  });
  if (stack.empty()) return "/";
  std::string out;
  for (const auto s : stack) {
    out += '/';
    out += s;
  }
  return out;
}

namespace {

// Walks the non-empty "/"-separated segments of a route without allocating.
class Segments {
 public:
  explicit Segments(std::string_view text) : rest_(text) {}
  bool next(std::string_view& segment) {
    for (;;) {
      if (rest_.empty()) return false;
      const auto slash = rest_.find('/');
      segment = rest_.substr(0, slash);
      rest_ = slash == std::string_view::npos ? std::string_view{} : rest_.substr(slash + 1);
      if (!segment.empty()) return true;
    }
  }

 private:
  std::string_view rest_;
};

bool is_parameter(std::string_view segment) {
  return segment.size() >= 2 && segment.front() == '[' && segment.back() == ']';
}

}  // namespace

std::optional<Params> path_matches(std::string_view pattern, std::string_view route) {
  // A first pass decides the match; only a match pays for the captured values.
  Segments p(pattern), r(route);
  std::string_view ps, rs;
  for (;;) {
    const bool more_p = p.next(ps), more_r = r.next(rs);
    if (more_p != more_r) return std::nullopt;
    if (!more_p) break;
    if (!is_parameter(ps) && ps != rs) return std::nullopt;
  }
  Params params;
  Segments cp(pattern), cr(route);
  while (cp.next(ps) && cr.next(rs))
    if (is_parameter(ps))
      params.emplace_back(std::string(ps.substr(1, ps.size() - 2)), std::string(rs));
  return params;
}

namespace {

void fill_placeholders(Question& q, const Params& params) {
  const auto fill = [&](Text& text) {
    std::string edited = text.str();
    for (const auto& [name, value] : params) replace_all(edited, "{" + name + "}", value);
    text = edited;
  };
  // In a URL a value is percent-encoded, as browser parameters are, so that it stays
  // within its place there (a path segment, a query value).
  Params encoded;
  encoded.reserve(params.size());
  for (const auto& [name, value] : params) {
    std::string text;
    percent::encode_unreserved(text, value);
    encoded.emplace_back(name, std::move(text));
  }
  const auto fill_url = [&](Text& text) {
    std::string edited = text.str();
    for (const auto& [name, value] : encoded) replace_all(edited, "{" + name + "}", value);
    text = edited;
  };
  for (auto& alt : q.alternatives) {
    for (auto& feature : alt.features) {
      if (feature.resource) {
        if (feature.resource->key) fill(*feature.resource->key);
        if (auto* url = feature.resource->source.url()) fill_url(url->url);
      }
      for (auto& req : feature.requirements) {
        if (req.resource && req.resource->key) fill(*req.resource->key);
        if (req.details && req.details->value) fill(*req.details->value);
      }
    }
  }
}

}  // namespace

std::optional<RouteMatch> match_route(const Catalogue& catalogue, std::string_view route) {
  if (catalogue.empty()) return std::nullopt;
  if (const Question* exact = catalogue.find(route)) return RouteMatch{exact, {}, true};
  for (const Question* page : catalogue.dynamic_pages()) {
    auto params = path_matches(page->id, route);
    if (params) return RouteMatch{page, std::move(*params), false};
  }
  return std::nullopt;
}

std::optional<Question> resolve_question(const Catalogue& catalogue, std::string_view route) {
  auto match = match_route(catalogue, route);
  if (!match) return std::nullopt;
  Question copy = *match->page;
  if (match->exact) return copy;
  copy.id = std::string(route);
  if (!match->values.empty()) fill_placeholders(copy, match->values);
  return copy;
}

namespace {

bool is_slug_char(unsigned char c) {
  return ascii::is_alnum(c) || c == '-' || c == '_' || c == '.';
}

// One "-" per character outside the kept set.
void append_slug(std::string& out, std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (is_slug_char(c)) {
      out += static_cast<char>(c);
      ++i;
    } else {
      (void)utf8::next_code_point(text, i);
      out += '-';
    }
  }
}

}  // namespace

std::optional<std::string> template_action(std::string_view templ, const json::Value& values) {
  std::string out;
  std::size_t pos = 0;
  for (;;) {
    const auto open = templ.find('{', pos);
    if (open == std::string_view::npos) {
      out += templ.substr(pos);
      return out;
    }
    out += templ.substr(pos, open - pos);
    const auto close = templ.find('}', open + 1);
    if (close == std::string_view::npos) return std::nullopt;
    const json::Value* current = &values;
    bool found = true;
    {
      std::size_t start = open + 1;
      for (;;) {
        const auto dot = templ.find('.', start);
        const auto end = (dot == std::string_view::npos || dot > close) ? close : dot;
        const auto name = templ.substr(start, end - start);
        if (!current->is_object()) {
          found = false;
          break;
        }
        const auto it = current->find(name);
        if (it == current->end()) {
          found = false;
          break;
        }
        current = &*it;
        if (end == close) break;
        start = end + 1;
      }
    }
    if (!found) return std::nullopt;
    std::string text;
    if (current->is_string()) {
      text = current->get_ref<const std::string&>();
    } else if (current->is_number()) {
      text = json::dump(*current);
    } else if (current->is_boolean()) {
      text = current->get<bool>() ? "true" : "false";
    } else {
      return std::nullopt;
    }
    if (text.empty()) return std::nullopt;
    append_slug(out, text);
    pos = close + 1;
  }
}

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
