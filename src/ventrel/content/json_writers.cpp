/*
 * Writes content records as JSON by walking them field by field into a json::Writer. Each record
 * type has an overload of write that opens an object, emits its keys in a fixed order and calls
 * write again for nested values; templates for optionals, boxes and vectors link the levels, so
 * writing a question reaches down to its alternatives, features and resources. Each key must be
 * followed by exactly one value, which is why an absent value is written as null and not left out.
 */
#include "ventrel/content/json_writers.hpp"

#include <optional>
#include <vector>

namespace ventrel::content {

namespace {

// Declared ahead of the templates so that their inner calls find it by plain lookup. The record
// overloads are hidden there by the names in this namespace and are found through the namespace of
// their argument instead.
void write(json::Writer& w, const Text& text) { w.string(text); }

// The writer's optional_string, for the records' compact optional texts.
json::Writer& optional_string(json::Writer& w, const OptionalText& text) {
  // Returns the writer, as its own methods do.
  return text ? w.string(*text) : w.null();
}

template <class T>
void write(json::Writer& w, const std::optional<T>& value) {
  if (value) {
    write(w, *value);
  } else {
    w.null();
  }
}

// Template deduction does not convert a Boxed into a std::optional, so it needs its own overload
// with the same null rule.
template <class T>
void write(json::Writer& w, const Boxed<T>& value) {
  if (value) {
    write(w, *value);
  } else {
    w.null();
  }
}

// Preferred over the template for optionals, which would call write on a bare bool. The three
// states come out as true, false and null.
void write(json::Writer& w, const std::optional<bool>& flag) {
  if (flag) {
    w.boolean(*flag);
  } else {
    w.null();
  }
}

// An empty vector gives [] and not null, so a reader can loop over it without a check.
template <class T>
void write(json::Writer& w, const std::vector<T>& items) {
  w.begin_array();
  for (const auto& item : items) write(w, item);
  w.end_array();
}

}  // namespace

void write(json::Writer& w, const Question& q) {
  w.begin_object();
  w.key("id").string(q.id);
  w.key("name").string(q.name);
  w.key("description").string(q.description);
  // w.key runs as the argument, so the key is already out when optional_string writes the value.
  optional_string(w.key("qualifies"), q.qualifies);
  optional_string(w.key("requires_chain"), q.requires_chain);
  w.key("alternatives");
  write(w, q.alternatives);
  w.key("responsible");
  write(w, q.responsible);
  w.key("followup");
  write(w, q.followup);
  w.key("event");
  write(w, q.event);
  w.end_object();
}

// The keys follow one sequence although some values are members and others come from accessors; a
// new field needs its key here to reach the JSON.
void write(json::Writer& w, const Alternative& a) {
  w.begin_object();
  w.key("name").string(a.name);
  w.key("description").string(a.description);
  optional_string(w.key("action"), a.action);
  w.key("disabled").boolean(a.disabled);
  w.key("consequence");
  write(w, a.consequence);
  w.key("encouragements");
  write(w, a.encouragements());
  w.key("images");
  write(w, a.images());
  w.key("features");
  write(w, a.features);
  optional_string(w.key("record_as"), a.record_as);
  w.key("self_transition");
  write(w, a.self_transition);
  w.end_object();
}

void write(json::Writer& w, const Feature& f) {
  w.begin_object();
  w.key("name").string(f.name);
  w.key("description").string(f.description);
  optional_string(w.key("color"), f.color);
  optional_string(w.key("icon"), f.icon);
  w.key("requirements");
  write(w, f.requirements);
  w.key("resource");
  write(w, f.resource);
  w.end_object();
}

void write(json::Writer& w, const EventConfig& e) {
  w.begin_object();
  w.key("starts").string(e.starts);
  w.key("duration").string(e.duration);
  optional_string(w.key("place"), e.place);
  w.end_object();
}

void write(json::Writer& w, const Responsible& r) {
  w.begin_object();
  w.key("name").string(r.name);
  w.key("contact").string(r.contact);
  w.end_object();
}

void write(json::Writer& w, const SelfTransition& s) {
  w.begin_object();
  w.key("bucket").string(s.bucket);
  w.key("to").string(s.to);
  w.key("label").string(s.label);
  w.end_object();
}

void write(json::Writer& w, const Transition& t) {
  w.begin_object();
  w.key("from").string(t.from);
  w.key("to").string(t.to);
  w.key("label").string(t.label);
  w.end_object();
}

// A requirement can hold a resource of its own and another inside its bind; both end up in the
// ResourceSpec overload when present.
void write(json::Writer& w, const Requirement& r) {
  w.begin_object();
  w.key("name").string(r.name);
  optional_string(w.key("label"), r.label);
  optional_string(w.key("placeholder"), r.placeholder());
  w.key("type").string(r.type);
  w.key("optional").boolean(r.optional);
  w.key("multiple").boolean(r.multiple);
  optional_string(w.key("accept"), r.accept());
  w.key("resource");
  write(w, r.resource);
  optional_string(w.key("id_field"), r.id_field());
  w.key("bind");
  write(w, r.bind);
  optional_string(w.key("value"), r.value());
  optional_string(w.key("relay"), r.relay());
  w.end_object();
}

void write(json::Writer& w, const Bind& b) {
  w.begin_object();
  w.key("field").string(b.field);
  optional_string(w.key("param"), b.param);
  w.key("resource");
  write(w, b.resource);
  w.end_object();
}

void write(json::Writer& w, const ResourceSpec& s) {
  w.begin_object();
  w.key("source");
  write(w, s.source);
  optional_string(w.key("key"), s.key);
  optional_string(w.key("requires_group"), s.requires_group);
  // The key differs from the member because `public` is a C++ keyword.
  w.key("public").boolean(s.is_public);
  w.key("transitions");
  write(w, s.transitions);
  optional_string(w.key("jq"), s.jq);
  optional_string(w.key("empty"), s.empty);
  w.end_object();
}

// The keys after "kind" depend on the alternative held: a Kv adds "bucket", a GiteaReleases adds
// "owner" and "repo". Keys of the other alternatives are left out, not written as null.
void write(json::Writer& w, const ResourceSource& s) {
  w.begin_object();
  w.key("kind").string(s.kind());
  // The choice must be made with if constexpr: the lambda is compiled for each alternative, and a
  // plain if would demand members that some of them lack.
  std::visit(
      [&](const auto& v) {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, ResourceSource::Kv>) {
          w.key("bucket").string(v.bucket);
        } else if constexpr (std::is_same_v<V, ResourceSource::GiteaStarred>) {
          w.key("username").string(v.username);
        } else if constexpr (std::is_same_v<V, ResourceSource::GiteaOrgRepos>) {
          w.key("org").string(v.org);
        } else if constexpr (std::is_same_v<V, ResourceSource::GiteaReleases>) {
          w.key("owner").string(v.owner);
          w.key("repo").string(v.repo);
        } else {
          // Takes every alternative not named above. A new one without a `url` member fails to
          // compile here, but one that has it is written with the url alone, so further fields
          // need their own branch.
          w.key("url").string(v.url);
        }
      },
      s.value);
  w.end_object();
}

void write(json::Writer& w, const SiteConfig& s) {
  w.begin_object();
  // These texts go through the writer's own optional_string, not the helper above, which takes
  // OptionalText.
  w.key("title").optional_string(s.title);
  w.key("wordmark").optional_string(s.wordmark);
  w.key("hero");
  write(w, s.hero);
  w.end_object();
}

void write(json::Writer& w, const HeroConfig& h) {
  w.begin_object();
  w.key("kind").string(h.kind);
  w.key("module").optional_string(h.module);
  w.end_object();
}

}  // namespace ventrel::content
