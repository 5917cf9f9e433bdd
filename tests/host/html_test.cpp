#include "host/pages/html.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using host::html::Writer;

// Whatever the text, it reads back as text: in element content and in attribute values alike.
TEST(HtmlWriter, TextAndAttributeValuesAreAlwaysEscaped) {
  const struct {
    const char* name;
    std::string input;
    std::string as_text;  // <p>{input}</p>
    std::string as_attr;  // <a title="{input}"></a>
  } cases[] = {
      {"plain", "Order a kit", "<p>Order a kit</p>", "<a title=\"Order a kit\"></a>"},
      {"empty", "", "<p></p>", "<a title=\"\"></a>"},
      {"a script", "<script>alert(1)</script>", "<p>&lt;script&gt;alert(1)&lt;/script&gt;</p>",
       "<a title=\"&lt;script&gt;alert(1)&lt;/script&gt;\"></a>"},
      {"quotes that would end the attribute", "\" onmouseover=\"x' onfocus='y",
       "<p>&quot; onmouseover=&quot;x&#39; onfocus=&#39;y</p>",
       "<a title=\"&quot; onmouseover=&quot;x&#39; onfocus=&#39;y\"></a>"},
      {"ampersands and entities", "Tom & Jerry &amp; &#60;",
       "<p>Tom &amp; Jerry &amp;amp; &amp;#60;</p>",
       "<a title=\"Tom &amp; Jerry &amp;amp; &amp;#60;\"></a>"},
      {"a comment and a CDATA end", "<!-- x --> ]]>", "<p>&lt;!-- x --&gt; ]]&gt;</p>",
       "<a title=\"&lt;!-- x --&gt; ]]&gt;\"></a>"},
      {"tab, line feed and carriage return stay", "a\tb\nc\rd", "<p>a\tb\nc\rd</p>",
       "<a title=\"a\tb\nc\rd\"></a>"},
      {"control characters become U+FFFD", std::string("a\0b\x01\x1b\x7f", 6) + "\xC2\x85",
       "<p>a\xEF\xBF\xBD"
       "b\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD</p>",
       "<a title=\"a\xEF\xBF\xBD"
       "b\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\"></a>"},
      {"well-formed UTF-8 stays", "Caf\xC3\xA9 \xE2\x80\x93 \xF0\x9F\x8E\x89 \xEF\xBF\xBD",
       "<p>Caf\xC3\xA9 \xE2\x80\x93 \xF0\x9F\x8E\x89 \xEF\xBF\xBD</p>",
       "<a title=\"Caf\xC3\xA9 \xE2\x80\x93 \xF0\x9F\x8E\x89 \xEF\xBF\xBD\"></a>"},
      {"a lone continuation byte", "a\x80<", "<p>a\xEF\xBF\xBD&lt;</p>",
       "<a title=\"a\xEF\xBF\xBD&lt;\"></a>"},
      {"a sequence cut short before a quote", "\xE2\x80\"", "<p>\xEF\xBF\xBD&quot;</p>",
       "<a title=\"\xEF\xBF\xBD&quot;\"></a>"},
      {"an overlong '<'", "\xC0\xBC", "<p>\xEF\xBF\xBD\xEF\xBF\xBD</p>",
       "<a title=\"\xEF\xBF\xBD\xEF\xBF\xBD\"></a>"},
      {"a surrogate", "\xED\xA0\x80", "<p>\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD</p>",
       "<a title=\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\"></a>"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Writer().element("p", c.input).markup(), c.as_text) << c.name;
    EXPECT_EQ(Writer().open("a").attr("title", c.input).close().markup(), c.as_attr) << c.name;
  }
}

// The shapes pages are made of, each with the exact markup it gives.
TEST(HtmlWriter, ElementsAttributesAndFragments) {
  const std::string hostile = "\"><script>x</script>";
  Writer inner;
  inner.open("strong").text(hostile).close();
  const struct {
    const char* name;
    std::string markup;
    std::string expected;
  } cases[] = {
      {"nested elements with attributes",
       Writer()
           .open("section")
           .attr("class", "gate")
           .attr("aria-labelledby", "who")
           .open("h2")
           .attr("id", "who")
           .text("For members")
           .close()
           .element("p", "Hi")
           .close()
           .markup(),
       "<section class=\"gate\" aria-labelledby=\"who\"><h2 id=\"who\">For members</h2><p>Hi</p>"
       "</section>"},
      {"a lone element with flags, then more",
       Writer()
           .lone("input")
           .attr("name", "r.email")
           .attr("value", hostile)
           .flag("required")
           .element("p", "after")
           .markup(),
       "<input name=\"r.email\" value=\"&quot;&gt;&lt;script&gt;x&lt;/script&gt;\" required>"
       "<p>after</p>"},
      {"a lone element at the end is complete",
       Writer().lone("img").attr("src", "/a.png").attr("alt", "").markup(),
       "<img src=\"/a.png\" alt=\"\">"},
      {"an empty element", Writer().open("p").attr("class", "error").close().markup(),
       "<p class=\"error\"></p>"},
      {"a fragment appended as built",
       Writer().open("p").text("Signed in as ").append(inner).text(".").close().markup(),
       "<p>Signed in as <strong>&quot;&gt;&lt;script&gt;x&lt;/script&gt;</strong>.</p>"},
      {"a fragment appended right after a start tag",
       Writer().open("p").attr("id", "x").append(inner).close().markup(),
       "<p id=\"x\"><strong>&quot;&gt;&lt;script&gt;x&lt;/script&gt;</strong></p>"},
      {"fixed markup as it stands",
       Writer().open("div").trusted_markup("<span class=\"a\">&nbsp;</span>").close().markup(),
       "<div><span class=\"a\">&nbsp;</span></div>"},
      {"nothing written", Writer().markup(), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(c.markup, c.expected) << c.name;
}

}  // namespace
