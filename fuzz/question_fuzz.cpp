// Fuzz target for a question document: the YAML reader, the JSON form read back, the
// catalogue built around it and the content rules over that catalogue. The input is
// the text of one document; it is listed twice, once as a plain page and once as a
// dynamic one, so that sections, actions and templates meet a page to land on.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "ventrel/content/builtin_aggregates.hpp"
#include "ventrel/content/catalogue.hpp"
#include "ventrel/content/json_writers.hpp"
#include "ventrel/content/rules.hpp"
#include "ventrel/content/yaml_readers.hpp"
#include "ventrel/support/json.hpp"

namespace {

void require(bool condition, const char* what) {
  if (condition) return;
  std::fprintf(stderr, "property broken: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace ventrel::content;
  const std::string text(reinterpret_cast<const char*>(data), size);
  const auto question = ventrel::yaml::read_document<Question>(text);
  if (question) {
    const std::string json = to_json(*question);
    const auto parsed = ventrel::json::parse(json);
    require(parsed.has_value(), "the JSON form parses");
    require(parsed->is_object() && parsed->size() == 9, "the JSON form has the nine keys");
    require((*parsed)["name"] == question->name.str(), "the name survives the JSON form");
  } else {
    require(!question.error().message.empty(), "a refusal says why");
  }

  const DocumentList documents{
      {"a/q.yaml", text}, {"a/[slug].yaml", text}, {"_section.yaml", text}};
  const auto catalogue = build_questions(documents);
  if (!catalogue) return 0;
  require(catalogue->size() <= 2, "two documents give at most two pages");
  const auto schemas = with_builtin_aggregates({});
  (void)validate_questions(*catalogue, schemas);
  (void)bucket_is_read(*catalogue, kEventsBucket);
  if (const auto page = resolve_question(*catalogue, "/a/spring")) {
    require(page->id == "/a/spring", "a resolved page carries the route asked for");
    (void)to_json(*page);
  }
  for (const Question* q : catalogue->ordered())
    for (const auto& alt : q->alternatives)
      if (alt.action)
        (void)template_action(*alt.action,
                              ventrel::json::Value{{"slug", "x y"}, {"n", 2.5}, {"b", true}});
  return 0;
}
