// Fuzz target for the two files beside the questions: the input is read both as
// site.yaml (then checked and written as JSON) and as aggregates.yaml (then checked
// against a page whose resource offers transitions over its first bucket).

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "ventrel/aggregates/schema.hpp"
#include "ventrel/content/builtin_aggregates.hpp"
#include "ventrel/content/catalogue.hpp"
#include "ventrel/content/json_writers.hpp"
#include "ventrel/content/rules.hpp"
#include "ventrel/content/site.hpp"
#include "ventrel/content/yaml_readers.hpp"
#include "ventrel/support/json.hpp"

namespace {

// Aborts instead of using assert, so a broken property stops the fuzzer as a crash in builds with
// NDEBUG too.
void require(bool condition, const char* what) {
  if (condition) return;
  std::fprintf(stderr, "property broken: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace ventrel::content;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  // Input that does not read as a site is passed over. The result of validate is dropped on
  // purpose: the JSON must parse even for a site that validate refuses.
  if (const auto site = ventrel::yaml::read_document<SiteConfig>(text)) {
    (void)site->validate();
    require(ventrel::json::parse(to_json(*site)).has_value(), "the site's JSON form parses");
  }

  const auto schemas = ventrel::aggregates::parse_aggregates_yaml(text);
  if (!schemas) {
    require(!schemas.error().message.empty(), "a refusal says why");
    return 0;
  }
  for (const auto& [bucket, schema] : *schemas) {
    require(bucket == schema.bucket, "schemas are keyed by their bucket");
    require(schema.has_state(schema.initial), "the initial state is declared");
    for (const auto& [from, targets] : schema.transitions) {
      require(schema.has_state(from), "edges start at declared states");
      for (const auto& to : targets) require(schema.has_state(to), "edges end at declared states");
    }
  }
  const auto all = with_builtin_aggregates(*schemas);
  require(all.contains(kEventsBucket), "the built-in schema is added");
  // The built-in schema was checked above even for an empty map; below, begin() needs an element.
  if (schemas->empty()) return 0;
  const auto& first = schemas->begin()->second;
  // Names taken from the input go in through json::dump: a quoted JSON string is also a YAML
  // scalar, so a bucket such as "a: b" stays one value and cannot change the page's structure.
  std::string page =
      "name: p\nalternatives:\n  - name: a\n    record_as: " + ventrel::json::dump(first.bucket) +
      "\n    features:\n      - name: f\n        resource:\n          source: "
      "{kind: kv, bucket: " +
      ventrel::json::dump(first.bucket) + "}\n          transitions:\n";
  // One entry per edge: a state with two targets gives two entries that share their from.
  for (const auto& [from, targets] : first.transitions)
    for (const auto& to : targets)
      page += "            - {from: " + ventrel::json::dump(from) +
              ", to: " + ventrel::json::dump(to) + ", label: l}\n";
  // Either outcome is accepted, a refused page as well as a failed validation; only a crash counts
  // here.
  if (const auto catalogue = build_questions({{"p.yaml", page}}))
    (void)validate_questions(*catalogue, all);
  return 0;
}
