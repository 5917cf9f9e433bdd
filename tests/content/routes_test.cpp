#include <gtest/gtest.h>

#include "ventrel/content/catalogue.hpp"
#include "ventrel/content/json_writers.hpp"

namespace {

using namespace ventrel::content;

Catalogue build(const DocumentList& docs) {
  auto c = build_questions(docs);
  EXPECT_TRUE(c) << c.error().message;
  return c ? std::move(*c) : Catalogue{};
}

TEST(RoutePaths, RouteDirAndRef) {
  const std::pair<const char*, const char*> routes[] = {
      {"index.yaml", "/"},
      {"about.yaml", "/about"},
      {"events/index.yaml", "/events"},
      {"events/[slug].yaml", "/events/[slug]"},
      {"events/2024/spring.yaml", "/events/2024/spring"},
      {"a//b.yaml", "/a//b"},
      {"notes", "/notes"},
  };
  for (const auto& [path, route] : routes) EXPECT_EQ(route_from_path(path), route) << path;
  const std::pair<const char*, const char*> dirs[] = {{"about.yaml", "/"},
                                                      {"events/index.yaml", "/events"},
                                                      {"events/2024/spring.yaml", "/events/2024"}};
  for (const auto& [path, dir] : dirs) EXPECT_EQ(dir_from_path(path), dir) << path;
  struct Ref {
    const char *dir, *ref, *out;
  };
  const Ref refs[] = {
      {"/events", "next", "/events/next"},
      {"/events", "../about", "/about"},
      {"/", "../../x", "/x"},
      {"/events/2024", "./a//b/", "/events/2024/a/b"},
      {"/events", "", "/events"},
      {"/events", "/x/../y", "/x/../y"},
      {"/", "", "/"},
  };
  for (const auto& r : refs) EXPECT_EQ(resolve_ref(r.dir, r.ref), r.out) << r.dir << " " << r.ref;
}

TEST(RoutePaths, PathMatches) {
  using P = Params;
  EXPECT_EQ(path_matches("/a/[x]", "/a/b/"), P({{"x", "b"}}));
  EXPECT_EQ(path_matches("/a/[x]", "/a/b/c"), std::nullopt);
  EXPECT_EQ(path_matches("a", "/a/"), P{});
  EXPECT_EQ(path_matches("/[]/[y]", "/p/q"), P({{"", "p"}, {"y", "q"}}));
  EXPECT_EQ(path_matches("/A/[x]", "/a/b"), std::nullopt);
  EXPECT_EQ(path_matches("/a/[", "/a/["), P{});
  EXPECT_EQ(path_matches("/a/[", "/a/b"), std::nullopt);
}

TEST(TemplateAction, RendersSlugsOrNothing) {
  const auto values = *ventrel::json::parse(
      R"({"event":{"slug":"Spring Fair 2024"},"a":"","arr":[1],"n":2.5,"i":7,"b":true,)"
      R"("z":null,"t":"Ünï/?","s":"ok","":{"":"deep"}})");
  struct Case {
    const char* templ;
    std::optional<std::string> out;
  };
  const Case cases[] = {
      {"/events/{event.slug}", "/events/Spring-Fair-2024"},
      {"{a}", std::nullopt},
      {"{arr.b}", std::nullopt},
      {"{arr}", std::nullopt},
      {"x{a", std::nullopt},
      {"a}b", "a}b"},
      {"{n}", "2.5"},
      {"{i}/{b}", "7/true"},
      {"{z}", std::nullopt},
      {"{t}", "-n---"},
      {"{missing}", std::nullopt},
      {"{s.x}", std::nullopt},
      {"{.}", "deep"},
      {"plain/{s}-{s}", "plain/ok-ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(template_action(c.templ, values), c.out) << c.templ;
  EXPECT_EQ(template_action("{x}", *ventrel::json::parse("[1]")), std::nullopt);
}

TEST(ResolveQuestion, ExactFirstThenDynamicWithPlaceholders) {
  const auto c = build({
      {"events/[slug].yaml", R"(name: Event {slug}
alternatives:
  - name: A {slug}
    action: /x/{slug}
    features:
      - name: F
        resource: {source: {kind: url, url: "https://h.example/{slug}/{slug}"}, key: "k-{slug}"}
        requirements:
          - {name: r, value: "v={slug}", resource: {source: {kind: url, url: "https://h/{slug}"}, key: "{slug}"}}
)"},
      {"events/fixed.yaml", "name: Fixed"},
      {"events/[slug]/x.yaml", "name: Literal"},
  });
  auto page = resolve_question(c, "/events/spring");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->id, "/events/spring");
  EXPECT_EQ(page->name, "Event {slug}");
  const auto& alt = page->alternatives[0];
  EXPECT_EQ(alt.name, "A {slug}");
  EXPECT_EQ(alt.action, "/x/{slug}");
  const auto& f = alt.features[0];
  EXPECT_EQ(f.resource->key, "k-spring");
  EXPECT_EQ(f.resource->source.url()->url, "https://h.example/spring/spring");
  EXPECT_EQ(f.requirements[0].value(), "v=spring");
  EXPECT_EQ(f.requirements[0].resource->key, "spring");
  EXPECT_EQ(f.requirements[0].resource->source.url()->url, "https://h/{slug}");
  EXPECT_EQ(resolve_question(c, "/events/fixed")->name, "Fixed");
  EXPECT_EQ(resolve_question(c, "/events/[slug]/x")->name, "Literal");
  EXPECT_EQ(resolve_question(c, "/events/[slug]")->id, "/events/[slug]");
  EXPECT_EQ(resolve_question(c, "/other"), std::nullopt);
  EXPECT_EQ(resolve_question(Catalogue{}, "/"), std::nullopt);
  EXPECT_EQ(c.find("/events/[slug]")->alternatives[0].features[0].resource->key, "k-{slug}");
}

// In a resource url a route value is percent-encoded, so it stays the one segment (or
// query value) it fills; elsewhere it goes in as it stands.
TEST(ResolveQuestion, RouteValuesArePercentEncodedInUrls) {
  const auto c = build({{"events/[slug].yaml", R"(name: Event
alternatives:
  - name: A
    features:
      - name: F
        resource: {source: {kind: url, url: "https://h.example/e/{slug}?q={slug}"}, key: "k-{slug}"}
)"}});
  struct Case {
    const char* route;
    const char* url;
    const char* key;
  };
  const Case cases[] = {
      {"/events/spring-2024.v2_~", "https://h.example/e/spring-2024.v2_~?q=spring-2024.v2_~",
       "k-spring-2024.v2_~"},
      {"/events/a b", "https://h.example/e/a%20b?q=a%20b", "k-a b"},
      {"/events/..\\x?y=1#z", "https://h.example/e/..%5Cx%3Fy%3D1%23z?q=..%5Cx%3Fy%3D1%23z",
       "k-..\\x?y=1#z"},
      {"/events/100%25&{slug}", "https://h.example/e/100%2525%26%7Bslug%7D?q=100%2525%26%7Bslug%7D",
       "k-100%25&{slug}"},
      {"/events/caf\xc3\xa9", "https://h.example/e/caf%C3%A9?q=caf%C3%A9", "k-caf\xc3\xa9"},
  };
  for (const auto& row : cases) {
    const auto page = resolve_question(c, row.route);
    EXPECT_TRUE(page) << row.route;
    if (!page) continue;
    const auto& resource = page->alternatives[0].features[0].resource;
    EXPECT_EQ(resource->source.url()->url, row.url) << row.route;
    EXPECT_EQ(resource->key, row.key) << row.route;
  }
}

}  // namespace
