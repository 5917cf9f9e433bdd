// Routes: page ids and directories from paths, references, matching a route against the
// catalogue's pages and filling in a dynamic page's placeholders and action templates.

#include <string>
#include <string_view>

#include "ventrel/content/catalogue.hpp"
#include "ventrel/support/ascii.hpp"
#include "ventrel/support/utf8.hpp"
#include "ventrel/url/percent_encoding.hpp"

namespace ventrel::content {

namespace {

// Empty pieces are passed on too: "/a//b" gives "", "a", "" and "b", and an empty text gives one
// empty piece. Callers that want none must drop them.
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
  // An empty `from` is found at every position, so the loop below would not end.
  if (from.empty()) return;
  std::size_t pos = 0;
  while ((pos = text.find(from, pos)) != std::string::npos) {
    text.replace(pos, from.size(), to);
    // Resuming after the inserted text keeps a value that itself contains `from` from being
    // expanded again.
    pos += to.size();
  }
}

}  // namespace

// "index.yaml" gives "/", "a/index.yaml" gives "/a" and "a/b.yaml" gives "/a/b". The suffix is
// matched with its slash, so "a/myindex.yaml" keeps its name.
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

// A reference with a leading "/" is returned as it stands, without resolving "." or "..".
// Otherwise the segments of `dir` form a stack that `ref` edits: "/a/b" with "../c" pops "b",
// pushes "c" and gives "/a/c". An empty `ref` gives `dir` itself.
std::string resolve_ref(std::string_view dir, std::string_view ref) {
  if (!ref.empty() && ref.front() == '/') return std::string(ref);
  std::vector<std::string_view> stack = non_empty_segments(dir);
  for_each_segment(ref, [&](std::string_view s) {
    if (s.empty() || s == ".") return;
    if (s == "..") {
      // At the root ".." has nothing to remove and is ignored.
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
    // Loops past empty segments, so "/a/", "a" and "//a" yield the same single segment.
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

// "/events/[slug]" against "/events/gala" gives the pair ("slug", "gala"). A pattern without
// parameters that matches gives an empty list, which is distinct from nullopt.
std::optional<Params> path_matches(std::string_view pattern, std::string_view route) {
  // A first pass decides the match; only a match pays for the captured values.
  Segments p(pattern), r(route);
  std::string_view ps, rs;
  for (;;) {
    // Both sides advance before either result is looked at; one running out first means the
    // segment counts differ.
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
    // With slug = gala, "rsvp-{slug}" becomes "rsvp-gala". A placeholder whose name is not among
    // the parameters stays in the text.
    for (const auto& [name, value] : params) replace_all(edited, "{" + name + "}", value);
    text = edited;
  };
  // In a URL a value is percent-encoded, as browser parameters are, so that it stays
  // within its place there (a path segment, a query value).
  Params encoded;
  // Encoded once here, as the same values serve each URL of the page.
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
  // An exact id wins over a dynamic page that would match too; among dynamic pages the first in
  // the catalogue's order wins.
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
  // The copy answers under the requested route, not under its pattern: "/events/[slug]" becomes
  // "/events/gala".
  copy.id = std::string(route);
  if (!match->values.empty()) fill_placeholders(copy, match->values);
  return copy;
}

namespace {

// "/" is not kept, so a filled-in value can't add a path segment to an action.
bool is_slug_char(unsigned char c) {
  return ascii::is_alnum(c) || c == '-' || c == '_' || c == '.';
}

// One "-" per character outside the kept set.
void append_slug(std::string& out, std::string_view text) {
  // `next_code_point` moves `i` past a whole character, so a multi-byte one gives a single "-":
  // "Café 1" becomes "Caf--1".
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

// Each "{a.b}" is looked up by walking nested objects of `values`, then appended as a slug:
// "/events/{event.slug}" with event.slug "My Gala" gives "/events/My-Gala". One placeholder that
// can't be filled makes the whole result nullopt, so a caller gets no half-filled action.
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
        // The search for a dot runs over the whole template, so a dot after the brace, as in
        // "{a}.html", must not extend the name.
        const auto end = (dot == std::string_view::npos || dot > close) ? close : dot;
        const auto name = templ.substr(start, end - start);
        // A path that goes on below a plain value ends here: "{a.b}" fails when `a` is a string.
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
      // Null, arrays and objects have no text form in a path.
      return std::nullopt;
    }
    if (text.empty()) return std::nullopt;
    append_slug(out, text);
    pos = close + 1;
  }
}

}  // namespace ventrel::content
