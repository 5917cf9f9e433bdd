/*
 * Turns the text of aggregates.yaml into checked schemas in two stages. The `read` overloads fill
 * raw structs shaped like the document, then `validate` turns each raw struct into an
 * AggregateSchema, building the state-to-event map and its inverse together. The first problem
 * ends the parse, so a caller gets either the whole map or one error.
 */
#include "ventrel/aggregates/schema.hpp"

#include "ventrel/support/quoted.hpp"
#include "ventrel/support/yaml.hpp"

namespace ventrel::aggregates {

namespace {

struct RawState {
  std::string event;
};

struct RawAggregateSchema {
  std::string bucket;
  std::string initial;
  std::vector<std::pair<std::string, RawState>> states;
  std::vector<std::pair<std::string, std::vector<std::string>>> transitions;
  std::optional<std::string> attended_by;
};

struct AggregatesFile {
  std::vector<RawAggregateSchema> aggregates;
};

[[maybe_unused]] Status read(yaml::Reader& r, const yaml::Node& node, RawState& out) {
  return yaml::read_struct(r, node, "struct RawState", yaml::required("event", out.event));
}

[[maybe_unused]] Status read(yaml::Reader& r, const yaml::Node& node, RawAggregateSchema& out) {
  return yaml::read_struct(
      r, node, "struct RawAggregateSchema", yaml::required("bucket", out.bucket),
      yaml::required("initial", out.initial), yaml::required("states", out.states),
      yaml::optional("transitions", out.transitions),
      yaml::optional("attended_by", out.attended_by));
}

[[maybe_unused]] Status read(yaml::Reader& r, const yaml::Node& node, AggregatesFile& out) {
  return yaml::read_struct(r, node, "struct AggregatesFile",
                           yaml::required("aggregates", out.aggregates));
}

// Takes its argument by value so that strings can be moved into the schema. States are loaded
// before transitions because the edge checks ask `has_state`, which looks only at what has been
// loaded.
Result<AggregateSchema> validate(RawAggregateSchema raw) {
  // Built while `raw.bucket` still holds its text; the bucket is moved away just below.
  const std::string prefix = "aggregates.yaml: bucket " + quoted_form(raw.bucket) + ": ";
  AggregateSchema schema;
  schema.bucket = std::move(raw.bucket);
  schema.attended_by = std::move(raw.attended_by);
  bool initial_declared = false;
  // An empty state list leaves the flag false, so a bucket without states is refused here too.
  for (const auto& [state, _] : raw.states) initial_declared |= state == raw.initial;
  if (!initial_declared)
    return fail(prefix + "initial state " + quoted_form(raw.initial) +
                " is not declared in states");
  schema.initial = std::move(raw.initial);
  for (auto& [state, raw_state] : raw.states) {
    // The event is copied as the key because the message and `states` still need it. If `open` and
    // `closed` both name the event `submitted`, the second emplace inserts nothing and `it` still
    // points at `open`, so the error can name both.
    const auto [it, fresh] = schema.state_by_event.emplace(raw_state.event, state);
    if (!fresh)
      return fail(prefix + "event " + quoted_form(raw_state.event) + " used by both state " +
                  quoted_form(it->second) + " and " + quoted_form(state));
    schema.states.emplace(state, std::move(raw_state.event));
  }
  // A state without an entry here is accepted and simply has no outgoing edges.
  for (auto& [from, targets] : raw.transitions) {
    if (!schema.has_state(from))
      return fail(prefix + "transitions declared from undeclared state " + quoted_form(from));
    for (const auto& to : targets)
      if (!schema.has_state(to))
        return fail(prefix + "transition " + quoted_form(from) + " -> " + quoted_form(to) +
                    " targets an undeclared state");
    schema.transitions.emplace(std::move(from), std::move(targets));
  }
  return schema;
}

}  // namespace

Result<AggregateSchemas> parse_aggregates_yaml(std::string_view text) {
  auto file = yaml::read_document<AggregatesFile>(text);
  if (!file) return fail_with("parsing aggregates.yaml: ", file.error());
  AggregateSchemas schemas;
  for (auto& raw : file->aggregates) {
    // Checked before `validate`, which empties `raw`; a repeated bucket is therefore reported as
    // such even when its second schema is also faulty.
    if (schemas.contains(raw.bucket))
      return fail("aggregates.yaml: bucket " + quoted_form(raw.bucket) +
                  " declared more than once");
    auto schema = validate(std::move(raw));
    if (!schema) return std::unexpected(schema.error());
    std::string bucket = schema->bucket;
    schemas.emplace(std::move(bucket), std::move(*schema));
  }
  return schemas;
}

}  // namespace ventrel::aggregates
