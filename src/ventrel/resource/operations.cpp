/*
 * Answers the three API operations that serve the JSON of a resource attached to a feature or to
 * one of its requirements. Each handler finds its spec in the catalogue by question, alternative
 * and feature name, then passes it to `serve`, which checks the caller's access before it fetches
 * anything. Failures travel back as error values, so the first step that fails decides the
 * message. The registrations at the end tie each handler to its path.
 */
#include "ventrel/resource/operations.hpp"

#include <algorithm>

#include "ventrel/auth/user.hpp"
#include "ventrel/content/catalogue.hpp"
#include "ventrel/resource/access.hpp"
#include "ventrel/resource/fetch.hpp"
#include "ventrel/resource/url_template.hpp"
#include "ventrel/server/registry.hpp"

namespace ventrel::resource {

namespace {

// The feature of that name in the alternative of that name, the first of each in document
// order; nothing, with the reason in `missing`, when either is not there.
template <class Page>
auto* feature_of(Page& page, std::string_view alternative, std::string_view feature_name,
                 Status& missing) {
  // Takes its type from `page`, so a const page gives a pointer to const. The expression inside
  // `decltype` is never evaluated, so empty lists do no harm here.
  decltype(&page.alternatives.front().features.front()) found = nullptr;
  const auto alt =
      std::ranges::find_if(page.alternatives, [&](const auto& a) { return a.name == alternative; });
  if (alt == page.alternatives.end()) {
    missing = fail("unknown alternative");
    return found;
  }
  const auto feature =
      std::ranges::find_if(alt->features, [&](const auto& f) { return f.name == feature_name; });
  if (feature == alt->features.end()) {
    missing = fail("unknown feature");
    return found;
  }
  // The pointer leads into `page`, so it is valid only as long as the page is kept and its lists
  // are unchanged.
  return found = &*feature;
}

Result<content::Feature> find_feature_in(const content::Catalogue& catalogue,
                                         std::string_view question_id, std::string_view alternative,
                                         std::string_view feature_name) {
  auto question = content::resolve_question(catalogue, question_id);
  if (!question) return fail("unknown question");
  Status missing;
  auto* feature = feature_of(*question, alternative, feature_name, missing);
  if (feature == nullptr) return std::unexpected(std::move(missing.error()));
  // Moved out of the local `question`, so the caller gets a feature that doesn't depend on it.
  return std::move(*feature);
}

// The route values that went into the url of the feature's resource, as the page's
// template holds it, must not step out of their place there.
Status check_route_values_in_url(const content::Catalogue& catalogue, std::string_view question_id,
                                 std::string_view alternative, std::string_view feature_name) {
  const auto match = content::match_route(catalogue, question_id);
  if (!match || match->values.empty()) return {};
  Status missing;
  const auto* feature = feature_of(*match->page, alternative, feature_name, missing);
  // A feature that isn't found passes here: `get_resource` has already looked it up and reported
  // that failure itself.
  if (feature == nullptr || !feature->resource) return {};
  const auto* source = feature->resource->source.url();
  if (source == nullptr) return {};
  const std::string_view templ = source->url.view();
  for (const auto& [name, value] : match->values) {
    // Only values the template really uses are checked. With a route value named `id`, a template
    // holding `{id}` has that value checked, while one without it lets any `id` through, since the
    // value never reaches the url.
    if (templ.find("{" + name + "}") == std::string_view::npos) continue;
    if (auto allowed = check_url_route_value(value); !allowed) return allowed;
  }
  return {};
}

}  // namespace

Result<content::Feature> find_feature(const server::AppState& state, std::string_view question_id,
                                      std::string_view alternative, std::string_view feature_name) {
  // The loaded catalogue lives until the end of this full expression, which is long enough because
  // the feature is returned by value.
  return find_feature_in(*state.catalogue->load(), question_id, alternative, feature_name);
}

// Decides from the spec first and looks up the user only when a group is required. A resource that
// is neither public nor tied to a group is refused to everyone, so a spec that leaves out both
// stays closed. Failing to determine the user keeps its own error, apart from "not signed in",
// which means the lookup worked and found nobody.
Status authorize_resource(const server::Context& context, const content::ResourceSpec& spec) {
  if (spec.is_public) return {};
  if (!spec.requires_group) return fail("resource is not accessible");
  auto user = auth::signed_in_user(context);
  if (!user) return std::unexpected(std::move(user.error()));
  if (!*user) return fail("not signed in");
  const auto& groups = (*user)->groups;
  // The group name must match one of the user's groups exactly.
  if (std::ranges::find(groups, *spec.requires_group) == groups.end())
    return fail("not authorized");
  return {};
}

Status read(const server::args::Node& node, std::string_view path, ResourceArgs& out) {
  return server::args::read_record(node, path,
                                   server::args::required("question_id", out.question_id),
                                   server::args::required("alternative", out.alternative),
                                   server::args::required("feature_name", out.feature_name),
                                   server::args::optional("params", out.params));
}

Status read(const server::args::Node& node, std::string_view path, RequirementArgs& out) {
  return server::args::read_record(node, path,
                                   server::args::required("question_id", out.question_id),
                                   server::args::required("alternative", out.alternative),
                                   server::args::required("feature_name", out.feature_name),
                                   server::args::required("requirement_name", out.requirement_name),
                                   server::args::optional("params", out.params));
}

// The value is JSON text already, so it is written as encoded; writing it as a string would quote
// it a second time.
void write(json::Writer& w, const ResourceValue& value) { w.encoded(value.json); }

namespace {

// The requirement of that name, the first in document order.
Result<content::Requirement> find_requirement(const server::Context& context,
                                              const RequirementArgs& args) {
  auto feature = find_feature(context.state, args.question_id, args.alternative, args.feature_name);
  if (!feature) return std::unexpected(std::move(feature.error()));
  const auto it = std::ranges::find_if(
      feature->requirements, [&](const auto& r) { return r.name == args.requirement_name; });
  // Checked before the move below, since `end()` must not be dereferenced.
  if (it == feature->requirements.end()) return fail("unknown requirement");
  return std::move(*it);
}

Result<ResourceValue> serve(const server::Context& context, const content::ResourceSpec& spec,
                            const Params& params) {
  // Must stay ahead of the fetch, so that a refused caller causes no request and learns nothing
  // from its result.
  if (auto allowed = authorize_resource(context, spec); !allowed)
    return std::unexpected(std::move(allowed.error()));
  // A fetch turned away by the full bulkhead fails as unavailable: the caller is to come back.
  auto value = fetch_resource_json(context.state, spec, params);
  if (!value) return std::unexpected(std::move(value.error()));
  return ResourceValue{std::move(*value)};
}

}  // namespace

Result<ResourceValue> get_resource(const server::Context& context, const ResourceArgs& args) {
  // Held for the whole call, so that the feature and the route check below read the same catalogue
  // even if another is put in place meanwhile.
  const auto catalogue = context.state.catalogue->load();
  auto feature = find_feature_in(*catalogue, args.question_id, args.alternative, args.feature_name);
  if (!feature) return std::unexpected(std::move(feature.error()));
  if (!feature->resource) return fail("feature has no resource");
  // Only a feature's resource url takes route values.
  if (auto allowed = check_route_values_in_url(*catalogue, args.question_id, args.alternative,
                                               args.feature_name);
      !allowed)
    return std::unexpected(std::move(allowed.error()));
  // Uses the spec of the feature found above; `args.params` go along separately from the route
  // values, which were checked before this.
  return serve(context, *feature->resource, args.params);
}

Result<ResourceValue> get_requirement_options(const server::Context& context,
                                              const RequirementArgs& args) {
  auto requirement = find_requirement(context, args);
  if (!requirement) return std::unexpected(std::move(requirement.error()));
  if (!requirement->resource) return fail("requirement has no resource");
  // The requirement is a local copy that outlives the call, so passing its spec by reference is
  // fine.
  return serve(context, *requirement->resource, args.params);
}

Result<ResourceValue> get_requirement_binding(const server::Context& context,
                                              const RequirementArgs& args) {
  auto requirement = find_requirement(context, args);
  if (!requirement) return std::unexpected(std::move(requirement.error()));
  if (!requirement->bind) return fail("requirement has no binding");
  // Only `bind` itself needs a check: a binding holds its resource directly, not as an optional
  // one.
  return serve(context, requirement->bind->resource, args.params);
}

namespace {

// These objects are built during static initialization, before any request is handled. Both
// requirement operations read the same argument record and differ only in which resource of the
// requirement they serve.
const server::Registration kGetResource{
    server::make_operation<ResourceArgs>("/api/get_resource", get_resource)};

const server::Registration kGetRequirementOptions{server::make_operation<RequirementArgs>(
    "/api/get_requirement_options", get_requirement_options)};

const server::Registration kGetRequirementBinding{server::make_operation<RequirementArgs>(
    "/api/get_requirement_binding", get_requirement_binding)};

}  // namespace

}  // namespace ventrel::resource
