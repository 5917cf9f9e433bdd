/*
 * Turns parsed YAML nodes into the content structs. For a plain struct, `read` passes
 * `read_struct` a table pairing each key with the member that receives it, so a question is read
 * from the page down through its alternatives and features to their requirements and resources.
 * `ResourceSource` is read by hand instead, because its `kind` decides which other fields it has.
 * Failures come back as values and end the read at the first one, and an output may by then be
 * partly filled, so callers should use it only after success. The key hint at the end has to agree
 * with the tables for questions, alternatives and features.
 */
#include "ventrel/content/yaml_readers.hpp"

#include <array>
#include <span>

namespace ventrel::yaml {

// `out` is assigned only once `read_text` has succeeded, so a failed read leaves its earlier value
// in place.
Status read(Reader& r, const Node& node, Text& out) {
  auto text = read_text(r, node);
  if (!text) return std::unexpected(text.error());
  out = *text;
  return {};
}

Status read(Reader& r, const Node& node, OptionalText& out) { return read_nullable(r, node, out); }

}  // namespace ventrel::yaml

namespace ventrel::content {

using yaml::Kind;
using yaml::Node;
using yaml::optional;
using yaml::read_struct;
using yaml::Reader;
using yaml::required;

// Only `name` is required of a page. A key added to this table must also go into `question_hint`,
// or its value is never read.
Status read(Reader& r, const Node& node, Question& out) {
  return read_struct(r, node, "struct Question", optional("id", out.id), required("name", out.name),
                     optional("description", out.description), optional("qualifies", out.qualifies),
                     optional("requires_chain", out.requires_chain),
                     optional("alternatives", out.alternatives),
                     optional("responsible", out.responsible), optional("followup", out.followup),
                     optional("event", out.event));
}

Status read(Reader& r, const Node& node, Alternative& out) {
  // `encouragements` and `images` sit beside the other keys in the document but are stored
  // together in `out.media`, so they are gathered here first.
  AlternativeMedia media;
  auto s = read_struct(r, node, "struct Alternative", required("name", out.name),
                       optional("description", out.description), optional("action", out.action),
                       optional("disabled", out.disabled), optional("consequence", out.consequence),
                       optional("encouragements", media.encouragements),
                       optional("images", media.images), optional("features", out.features),
                       optional("record_as", out.record_as),
                       optional("self_transition", out.self_transition));
  // Media is attached only when one of the two lists has an entry: `images: []` alone leaves
  // `out.media` untouched, while one image sets it with an empty `encouragements`.
  if (s && !(media.encouragements.empty() && media.images.empty())) out.media = std::move(media);
  return s;
}

Status read(Reader& r, const Node& node, Feature& out) {
  return read_struct(r, node, "struct Feature", required("name", out.name),
                     optional("description", out.description), optional("color", out.color),
                     optional("icon", out.icon), optional("requirements", out.requirements),
                     optional("resource", out.resource));
}

Status read(Reader& r, const Node& node, EventConfig& out) {
  return read_struct(r, node, "struct EventConfig", required("starts", out.starts),
                     required("duration", out.duration), optional("place", out.place));
}

Status read(Reader& r, const Node& node, Responsible& out) {
  return read_struct(r, node, "struct Responsible", required("name", out.name),
                     required("contact", out.contact));
}

Status read(Reader& r, const Node& node, SelfTransition& out) {
  return read_struct(r, node, "struct SelfTransition", required("bucket", out.bucket),
                     required("to", out.to), required("label", out.label));
}

Status read(Reader& r, const Node& node, Transition& out) {
  return read_struct(r, node, "struct Transition", optional("from", out.from),
                     required("to", out.to), required("label", out.label));
}

Status read(Reader& r, const Node& node, Requirement& out) {
  // The less common keys, `placeholder`, `accept`, `id_field`, `value` and `relay`, are written
  // here as flat keys and moved into `out.details` as a group.
  RequirementDetails details;
  auto s = read_struct(r, node, "struct Requirement", required("name", out.name),
                       optional("label", out.label), optional("placeholder", details.placeholder),
                       optional("type", out.type), optional("optional", out.optional),
                       optional("multiple", out.multiple), optional("accept", details.accept),
                       optional("resource", out.resource), optional("id_field", details.id_field),
                       optional("bind", out.bind), optional("value", details.value),
                       optional("relay", details.relay));
  // A requirement that uses none of the grouped keys keeps `out.details` as it was, so code that
  // reads the details has to allow for their absence.
  if (s && !details.empty()) out.details = std::move(details);
  return s;
}

Status read(Reader& r, const Node& node, Bind& out) {
  return read_struct(r, node, "struct Bind", required("field", out.field),
                     optional("param", out.param), required("resource", out.resource));
}

Status read(Reader& r, const Node& node, ResourceSpec& out) {
  // The `public` key goes into `is_public`, as `public` is a reserved word in C++.
  return read_struct(r, node, "struct ResourceSpec", required("source", out.source),
                     optional("key", out.key), optional("requires_group", out.requires_group),
                     optional("public", out.is_public), optional("transitions", out.transitions),
                     optional("jq", out.jq), optional("empty", out.empty));
}

// No key is required here or in the hero block, so a site may leave out its branding; whether a
// hero's `kind` and `module` fit together is left to `SiteConfig::validate`.
Status read(Reader& r, const Node& node, SiteConfig& out) {
  return read_struct(r, node, "struct SiteConfig", optional("title", out.title),
                     optional("wordmark", out.wordmark), optional("hero", out.hero));
}

Status read(Reader& r, const Node& node, HeroConfig& out) {
  return read_struct(r, node, "struct HeroConfig", optional("kind", out.kind),
                     optional("module", out.module));
}

Status read(Reader& r, const Node& node, SectionConfig& out) {
  return read_struct(r, node, "struct SectionConfig", optional("qualifies", out.qualifies),
                     optional("requires_chain", out.requires_chain),
                     optional("responsible", out.responsible));
}

namespace {

// Quoted in the error for an unknown kind. It is kept by hand, so a kind added to `select_variant`
// must be added here too.
constexpr std::string_view kVariantList =
    "`kv`, `gitea_starred`, `gitea_org_repos`, `gitea_releases`, `url`";

// A source value: text only when it reads as a string in YAML's core schema.
Result<std::string_view> typed_text(Reader& r, const Node& node, std::string_view expected) {
  auto resolved = r.resolve(node);
  if (!resolved) return std::unexpected(resolved.error());
  const Node& n = **resolved;
  // An unquoted `42` or `true` is a number or a boolean in the core schema and is refused; written
  // as `"42"` it is a string and passes.
  if (n.kind != Kind::Scalar || yaml::scalar_type(n) != yaml::ScalarType::String)
    return std::unexpected(yaml::invalid_type(n, expected));
  return n.text;
}

// The variant a kind names, with its field names and where their values go.
struct Variant {
  std::string_view type_name;
  // `names[i]` belongs to `outs[i]`, and only the first `count` slots are filled, so loops stop at
  // `count`. A variant with three fields would need both arrays and `seen` in
  // `read_source_mapping` widened.
  std::array<std::string_view, 2> names;
  // These point into the alternative held by the `ResourceSource` being filled, so they dangle
  // once another alternative is emplaced there.
  std::array<Text*, 2> outs;
  std::size_t count;
};

// Emplacing replaces whatever `out` held before any field is read, so a later failure leaves the
// new kind with blank or partial fields. An unknown kind leaves `out` alone.
std::optional<Variant> select_variant(std::string_view kind, ResourceSource& out) {
  auto& v = out.value;
  if (kind == "kv") {
    auto& s = v.emplace<ResourceSource::Kv>();
    return Variant{"Kv", {"bucket"}, {&s.bucket}, 1};
  }
  if (kind == "gitea_starred") {
    auto& s = v.emplace<ResourceSource::GiteaStarred>();
    return Variant{"GiteaStarred", {"username"}, {&s.username}, 1};
  }
  if (kind == "gitea_org_repos") {
    auto& s = v.emplace<ResourceSource::GiteaOrgRepos>();
    return Variant{"GiteaOrgRepos", {"org"}, {&s.org}, 1};
  }
  if (kind == "gitea_releases") {
    auto& s = v.emplace<ResourceSource::GiteaReleases>();
    // The order counts in the sequence form, where the owner comes before the repository.
    return Variant{"GiteaReleases", {"owner", "repo"}, {&s.owner, &s.repo}, 2};
  }
  if (kind == "url") {
    auto& s = v.emplace<ResourceSource::Url>();
    return Variant{"Url", {"url"}, {&s.url}, 1};
  }
  return std::nullopt;
}

Result<Variant> read_kind(Reader& r, const Node& kind_node, ResourceSource& out) {
  auto kind = typed_text(r, kind_node, "variant identifier");
  if (!kind) return std::unexpected(kind.error());
  auto variant = select_variant(*kind, out);
  if (!variant)
    return std::unexpected(yaml::error_at("unknown variant `" + std::string(*kind) +
                                              "`, expected one of " + std::string(kVariantList),
                                          kind_node.mark));
  return *variant;
}

struct Entry {
  std::string_view key;
  // Kept so that a duplicate can be reported at the repeated key.
  const Node* key_node;
  const Node* value;
};

// Takes two passes, since `kind` may come after the fields it governs, as in `{bucket: answers,
// kind: kv}`. The first finds `kind` and sets the other entries aside; the second matches them to
// the chosen variant's names.
Status read_source_mapping(Reader& r, const Node& m, ResourceSource& out) {
  if (auto whole = r.doc().check_whole(m); !whole) return whole;
  const Node* kind_node = nullptr;
  std::vector<Entry> entries;
  entries.reserve(m.count / 2);
  // Children alternate key and value, so a mapping of two pairs has a count of 4 and is visited at
  // 0 and 2.
  for (std::uint32_t i = 0; i < m.count; i += 2) {
    const Node& key = r.doc().child(m, i);
    auto name = yaml::detail::key_text(r, key);
    if (!name) return std::unexpected(name.error());
    const Node& value = r.doc().child(m, i + 1);
    if (*name == "kind") {
      if (kind_node) return std::unexpected(yaml::duplicate_field("kind", key.mark));
      kind_node = &value;
    } else {
      entries.push_back({*name, &key, &value});
    }
  }
  if (!kind_node) return std::unexpected(yaml::missing_field("kind", m.mark));
  auto variant = read_kind(r, *kind_node, out);
  if (!variant) return std::unexpected(variant.error());
  std::array<bool, 2> seen{};
  for (const auto& e : entries) {
    // A key that matches no name falls through without an error, and its value is not checked.
    for (std::size_t f = 0; f < variant->count; ++f) {
      if (e.key != variant->names[f]) continue;
      if (seen[f]) return std::unexpected(yaml::duplicate_field(e.key, e.key_node->mark));
      seen[f] = true;
      auto text = typed_text(r, *e.value, "a string");
      if (!text) return std::unexpected(text.error());
      *variant->outs[f] = *text;
    }
  }
  // Missing fields are reported in the variant's order: `gitea_releases` with neither field names
  // `owner`. The mark is the mapping's, there being no key to point at.
  for (std::size_t f = 0; f < variant->count; ++f)
    if (!seen[f]) return std::unexpected(yaml::missing_field(variant->names[f], m.mark));
  return {};
}

// The positional form: the kind first, then its fields in order, as in `[gitea_releases, someone,
// project]`.
Status read_source_sequence(Reader& r, const Node& s, ResourceSource& out) {
  if (s.count == 0) return std::unexpected(yaml::missing_field("kind", s.mark));
  auto variant = read_kind(r, r.doc().child(s, 0), out);
  if (!variant) return std::unexpected(variant.error());
  // Cannot wrap, because an empty sequence has already been refused.
  const std::size_t given = s.count - 1;
  // `[gitea_releases, someone]` gives 1 against 2 and fails here; `[kv, a, b]` gives 2 against 1
  // and fails at the next test. Past both, every child index used below exists.
  if (given < variant->count)
    return std::unexpected(yaml::error_at(
        "invalid length " + std::to_string(given) + ", expected struct variant ResourceSource::" +
            std::string(variant->type_name) + " with " + std::to_string(variant->count) +
            (variant->count == 1 ? " element" : " elements"),
        s.mark));
  if (given > variant->count)
    return std::unexpected(yaml::error_at(
        "invalid length " + std::to_string(given) + ", expected " + std::to_string(variant->count) +
            (variant->count == 1 ? " element" : " elements") + " in sequence",
        s.mark));
  for (std::size_t f = 0; f < variant->count; ++f) {
    // Child 0 is the kind, so field `f` is child `f + 1`.
    auto text = typed_text(r, r.doc().child(s, static_cast<std::uint32_t>(f + 1)), "a string");
    if (!text) return std::unexpected(text.error());
    *variant->outs[f] = *text;
  }
  return {};
}

}  // namespace

Status read(Reader& r, const Node& node, ResourceSource& out) {
  auto resolved = r.resolve(node);
  if (!resolved) return std::unexpected(resolved.error());
  const Node& n = **resolved;
  // An empty plain value takes the mapping route rather than being refused as the wrong type
  // below.
  if (n.kind == Kind::Mapping || yaml::is_empty_plain(n)) return read_source_mapping(r, n, out);
  if (n.kind == Kind::Sequence) return read_source_sequence(r, n, out);
  return std::unexpected(yaml::invalid_type(n, "internally tagged enum ResourceSource"));
}

// The three hints are static because they refer to one another by address and the caller gets a
// reference. The inner ones are defined first so that the outer ones can point at them.
const yaml::KeyHint& question_hint() {
  // The keys the readers above take from a question document, its alternatives and their
  // features; values under other keys are never read.
  static const yaml::KeyHint feature{
      {{"name"}, {"description"}, {"color"}, {"icon"}, {"requirements"}, {"resource"}}};
  static const yaml::KeyHint alternative{{{"name"},
                                          {"description"},
                                          {"action"},
                                          {"disabled"},
                                          {"consequence"},
                                          {"encouragements"},
                                          {"images"},
                                          {"features", &feature},
                                          {"record_as"},
                                          {"self_transition"}}};
  static const yaml::KeyHint question{{{"id"},
                                       {"name"},
                                       {"description"},
                                       {"qualifies"},
                                       {"requires_chain"},
                                       {"alternatives", &alternative},
                                       {"responsible"},
                                       {"followup"},
                                       {"event"}}};
  return question;
}

}  // namespace ventrel::content
