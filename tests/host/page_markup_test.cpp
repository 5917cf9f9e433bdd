// Pages as a visitor receives them, checked markup for markup: pages of a small site whose
// text is hostile, each with the exact `<main>` the host writes for it, and a desk whose
// answer is hostile in every field.

#include <gtest/gtest.h>

#include <memory>
#include <regex>
#include <string>

#include "host/pages.hpp"
#include "host/pages/desk.hpp"
#include "support/no_nats.hpp"
#include "ventrel/content/catalogue.hpp"

namespace {

using ventrel::server::Replaceable;

// Holds both angle brackets, both kinds of quote and an ampersand, the five characters the
// expected markup writes as entities. It serves as the site's title, so it reaches the title
// element of a page rather than its main part.
const char* const kHostile = R"(<script>alert("x")</script> & 'more')";

// Fills in two parts of a state that needs no NATS, the catalogue and the site settings, so that
// the test can call render_page directly. The YAML is passed as text in memory, and nothing is
// read from disk.
ventrel::server::AppState site_state() {
  auto state = ventrel::testing::state_without_nats();
  const std::string h = kHostile;
  // The file name gives the path: tools.yaml is asked for as /tools and members.yaml as /members.
  // The name in tools.yaml already contains an entity, which has to come out escaped a second
  // time, because content is text and never ready-made markup. Its first alternative has features
  // and becomes a form; the second has an action and becomes a link card. The email requirement
  // gives neither type nor label, so the expected "Email" label and email input are derived from
  // its name.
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
  // What is streamed after the expectation is evaluated only when it fails, so error() is not
  // asked of a catalogue that was built.
  EXPECT_TRUE(catalogue) << catalogue.error().message;
  // The catalogue is moved into a const object behind a shared pointer, and the Replaceable holds
  // that pointer. The local catalogue is left moved-from and must not be read below this line.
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
  // Has to match the host's opening tag byte for byte. If the host adds or reorders an attribute
  // there, every row fails with the "no main in" text, although the content may be unchanged.
  const std::string open = "<main id=\"main\" tabindex=\"-1\">";
  const auto start = page.find(open);
  const auto end = page.find("</main>");
  // The whole page goes into the returned text, so a failed comparison shows what was rendered. It
  // cannot pass by accident, since each expected main starts with an article element.
  if (start == std::string::npos || end == std::string::npos) return "no main in: " + page;
  // Cuts out what lies between the two tags. The opening tag is 30 characters long, so with start
  // at 100 and end at 150 this takes 20 characters from position 130.
  const auto main = page.substr(start + open.size(), end - start - open.size());
  // The value pattern stops at the next double quote, so only the token is replaced and the rest
  // of the input stays under comparison. Pages without a form, such as /members, pass through
  // unchanged.
  return std::regex_replace(main, std::regex("name=\"idempotency_key\" value=\"[^\"]*\""),
                            "name=\"idempotency_key\" value=\"K\"");
}

// Each row is rendered from the same state and its main compared as a whole, so any change to the
// host's markup on these pages has to be repeated here. The expected text is cut at a fixed width,
// even inside an entity or a tag name, and the compiler joins the pieces; an edit near a seam must
// keep both halves right.
TEST(PageMarkup, HostileContentIsTextOnEveryPageKind) {
  const auto state = site_state();
  const ventrel::server::Context context{state, nullptr};
  const struct {
    const char* path;
    // Decides what the gate on /members offers. When false it says that the site has no sign-in;
    // when true it links to the login page, with the path percent-encoded in return_to as
    // %2Fmembers.
    bool sign_in;
    int status;
    // Looked for anywhere in the body, so a leading part is enough: the /nowhere row stops before
    // the site's title, which the /tools row already spells out. Empty means the row does not
    // check the title.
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
    // Made anew for each row, so a sign_in set for one row cannot carry over to the next.
    host::PageSettings settings;
    settings.sign_in = c.sign_in;
    const auto response = host::render_page(request, context, settings);
    EXPECT_EQ(response.status, c.status) << c.path;
    if (!c.title.empty()) {
      EXPECT_NE(response.body.find(c.title), std::string::npos) << c.path << ": " << response.body;
    }
    // The unknown path goes through this check too: its 404 still carries a full page with a main
    // part and a link back to the start.
    EXPECT_EQ(main_of(response.body), c.main) << c.path;
  }
}

// The desk of one answer whose every field is hostile, markup for markup.
TEST(PageMarkup, HostileAnswersOnTheDesk) {
  // The same five special characters in a shorter text. It is used below as key, value, label and
  // name, so each place in the desk that prints one of them has to escape it by itself.
  const std::string h = "<b>\"&'";
  auto answer = ventrel::json::Value::object();
  // One id lands in several contexts with different rules. In attributes and text its quote and
  // brackets become entities, while in the query of the details link they are percent-encoded, as
  // item=r1%22%3Cx%3E.
  answer["id"] = "r1\"<x>";
  answer["question_id"] = "/orders/" + h;
  answer["alternative"] = h;
  // An object with one member whose key is as hostile as its value, because the desk prints both.
  answer["responses"] = ventrel::json::Value{{h, h}};
  // Matches the "from" of the only move below. That is why the answer is counted as waiting, with
  // a move left, and why its row gets a button.
  answer["state"] = "open";
  // Milliseconds since the epoch. Divided by 1000 this is 1,700,000,000 seconds, or 2023-11-14
  // 22:13:20 UTC, which the desk prints without the seconds. A fixed time keeps the expected
  // markup constant.
  answer["submitted_ms"] = std::int64_t{1'700'000'000'000};
  answer["decided_by"] = h;
  // The label appears twice in the result: as the text of the row's button and, followed by the
  // target state "(Done)", as an option of the form that moves picked answers.
  const auto moves = ventrel::json::Value::array(
      {ventrel::json::Value{{"from", "open"}, {"to", "done"}, {"label", h}}});
  host::html::Writer out;
  // "Orders" also yields the lower-case "orders" in the element ids and the desk parameter, so
  // changing it alters many places in the expected text. The hostile second value comes back in
  // the hidden alternative field.
  host::render_desk(out, ventrel::json::Value::array({answer}), moves,
                    host::DeskView{"/desk", h, "Orders", "", "/desk", {}});
  // take() is called on the writer as an rvalue, so out is given up here and must not be used
  // afterwards.
  EXPECT_EQ(
      std::move(out).take(),
      R"(<section class="desk-view" id="desk-orders" aria-label="Orders"><ul class="desk-counts)"
      R"("><li><a href="/desk?desk=orders#desk-orders" aria-current="true">Waiting <span class=)"
      R"("count">1</span></a></li><li><a href="/desk?desk=orders&amp;state=open#desk-orders">Op)"
      R"(en <span class="count">1</span></a></li><li><a href="/desk?desk=orders&amp;state=all#d)"
      R"(esk-orders">All <span class="count">1</span></a></li></ul><form class="desk-filter" me)"
      R"(thod="get" action="/desk#desk-orders"><input type="hidden" name="desk" value="orders">)"
      R"(<div class="field"><label for="df-orders-state">State</label><select id="df-orders-sta)"
      R"(te" name="state"><option value="">Waiting (with a move left)</option><option value="op)"
      R"(en">Open</option><option value="all">All</option></select></div><div class="field"><la)"
      R"(bel for="df-orders-q">Search</label><input id="df-orders-q" name="q" type="search" val)"
      R"(ue=""></div><div class="field"><label for="df-orders-sort">Order</label><select id="df)"
      R"(-orders-sort" name="sort"><option value="newest">Newest first</option><option value="o)"
      R"(ldest">Oldest first</option></select></div><button type="submit">Show</button></form><)"
      R"(p class="desk-total">Showing 1–1 of 1</p><form class="desk-moves" method="post" action)"
      R"(="/form/desk#desk-orders"><input type="hidden" name="question_id" value="/desk"><input)"
      R"( type="hidden" name="alternative" value="&lt;b&gt;&quot;&amp;&#39;"><input type="hidde)"
      R"(n" name="feature_name" value="Orders"><div class="table-wrap" tabindex="0" role="regio)"
      R"(n" aria-label="Answers of Orders"><table class="desk"><thead><tr><th scope="col"><span)"
      R"( class="visually-hidden">Pick</span></th><th scope="col">Received</th><th scope="col">)"
      R"(Answer</th><th scope="col">State</th><th scope="col">Move to</th></tr></thead><tbody><)"
      R"(tr id="r-r1&quot;&lt;x&gt;" data-item="r1&quot;&lt;x&gt;" data-state="open"><td><input)"
      R"( type="checkbox" name="item" value="r1&quot;&lt;x&gt;" aria-label="Pick answer r1&quot)"
      R"(;&lt;x&gt;"></td><td>2023-11-14 22:13 UTC<br><a class="hash short" title="Details of t)"
      R"(his answer" href="/desk?desk=orders&amp;item=r1%22%3Cx%3E#detail-orders"><code>r1&quot)"
      R"(;&lt;x&gt;</code></a><br><span class="small">from <a href="/orders/&lt;b&gt;&quot;&amp)"
      R"(;&#39;">/orders/&lt;b&gt;&quot;&amp;&#39;</a></span></td><td>&lt;b&gt;&quot;&amp;&#39;)"
      R"(<div class="responses"><span class="kv"><span class="k">&lt;b&gt;&quot;&amp;&#39;</spa)"
      R"(n> &lt;b&gt;&quot;&amp;&#39;</span> </div></td><td><span class="state">Open</span><br>)"
      R"(<span class="small">by &lt;b&gt;&quot;&amp;&#39;</span></td><td><button type="submit" )"
      R"(name="one" value="done r1&quot;&lt;x&gt;" formaction="/form/desk#r-r1&quot;&lt;x&gt;">)"
      R"(&lt;b&gt;&quot;&amp;&#39;</button></td></tr></tbody></table></div><div class="desk-bul)"
      R"(k"><label for="df-orders-to">Move the picked answers to</label><select id="df-orders-t)"
      R"(o" name="to"><option value="done">&lt;b&gt;&quot;&amp;&#39; (Done)</option></select><b)"
      R"(utton type="submit" name="bulk" value="1">Move picked</button></div></form></section>)");
}

}  // namespace
