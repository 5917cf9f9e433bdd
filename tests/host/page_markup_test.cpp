// Pages as a visitor receives them, checked markup for markup: each case a page of a small
// site whose text is hostile, with the exact `<main>` the host writes for it.

#include <gtest/gtest.h>

#include <memory>
#include <regex>
#include <string>

#include "host/pages.hpp"
#include "support/no_nats.hpp"
#include "ventrel/content/catalogue.hpp"

namespace {

using ventrel::server::Replaceable;

const char* const kHostile = R"(<script>alert("x")</script> & 'more')";

ventrel::server::AppState site_state() {
  auto state = ventrel::testing::state_without_nats();
  const std::string h = kHostile;
  auto catalogue = ventrel::content::build_questions({
      {"index.yaml", "name: Welcome"},
      {"tools.yaml", "name: '" + std::string("Tools <b>&amp;</b> \"more\"") +
                         "'\n"
                         "description: \"It's <i>here</i>\"\n"
                         "responsible: {name: '<Ana>', contact: 'ana@example.org\"><x'}\n"
                         "alternatives:\n"
                         "  - name: 'Sign \"me\" up'\n"
                         "    description: A & B\n"
                         "    consequence: ['<u>one</u>']\n"
                         "    encouragements: ['\"go\"']\n"
                         "    images: ['https://example.org/a.png?x=1&y=\"2\"']\n"
                         "    record_as: tools\n"
                         "    features:\n"
                         "      - name: '<legend>'\n"
                         "        requirements:\n"
                         "          - name: who\n"
                         "            label: 'Name <i>'\n"
                         "            placeholder: '\"><script>'\n"
                         "          - {name: email, optional: true}\n"
                         "          - {name: sketch, type: gesture, label: '&sketch'}\n"
                         "  - name: '<Elsewhere>'\n"
                         "    action: '/a?b=1&c=\"2\"'\n"},
      {"members.yaml",
       "name: Members\nqualifies: '<staff> & co'\nalternatives:\n  - name: Join\n"
       "    record_as: joins\n"},
  });
  EXPECT_TRUE(catalogue) << catalogue.error().message;
  state.catalogue = std::make_shared<Replaceable<ventrel::content::Catalogue>>(
      std::make_shared<const ventrel::content::Catalogue>(std::move(*catalogue)));
  ventrel::content::SiteConfig site;
  site.title = h;
  state.site = std::make_shared<Replaceable<ventrel::content::SiteConfig>>(
      std::make_shared<const ventrel::content::SiteConfig>(std::move(site)));
  return state;
}

// The page's `<main>`, its one-time form token put as "K".
std::string main_of(const std::string& page) {
  const std::string open = "<main id=\"main\" tabindex=\"-1\">";
  const auto start = page.find(open);
  const auto end = page.find("</main>");
  if (start == std::string::npos || end == std::string::npos) return "no main in: " + page;
  const auto main = page.substr(start + open.size(), end - start - open.size());
  return std::regex_replace(main, std::regex("name=\"idempotency_key\" value=\"[^\"]*\""),
                            "name=\"idempotency_key\" value=\"K\"");
}

TEST(PageMarkup, HostileContentIsTextOnEveryPageKind) {
  const auto state = site_state();
  const ventrel::server::Context context{state, nullptr};
  const struct {
    const char* path;
    bool sign_in;
    int status;
    std::string title;
    std::string main;
  } cases[] = {
      {"/tools", false, 200,
       "<title>Tools &lt;b&gt;&amp;amp;&lt;/b&gt; &quot;more&quot; · "
       "&lt;script&gt;alert(&quot;x&quot;)"
       "&lt;/script&gt; &amp; &#39;more&#39;</title>",
       R"(<article class="question"><h1>Tools &lt;b&gt;&amp;amp;&lt;/b&gt; &quot;more&quot;</h1><p)"
       R"( class="lead">It&#39;s &lt;i&gt;here&lt;/i&gt;</p><p class="responsible">Responsible: &l)"
       R"(t;Ana&gt; · <a href="mailto:ana@example.org&quot;&gt;&lt;x">ana@example.org&quot;&gt;&lt)"
       R"(;x</a></p><div class="alternatives"><form class="card answer" method="post" action="/for)"
       R"(m/answer" aria-labelledby="alt-1" id="alt-1-form"><input type="hidden" name="question_id)"
       R"(" value="/tools"><input type="hidden" name="alternative" value="Sign &quot;me&quot; up">)"
       R"(<input type="hidden" name="idempotency_key" value="K"><h2 id="alt-1">Sign &quot;me&quot;)"
       R"( up</h2><p>A &amp; B</p><ul class="consequences"><li>&lt;u&gt;one&lt;/u&gt;</li></ul><p )"
       R"(class="encouragement">&quot;go&quot;</p><img class="alt-image" src="https://example.org/)"
       R"(a.png?x=1&amp;y=&quot;2&quot;" alt="" loading="lazy"><fieldset class="feature"><legend>&)"
       R"(lt;legend&gt;</legend><div class="field"><label for="f1-0-0">Name &lt;i&gt;</labe)"
       R"(l><input id="f1-0-0" name="r.who" type="text" placeholder="&quot;&gt;&lt;script&gt;" req)"
       R"(uired></div><div class="field"><label for="f1-0-1">Email <span class="optional">(optiona)"
       R"(l)</span></label><input id="f1-0-1" name="r.email" type="email" autocomplete="email"></d)"
       R"(iv><div class="field uncaptured" data-kind="gesture"><p><strong>&amp;sketch</strong>: a )"
       R"(drawing or gesture. This form cannot capture one yet, so your answer is sent without it.)"
       R"(</p></div></fieldset><p class="error" role="alert" data-error-for="answer" id="alt-1-err)"
       R"(" tabindex="-1"></p><button type="submit" class="primary">Sign &quot;me&quot; up</button)"
       R"(></form><a class="card link" href="/a?b=1&amp;c=&quot;2&quot;"><span class="name">&lt;El)"
       R"(sewhere&gt;</span></a></div></article>)"},
      {"/members", false, 200, "",
       R"(<article class="question"><h1>Members</h1><section class="gate" aria)"
       R"(-labelledby="who-title"><h2 id="who-title">For members of &lt;staff&gt; &amp; co</h2><p>)"
       R"(This page is for signed-in members of <strong>&lt;staff&gt; &amp; co</strong>; this site)"
       R"( has no sign-in.</p></section><div class="alternatives"></div></article>)"},
      {"/members", true, 200, "",
       R"(<article class="question"><h1>Members</h1><section class="gate" aria)"
       R"(-labelledby="who-title"><h2 id="who-title">For members of &lt;staff&gt; &amp; co</h2><p>)"
       R"(<a href="/auth/login?return_to=%2Fmembers">Sign in as a member of &lt;staff&gt; &amp; co)"
       R"(</a> to use this page.</p></section><div class="alternatives"></div></article>)"},
      {"/nowhere", false, 404, "<title>Page not found · ",
       R"(<article class="question"><h1>Page not found</h1><p class="lead">There is no page at thi)"
       R"(s address.</p><p><a class="button" href="/">Go to the start page</a></p></article>)"},
  };
  for (const auto& c : cases) {
    const ventrel::server::Request request{"GET", c.path, {}, ""};
    host::PageSettings settings;
    settings.sign_in = c.sign_in;
    const auto response = host::render_page(request, context, settings);
    EXPECT_EQ(response.status, c.status) << c.path;
    if (!c.title.empty()) {
      EXPECT_NE(response.body.find(c.title), std::string::npos) << c.path << ": " << response.body;
    }
    EXPECT_EQ(main_of(response.body), c.main) << c.path;
  }
}

}  // namespace
