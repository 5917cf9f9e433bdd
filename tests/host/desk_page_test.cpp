/*
 * Renders the staff desk from a made-up list of answers and checks the resulting HTML by searching
 * it for fragments. The rendering tests share one flow: a list of answers, the allowed moves and
 * the query pairs of an address go into render_desk, and the writer then gives up the finished
 * text. The query decides the filter, search, order, page and open detail. The expected rows
 * follow from the numbering in answers(), so changing its counts changes the numbers expected
 * below.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "host/pages/desk.hpp"
#include "ventrel/support/json.hpp"

namespace {

using ventrel::json::Value;

std::string hex_id(int n) {
  // 64 hex digits and the terminating null; 49 becomes 62 zeros and "31".
  char buffer[65];
  std::snprintf(buffer, sizeof buffer, "%064x", n);
  return buffer;
}

Value answer(int n, std::string_view state, Value responses) {
  Value out = Value::object();
  out["id"] = hex_id(n);
  out["question_id"] = "/orders/kit";
  out["alternative"] = "Order";
  out["responses"] = std::move(responses);
  out["state"] = std::string(state);
  // One minute per n makes a higher n the newer answer, which the order tests rely on. The 64-bit
  // base keeps the sum from being computed as int.
  out["submitted_ms"] = std::int64_t{1'700'000'000'000} + n * 60'000;
  out["decided_ms"] = nullptr;
  out["decided_by"] = nullptr;
  return out;
}

// Cancelled appears as a target but never as a start, so a cancelled answer has no move left; an
// open one has two.
Value transitions() {
  return ventrel::json::parse(
             R"([{"from":"open","to":"confirmed","label":"Confirm"},
                 {"from":"confirmed","to":"awaiting_summary","label":"Mark shipped"},
                 {"from":"open","to":"cancelled","label":"Cancel"}])")
      .value();
}

// 120 open, 30 confirmed, 10 cancelled: the answer n is submitted n minutes in.
Value answers() {
  Value out = Value::array();
  for (int n = 0; n < 160; ++n) {
    const char* state = n < 120 ? "open" : n < 150 ? "confirmed" : "cancelled";
    out.push_back(answer(n, state, Value{{"name", "Person " + std::to_string(n)}}));
  }
  return out;
}

// The desk is called "Open orders", and the query has to say desk=open-orders for the rest of its
// pairs to apply to it.
std::string render(const Value& list, const ventrel::form::Pairs& query) {
  host::html::Writer out;
  host::render_desk(
      out, list, transitions(),
      host::DeskView{"/staff/desk", "Orders", "Open orders", "", "/staff/desk", query});
  return std::move(out).take();
}

std::size_t count(const std::string& text, std::string_view what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// What the address asks for decides which rows the page holds, how many, and in which order.
TEST(DeskPage, FiltersSearchesSortsAndPagesFromTheAddress) {
  const auto list = answers();
  // Pages hold 50 rows. Newest first, page 3 of the 150 waiting answers comes after 149 to 50 and
  // so starts at 49; a page number past the end gives the same rows. "PERSON 10" matches 10 and
  // 100 to 109, which makes 11.
  const struct {
    const char* name;
    ventrel::form::Pairs query;
    std::size_t rows;
    std::string first_row;  // the id of the first row shown
    const char* total;
  } cases[] = {
      {"by default the states with a move left, newest first",
       {},
       50,
       hex_id(149),
       "Showing 1–50 of 150"},
      {"the last page holds the rest",
       {{"desk", "open-orders"}, {"page", "3"}},
       50,
       hex_id(49),
       "Showing 101–150 of 150"},
      {"a page past the end shows the last",
       {{"desk", "open-orders"}, {"page", "99"}},
       50,
       hex_id(49),
       "Showing 101–150 of 150"},
      {"oldest first",
       {{"desk", "open-orders"}, {"sort", "oldest"}},
       50,
       hex_id(0),
       "Showing 1–50 of 150"},
      {"one state",
       {{"desk", "open-orders"}, {"state", "confirmed"}},
       30,
       hex_id(149),
       "Showing 1–30 of 30"},
      {"a state without moves, asked for",
       {{"desk", "open-orders"}, {"state", "cancelled"}},
       10,
       hex_id(159),
       "Showing 1–10 of 10"},
      {"all", {{"desk", "open-orders"}, {"state", "all"}}, 50, hex_id(159), "Showing 1–50 of 160"},
      {"search in the responses, any case",
       {{"desk", "open-orders"}, {"q", "PERSON 10"}},
       11,
       hex_id(109),
       "Showing 1–11 of 11"},
      {"search by the shown state",
       {{"desk", "open-orders"}, {"q", "confirmed"}},
       30,
       hex_id(149),
       "Showing 1–30 of 30"},
      {"nothing matches", {{"desk", "open-orders"}, {"q", "nobody"}}, 0, "", "No answers match."},
      {"another desk's address leaves this one at its defaults",
       {{"desk", "other"}, {"state", "cancelled"}},
       50,
       hex_id(149),
       "Showing 1–50 of 150"},
      {"a page that is not a number is the first",
       {{"desk", "open-orders"}, {"page", "2x"}},
       50,
       hex_id(149),
       "Showing 1–50 of 150"},
  };
  for (const auto& c : cases) {
    const auto html = render(list, c.query);
    // Counts by the start of the row's id, so a table row without one does not add to the number.
    EXPECT_EQ(count(html, "<tr id=\"r-"), c.rows) << c.name;
    EXPECT_NE(html.find(c.total), std::string::npos) << c.name;
    if (!c.first_row.empty()) {
      // The row has to follow the opening of the table body directly, which pins the order and not
      // just the presence.
      EXPECT_NE(html.find("<tbody><tr id=\"r-" + c.first_row + "\""), std::string::npos) << c.name;
    }
  }
}

TEST(DeskPage, CountsEveryStateAndNamesStatesForPeople) {
  const auto html = render(answers(), {});
  for (const char* part : {
           ">Waiting <span class=\"count\">150</span>",
           ">Open <span class=\"count\">120</span>",
           ">Confirmed <span class=\"count\">30</span>",
           ">Cancelled <span class=\"count\">10</span>",
           ">All <span class=\"count\">160</span>",
           "<span class=\"state\">Open</span>",
           "data-state=\"open\"",
           // The moves offered on a row are those from its state, by their labels.
           "name=\"one\" value=\"confirmed ",
           ">Confirm</button>",
           "<option value=\"awaiting_summary\">Mark shipped (Awaiting summary)</option>",
           "Page 1 of 3",
           "rel=\"next\" href=\"/staff/desk?desk=open-orders&amp;page=2#desk-open-orders\"",
           // Each row says which page it came from.
           "from <a href=\"/orders/kit\">/orders/kit</a>",
       })
    EXPECT_NE(html.find(part), std::string::npos) << part;
  // The newest 50: 30 confirmed, then 20 open.
  EXPECT_EQ(count(html, ">Mark shipped</button>"), 30u);
  // The 20 open rows of this page offer both of their moves; a confirmed row offers neither.
  EXPECT_EQ(count(html, ">Confirm</button>"), 20u);
  EXPECT_EQ(count(html, ">Cancel</button>"), 20u);
}

TEST(DeskPage, ShowsTheDetailOfTheAnswerAsked) {
  Value list = answers();
  // answers() appends in order of n, so index 120 is the answer with hex_id(120).
  list[120]["decided_by"] = "sam";
  list[120]["decided_ms"] = std::int64_t{1'700'000'000'000};
  list[120]["responses"]["note"] = "call after six";
  const auto html = render(list, {{"desk", "open-orders"}, {"item", hex_id(120)}});
  for (const char* part :
       {"id=\"detail-open-orders\"", "<dt>Last moved</dt><dd>by sam, 2023-11-14 22:13 UTC</dd>",
        "<dt>Note</dt><dd>call after six</dd>", "Back to the list"})
    EXPECT_NE(html.find(part), std::string::npos) << part;
  EXPECT_EQ(render(list, {}).find("desk-detail"), std::string::npos);
}

// The detail lists the answer's moves as its history gives them, read for that row alone.
TEST(DeskPage, ShowsTheHistoryOfTheOpenRowOnly) {
  const auto list = answers();
  const struct {
    const char* name;
    // An empty optional means the history could not be read, an empty array that none is kept; the
    // page words the two differently.
    std::optional<Value> history;
    std::vector<std::string> shown;
  } cases[] = {
      {"moves",
       ventrel::json::parse(R"([{"state":"opened","by":"","at_ms":1700000000000},
                                {"state":"awaiting_summary","by":"<b>sam</b>","at_ms":1700000060000}])")
           .value(),
       {"<ol class=\"desk-history\"><li><span class=\"state\">Opened</span> 2023-11-14 22:13 "
        "UTC</li>",
        "<li><span class=\"state\">Awaiting summary</span> 2023-11-14 22:14 UTC, by "
        "&lt;b&gt;sam&lt;/b&gt;</li>"}},
      {"none kept", Value::array(), {"No history of moves is kept for this answer."}},
      {"unreadable", std::nullopt, {"The history of this answer could not be read."}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> asked;
    // Answer 7 is among the oldest and so not on the first page, which holds 149 to 100, yet its
    // detail is shown.
    host::DeskView view{"/staff/desk", "Orders",
                        "Open orders", "",
                        "/staff/desk", {{"desk", "open-orders"}, {"item", hex_id(7)}}};
    // The lambda captures by reference, so asked and c must outlive the rendering. Recording the
    // ids shows that the history is fetched once and for the open answer alone.
    view.history = [&](std::string_view id) {
      asked.emplace_back(id);
      return c.history;
    };
    host::html::Writer writer;
    host::render_desk(writer, list, transitions(), view);
    const std::string html = std::move(writer).take();
    EXPECT_EQ(asked, std::vector<std::string>{hex_id(7)}) << c.name;
    for (const auto& part : c.shown)
      EXPECT_NE(html.find(part), std::string::npos) << c.name << ": " << part;
  }
  // Without a detail open, no history is read.
  std::size_t reads = 0;
  host::DeskView view{"/staff/desk", "Orders", "Open orders", "", "/staff/desk", {}};
  view.history = [&](std::string_view) {
    ++reads;
    return std::optional<Value>(Value::array());
  };
  host::html::Writer writer;
  host::render_desk(writer, list, transitions(), view);
  const std::string html = std::move(writer).take();
  EXPECT_EQ(reads, 0u);
}

TEST(DeskPage, SaysWhatTheLastMoveDid) {
  // The text is made from the address: 1 is put in the singular, 0 becomes a request to pick
  // something, and a value that is no number is shown escaped.
  const struct {
    const char* moved;
    const char* text;
  } cases[] = {{"1", "Moved 1 answer."},
               {"3", "Moved 3 answers."},
               {"0", "Pick at least one answer to move."},
               {"<b>", "Moved &lt;b&gt; answers."}};
  for (const auto& c : cases)
    EXPECT_NE(render(answers(), {{"desk", "open-orders"}, {"moved", c.moved}}).find(c.text),
              std::string::npos)
        << c.moved;
}

// Whatever an answer or the address holds is text on the page, never markup.
TEST(DeskPage, EscapesHostileText) {
  // Holds a tag, both kinds of quote and an ampersand, so a missing escape for one of them shows.
  const std::string hostile = "<script>alert('x')</script>\"&";
  Value list = Value::array();
  Value a = answer(1, hostile, Value{{hostile, hostile}});
  a["id"] = hostile;
  a["question_id"] = hostile;
  a["alternative"] = hostile;
  a["decided_by"] = hostile;
  list.push_back(a);
  // The move starts from the answer's own state, so its hostile label and target belong to a move
  // open to this row.
  Value moves = Value::array({Value{{"from", hostile}, {"to", hostile}, {"label", hostile}}});
  host::html::Writer writer;
  // The desk value is the desk's hostile name reduced to its words joined by hyphens; without that
  // match the item and search pairs would not apply and the detail would not open.
  host::render_desk(writer, list, moves,
                    host::DeskView{hostile,
                                   hostile,
                                   hostile,
                                   hostile,
                                   "/d\"<x>",
                                   {{"desk", "script-alert-x-script"},
                                    {"q", hostile},
                                    {"item", hostile},
                                    {"state", hostile}}});
  const std::string html = std::move(writer).take();
  EXPECT_EQ(html.find("<script"), std::string::npos) << html;
  EXPECT_EQ(html.find("alert('x')"), std::string::npos) << html;
  EXPECT_EQ(html.find("\"<x>"), std::string::npos) << html;
  EXPECT_NE(html.find("&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt;&quot;&amp;"),
            std::string::npos);
  // Shows that the detail was rendered, so the searches for raw markup above covered it as well as
  // the table.
  EXPECT_NE(html.find("desk-detail"), std::string::npos) << "the hostile id's detail is shown";
}

TEST(DeskPage, EmptyListSaysSo) {
  // An empty list without a filter has its own wording, apart from the "No answers match." of a
  // search.
  EXPECT_NE(render(Value::array(), {}).find("<p class=\"empty\">Nothing waiting.</p>"),
            std::string::npos);
}

TEST(DeskPage, HumanisesStates) {
  // Underscores become blanks and only the first letter is raised; an empty state stays empty.
  EXPECT_EQ(host::humanise_state("awaiting_summary"), "Awaiting summary");
  EXPECT_EQ(host::humanise_state("open"), "Open");
  EXPECT_EQ(host::humanise_state(""), "");
}

}  // namespace
