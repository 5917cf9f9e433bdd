/*
 * Turns one listing of answers and its transitions into the HTML of a staff queue, with counts, a
 * filter form, a table of move buttons and a pager. The query is read into an Asked, which picks
 * the rows and, copied and altered, becomes the address of the links. Rows and moves hold pointers
 * into the two JSON values passed in, so both must stay alive and unchanged during a render.
 * Parsed listings are shared between requests behind a mutex, while rendering itself keeps no
 * state. Elements are opened and closed by hand, so an early return must first close what it
 * opened.
 */
#include "host/pages/desk.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <ctime>
#include <map>
#include <mutex>
#include <vector>

#include "host/pages.hpp"
#include "host/pages/kit.hpp"
#include "ventrel/events/store/store.hpp"
#include "ventrel/support/ascii.hpp"
#include "ventrel/support/log.hpp"

namespace host {

namespace {

using html::Writer;
using ventrel::json::Value;
using ventrel::server::Context;

// Past this many characters a search is cut: it is matched against every answer.
constexpr std::size_t kMaxSearch = 200;

using page_kit::cell_text;
using page_kit::humanise;
using page_kit::member;
using page_kit::query_value;
using page_kit::str;
using page_kit::text_of;

// Milliseconds since the epoch are cut to whole seconds and shown in UTC: 90061000 becomes 90061
// seconds, shown as "1970-01-02 01:01 UTC". A value that is not an integer, or that gmtime_r
// cannot convert, is shown as its plain text instead.
std::string format_ms(const Value& value) {
  if (!value.is_number_integer()) return text_of(value);
  const std::time_t seconds = static_cast<std::time_t>(value.get<std::int64_t>() / 1000);
  std::tm tm{};
  if (gmtime_r(&seconds, &tm) == nullptr) return text_of(value);
  std::array<char, 32> buffer{};
  const auto n = std::strftime(buffer.data(), buffer.size(), "%Y-%m-%d %H:%M UTC", &tm);
  // strftime returns the length it wrote without the terminator, so exactly the written part of
  // the buffer is copied.
  return std::string(buffer.data(), n);
}

// A missing or non-integer time counts as 0, so with times after 1970 such an answer sorts as the
// oldest.
std::int64_t submitted_ms(const Value& answer) {
  const auto& ms = member(answer, "submitted_ms");
  return ms.is_number_integer() ? ms.get<std::int64_t>() : 0;
}

// Both the search text and the fields it is compared with pass through here, which is what makes
// the search ignore ASCII case.
std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ventrel::ascii::to_lower(c);
  return out;
}

// Commas go in from the right, so the positions still to come are not shifted: "1234567" becomes
// "1234,567" and then "1,234,567". Three digits or fewer never enter the loop.
std::string count_text(std::size_t n) {
  std::string digits = std::to_string(n);
  for (std::size_t i = digits.size(); i > 3; i -= 3) digits.insert(i - 3, ",");
  return digits;
}

// What a desk's address asks for; the defaults when the address names another desk.
struct Asked {
  std::string state;  // empty: the states that still have a move; "all"; or one state
  std::string search;
  bool oldest = false;
  std::size_t page = 1;
  std::string item;   // the answer whose detail is open
  std::string moved;  // how many answers the last move moved
};

// Several desks can stand on one page and share its query, so the pairs count only when "desk"
// names this slug. Otherwise the desk shows its default view.
Asked asked_of(const ventrel::form::Pairs& query, std::string_view slug) {
  Asked out;
  if (query_value(query, "desk") != slug) return out;
  out.state = query_value(query, "state");
  out.search = query_value(query, "q");
  if (out.search.size() > kMaxSearch) out.search.resize(kMaxSearch);
  out.oldest = query_value(query, "sort") == "oldest";
  const auto page = query_value(query, "page");
  // The number must fill the whole value and be at least 1. An empty value, "0", "-1", "2x" or a
  // number too large for size_t leaves page 1. A page past the end passes here and is lowered in
  // render_desk, once the number of rows is known.
  std::size_t n = 0;
  const auto [end, error] = std::from_chars(page.data(), page.data() + page.size(), n);
  if (error == std::errc() && end == page.data() + page.size() && n >= 1) out.page = n;
  out.item = query_value(query, "item");
  out.moved = query_value(query, "moved");
  return out;
}

// An address of this desk with its view and the given changes.
std::string desk_link(const DeskView& view, std::string_view slug, const Asked& asked,
                      std::string_view anchor) {
  // The desk pair is always written, since asked_of ignores a query without it. Defaults are left
  // out to keep addresses short, and "moved" is never carried on, so the notice goes away with the
  // next link followed.
  ventrel::form::Pairs pairs{{"desk", std::string(slug)}};
  if (!asked.state.empty()) pairs.emplace_back("state", asked.state);
  if (!asked.search.empty()) pairs.emplace_back("q", asked.search);
  if (asked.oldest) pairs.emplace_back("sort", "oldest");
  if (asked.page > 1) pairs.emplace_back("page", std::to_string(asked.page));
  if (!asked.item.empty()) pairs.emplace_back("item", asked.item);
  // With path "/staff", slug "open-orders", page 2 and anchor "desk-open-orders" this gives
  // "/staff?desk=open-orders&page=2#desk-open-orders".
  return view.path + "?" + ventrel::form::serialize(pairs) + "#" + std::string(anchor);
}

// The answer is borrowed from the listing, not owned. The id, state and time are read once here
// because counting, filtering, sorting and drawing use them again.
struct Row {
  const Value* answer;
  std::string id;
  std::string state;
  std::int64_t submitted;
};

void responses_html(Writer& out, const Value& responses) {
  if (!responses.is_object()) {
    out.text(cell_text(responses));
    return;
  }
  for (const auto& [key, item] : responses.items()) {
    out.open("span").attr("class", "kv").open("span").attr("class", "k").text(humanise(key));
    // The first close ends the label's span and the second the pair's span; the trailing space
    // lets the line wrap between pairs.
    out.close().text(" ").text(cell_text(item)).close().text(" ");
  }
}

// The needle must already be lowercase, as only the fields are lowered here. The state is compared
// by its shown name, so "awaiting summary" finds the state awaiting_summary.
bool matches(const Row& row, const std::string& needle, const std::string& shown_state) {
  if (needle.empty()) return true;
  const auto in = [&](std::string_view text) {
    return lower(text).find(needle) != std::string::npos;
  };
  const Value& answer = *row.answer;
  if (in(row.id) || in(str(answer, "alternative")) || in(str(answer, "question_id")) ||
      in(shown_state) || in(str(answer, "decided_by")))
    return true;
  // Only the values of the responses are searched, not their keys, so a search for a field's label
  // does not match each answer that has the field.
  const auto& responses = member(answer, "responses");
  if (!responses.is_object()) return in(cell_text(responses));
  for (const auto& [key, item] : responses.items())
    if (in(cell_text(item))) return true;
  return false;
}

void origin_html(Writer& out, const Value& answer) {
  const auto question = str(answer, "question_id");
  if (question.empty()) return;
  out.lone("br").open("span").attr("class", "small").text("from ");
  // One leading slash means a path on this site, which becomes a link. Two slashes would make a
  // browser go to another host, so such a value is shown as plain text, like anything else that is
  // not a path.
  if (question.starts_with('/') && !question.starts_with("//"))
    out.open("a").attr("href", question).text(question).close();
  else
    out.text(question);
  out.close();
}

void record_row(Writer& out, std::string_view term, std::string_view definition) {
  out.element("dt", term).element("dd", definition);
}

// `back` is a copy of the current view, so clearing its item leaves the caller's view alone. The
// closing link then returns to the same filter, order and page, at the row this detail belongs to.
void detail_html(Writer& out, const Row& row, const DeskView& view, std::string_view slug,
                 Asked back) {
  const Value& answer = *row.answer;
  back.item.clear();
  // The row links in render_desk point at this same "detail-" id, so the two must change together.
  const auto id = "detail-" + std::string(slug);
  out.open("section")
      .attr("class", "desk-detail card")
      .attr("id", id)
      .attr("aria-labelledby", id + "-h");
  out.open("h3").attr("id", id + "-h").text("Answer ");
  // Twelve characters are enough to recognise an answer, and an id shorter than that is shown
  // whole. The full id follows under "Receipt".
  out.open("code").attr("class", "hash").text(row.id.substr(0, 12)).close().close();
  out.open("dl").attr("class", "resource-record");
  record_row(out, "Received", format_ms(member(answer, "submitted_ms")));
  record_row(out, "Page", str(answer, "question_id"));
  record_row(out, "Chosen", str(answer, "alternative"));
  out.element("dt", "State").open("dd");
  out.open("span").attr("class", "state").text(humanise_state(row.state)).close().close();
  if (!str(answer, "decided_by").empty())
    record_row(out, "Last moved",
               "by " + str(answer, "decided_by") + ", " + format_ms(member(answer, "decided_ms")));
  out.element("dt", "Receipt").open("dd");
  out.open("code").attr("class", "hash").text(row.id).close().close();
  out.close().element("h4", "Responses");
  const auto& responses = member(answer, "responses");
  if (responses.is_object() && !responses.empty()) {
    out.open("dl").attr("class", "resource-record");
    for (const auto& [key, item] : responses.items())
      record_row(out, humanise(key), cell_text(item));
    out.close();
  } else {
    out.element("p", responses.is_null() ? "No responses." : cell_text(responses));
  }
  // A view without a history function gets no such section. Otherwise the function is called once,
  // for this row alone, and its two empty outcomes are told apart: no value means reading failed,
  // an empty list means there is nothing to show.
  if (view.history) {
    out.element("h4", "History");
    const auto moves = view.history(row.id);
    if (!moves) {
      out.element("p", "The history of this answer could not be read.");
    } else if (!moves->is_array() || moves->empty()) {
      out.element("p", "No history of moves is kept for this answer.");
    } else {
      out.open("ol").attr("class", "desk-history");
      for (const auto& move : *moves) {
        out.open("li").open("span").attr("class", "state").text(humanise_state(str(move, "state")));
        out.close().text(" ").text(format_ms(member(move, "at_ms")));
        if (const auto by = str(move, "by"); !by.empty()) out.text(", by ").text(by);
        out.close();
      }
      out.close();
    }
  }
  out.open("p").open("a").attr("href", desk_link(view, slug, back, "r-" + row.id));
  out.text("Back to the list").close().close().close();
}

// Listings parsed for desks, the latest last: one per desk the staff keep open.
constexpr std::size_t kKeptListings = 4;
struct KeptListing {
  std::string text;
  std::shared_ptr<const Value> value;
};
// Guards kept_listings. The values are shared pointers to const, so a caller can go on using one
// without the lock, even after its entry has been dropped.
std::mutex kept_mutex;
std::vector<KeptListing> kept_listings;

}  // namespace

// A run of other characters becomes a single dash, with none at either end: " Open -- Orders!"
// gives "open-orders". A name with no ASCII letter or digit gives "desk". Names that differ only
// in case or punctuation share one slug.
std::string desk_slug(std::string_view name) {
  std::string out;
  for (const char c : name) {
    if (ventrel::ascii::is_alnum(c)) {
      out += ventrel::ascii::to_lower(c);
    } else if (!out.empty() && out.back() != '-') {
      out += '-';
    }
  }
  while (!out.empty() && out.back() == '-') out.pop_back();
  return out.empty() ? "desk" : out;
}

std::shared_ptr<const Value> parsed_listing(std::string text) {
  {
    // The lock covers the lookup and, further down, the insertion, but not the parsing between
    // them, so a long listing does not hold up other requests.
    const std::lock_guard lock(kept_mutex);
    for (const auto& kept : kept_listings)
      if (kept.text == text) return kept.value;
  }
  auto parsed = ventrel::json::parse(text);
  // Text that fails to parse is not kept, so it is parsed again the next time it comes.
  if (!parsed) return nullptr;
  auto value = std::make_shared<const Value>(std::move(*parsed));
  const std::lock_guard lock(kept_mutex);
  // Making room before adding keeps the list at kKeptListings or fewer. The entry added first goes
  // first; a hit does not move an entry back.
  if (kept_listings.size() >= kKeptListings) kept_listings.erase(kept_listings.begin());
  kept_listings.push_back(KeptListing{std::move(text), value});
  return value;
}

// An empty bucket name or a failed load gives no value, while a load without events gives an empty
// array. detail_html shows a different sentence for each, so the two must stay distinct.
std::optional<Value> answer_history(const Context& context, std::string_view bucket,
                                    std::string_view id) {
  if (bucket.empty()) return std::nullopt;
  auto events = ventrel::events::store::load_events(context.state.nats, bucket, id);
  if (!events) {
    ventrel::log::emit(ventrel::log::Level::Warn, "ventrel_server",
                       "cannot read an answer's history for the desk",
                       {{"bucket", std::string(bucket)},
                        {"id", std::string(id)},
                        {"error", events.error().message}});
    return std::nullopt;
  }
  Value out = Value::array();
  for (const auto& event : *events) {
    // A move's event carries its transition record; the first one, the answer itself.
    const bool move = str(event.payload, "item") == id && !str(event.payload, "to").empty();
    // An event that is not a move shows its event type in place of a state. Its "by" is left
    // empty, which makes the detail leave out the name.
    out.push_back(Value{{"state", move ? str(event.payload, "to") : event.event_type},
                        {"by", move ? str(event.payload, "by") : ""},
                        {"at_ms", event.occurred_at_ms}});
  }
  return out;
}

std::string humanise_state(std::string_view state) { return humanise(std::string(state)); }

// The counts and the move index are built from the whole listing before filtering, so the numbers
// do not change with the search. Filtering, sorting and paging follow in that order, since the
// page bounds depend on how many rows are left.
void render_desk(Writer& out, const Value& answers, const Value& transitions,
                 const DeskView& view) {
  const auto slug = desk_slug(view.feature);
  Asked asked = asked_of(view.query, slug);

  // States that still have a move, and the moves by the state they start from.
  std::map<std::string, std::vector<const Value*>> moves;
  std::vector<std::pair<std::string, std::string>> targets;  // state, label
  for (const auto& t : transitions) {
    moves[str(t, "from")].push_back(&t);
    // A target reached from several states is offered once, under the label seen first: new to
    // done "Finish" and open to done "Close" give one choice labelled "Finish".
    const auto to = str(t, "to");
    if (std::ranges::find(targets, to, &std::pair<std::string, std::string>::first) ==
        targets.end())
      targets.emplace_back(to, str(t, "label"));
  }

  std::vector<Row> rows;
  rows.reserve(answers.size());
  std::map<std::string, std::size_t> counts;
  for (const auto& answer : answers) {
    // Entries that are not objects are dropped before counting, so the "All" figure covers only
    // rows that can be shown.
    if (!answer.is_object()) continue;
    Row& row = rows.emplace_back(Row{&answer, str(answer, "id"), str(answer, "state"), 0});
    row.submitted = submitted_ms(answer);
    ++counts[row.state];
  }
  // A state is waiting when at least one transition starts from it. With 3 answers in "new", 5 in
  // "done" and transitions from "new" only, Waiting is 3 and All is 8.
  std::size_t waiting = 0;
  for (const auto& [state, n] : counts)
    if (moves.contains(state)) waiting += n;

  const auto anchor = "desk-" + slug;
  out.open("section")
      .attr("class", "desk-view")
      .attr("id", anchor)
      .attr("aria-label", view.feature);
  // A listing without rows ends here, before the counts and the filter. The two closes end the
  // paragraph and the section.
  if (rows.empty()) {
    out.open("p").attr("class", "empty");
    out.text(view.empty_text.empty() ? "Nothing waiting." : view.empty_text).close().close();
    return;
  }

  // Counts per state, each a link to the list of that state.
  out.open("ul").attr("class", "desk-counts");
  // The link starts from a default Asked, so changing state drops the search, the order, the page
  // and the open detail.
  const auto count_link = [&](std::string_view state, std::string_view label, std::size_t n) {
    Asked to{};
    to.state = state;
    out.open("li").open("a").attr("href", desk_link(view, slug, to, anchor));
    if (asked.state == state) out.attr("aria-current", "true");
    out.text(label).text(" ").open("span").attr("class", "count").text(count_text(n));
    out.close().close().close();
  };
  count_link("", "Waiting", waiting);
  for (const auto& [state, n] : counts) count_link(state, humanise_state(state), n);
  count_link("all", "All", rows.size());
  out.close();

  // The filter: a plain GET form, so it works without scripts.
  const auto fid = "df-" + slug;
  out.open("form").attr("class", "desk-filter").attr("method", "get");
  out.attr("action", view.path + "#" + anchor);
  // A GET form replaces the query of its action with its own fields, so without this field
  // asked_of would take the submission for another desk's. There is no page field, so a new filter
  // starts at page 1.
  out.lone("input").attr("type", "hidden").attr("name", "desk").attr("value", slug);
  out.open("div").attr("class", "field");
  out.open("label").attr("for", fid + "-state").text("State").close();
  out.open("select").attr("id", fid + "-state").attr("name", "state");
  out.open("option").attr("value", "").text("Waiting (with a move left)").close();
  const auto option = [&](std::string_view value, std::string_view label) {
    out.open("option").attr("value", value);
    if (asked.state == value) out.flag("selected");
    out.text(label).close();
  };
  for (const auto& [state, n] : counts) option(state, humanise_state(state));
  option("all", "All");
  out.close().close().open("div").attr("class", "field");
  out.open("label").attr("for", fid + "-q").text("Search").close();
  out.lone("input").attr("id", fid + "-q").attr("name", "q").attr("type", "search");
  out.attr("value", asked.search).close().open("div").attr("class", "field");
  out.open("label").attr("for", fid + "-sort").text("Order").close();
  out.open("select").attr("id", fid + "-sort").attr("name", "sort");
  // No selected flag is needed here: a browser picks the first option by default, and asked_of
  // reads any value but "oldest" as newest first.
  out.open("option").attr("value", "newest").text("Newest first").close();
  out.open("option").attr("value", "oldest");
  if (asked.oldest) out.flag("selected");
  out.text("Oldest first").close().close().close();
  out.open("button").attr("type", "submit").text("Show").close().close();

  // Filter, search, sort, then the page asked for.
  const auto needle = lower(asked.search);
  std::vector<const Row*> shown;
  shown.reserve(rows.size());
  const Row* detail = nullptr;
  for (const auto& row : rows) {
    // Looked up before the filter applies, so an open detail stays open even when its row is
    // filtered out or lies on another page.
    if (!asked.item.empty() && row.id == asked.item) detail = &row;
    // An empty state is the waiting view, so the rows it lets through are the ones summed in
    // `waiting` above.
    const bool state_ok = asked.state.empty()    ? moves.contains(row.state)
                          : asked.state == "all" ? true
                                                 : row.state == asked.state;
    if (state_ok && (needle.empty() || matches(row, needle, humanise_state(row.state))))
      shown.push_back(&row);
  }
  // Stable, so answers with equal times, and those without one, keep the order of the listing
  // among themselves in either direction.
  std::ranges::stable_sort(shown, [&](const Row* a, const Row* b) {
    return asked.oldest ? a->submitted < b->submitted : a->submitted > b->submitted;
  });
  // Division rounded up: 120 rows give (120 + 49) / 50 = 3 pages and 50 rows give 1. No rows still
  // count as one page, which keeps the subtraction below from wrapping around.
  const std::size_t pages =
      std::max<std::size_t>(1, (shown.size() + kDeskPageSize - 1) / kDeskPageSize);
  // Page 9 of 3 becomes page 3, whose rows run from 100 up to but not including 120 in a list of
  // 120. This must come before the detail, row and pager links, which copy asked.page.
  asked.page = std::min(asked.page, pages);
  const std::size_t first = (asked.page - 1) * kDeskPageSize;
  const std::size_t last = std::min(shown.size(), first + kDeskPageSize);

  // The count arrives as text in the address that desk_form_post redirects to, where "0" stands
  // for a post with nothing picked.
  if (!asked.moved.empty()) {
    out.open("p").attr("class", "notice").attr("role", "status");
    if (asked.moved == "0")
      out.text("Pick at least one answer to move.");
    else
      out.text(asked.moved == "1" ? "Moved 1 answer." : "Moved " + asked.moved + " answers.");
    out.close();
  }
  if (detail != nullptr) detail_html(out, *detail, view, slug, asked);

  out.open("p").attr("class", "desk-total");
  // Nothing to list, so the table, the moves and the pager are left out; the closes end the
  // paragraph and the section.
  if (shown.empty()) {
    out.text("No answers match.").close().close();
    return;
  }
  // `first` counts from zero and `last` is one past the end, so only `first` needs the one added:
  // 100 and 120 read "101–120".
  out.text("Showing " + count_text(first + 1) + "–" + count_text(last) + " of " +
           count_text(shown.size()));
  out.close();

  const std::string form_path(kDeskFormPath);
  out.open("form").attr("class", "desk-moves").attr("method", "post");
  // When a redirect names no fragment, a browser keeps the one it posted to, so the next page
  // opens at this desk. The row buttons override the action to land on their own row.
  out.attr("action", form_path + "#" + anchor);
  out.lone("input")
      .attr("type", "hidden")
      .attr("name", "question_id")
      .attr("value", view.question_id);
  out.lone("input")
      .attr("type", "hidden")
      .attr("name", "alternative")
      .attr("value", view.alternative);
  out.lone("input").attr("type", "hidden").attr("name", "feature_name").attr("value", view.feature);
  // Named apart from the desk around it: two landmarks of one name cannot be told apart.
  out.open("div").attr("class", "table-wrap").attr("tabindex", "0").attr("role", "region");
  out.attr("aria-label", "Answers of " + view.feature);
  out.open("table").attr("class", "desk").open("thead").open("tr");
  out.open("th").attr("scope", "col").open("span").attr("class", "visually-hidden").text("Pick");
  out.close().close();
  for (const auto* heading : {"Received", "Answer", "State", "Move to"})
    out.open("th").attr("scope", "col").text(heading).close();
  out.close().close().open("tbody");
  for (std::size_t i = first; i < last; ++i) {
    const Row& row = *shown[i];
    const Value& answer = *row.answer;
    const auto short_id = row.id.substr(0, 12);
    out.open("tr")
        .attr("id", "r-" + row.id)
        .attr("data-item", row.id)
        .attr("data-state", row.state);
    // Each ticked box posts its own "item" pair, and desk_form_post collects them into a list.
    out.open("td")
        .lone("input")
        .attr("type", "checkbox")
        .attr("name", "item")
        .attr("value", row.id);
    out.attr("aria-label", "Pick answer " + short_id).close();
    out.open("td").text(format_ms(member(answer, "submitted_ms"))).lone("br");
    // A copy of the current view with only the item changed, so opening a detail keeps the filter,
    // order and page.
    Asked open = asked;
    open.item = row.id;
    out.open("a").attr("class", "hash short").attr("title", "Details of this answer");
    out.attr("href", desk_link(view, slug, open, "detail-" + slug));
    out.element("code", short_id).close();
    origin_html(out, answer);
    out.close().open("td").text(str(answer, "alternative"));
    out.open("div").attr("class", "responses");
    responses_html(out, member(answer, "responses"));
    out.close().close().open("td");
    out.open("span").attr("class", "state").text(humanise_state(row.state)).close();
    if (const auto by = str(answer, "decided_by"); !by.empty())
      out.lone("br").open("span").attr("class", "small").text("by " + by).close();
    out.close().open("td");
    const auto found = moves.find(row.state);
    if (found == moves.end()) {
      out.open("span").attr("class", "small").text("No moves").close();
    } else {
      for (const Value* t : found->second) {
        // The target state and the id travel in one value, such as "done 4f2a", because a pressed
        // button posts only its own pair. desk_form_post splits it at the last space, so an id
        // must not contain one.
        out.open("button").attr("type", "submit").attr("name", "one");
        out.attr("value", str(*t, "to") + " " + row.id);
        out.attr("formaction", form_path + "#r-" + row.id).text(str(*t, "label")).close();
      }
    }
    out.close().close();
  }
  out.close().close().close();
  // The choices come from the whole set of transitions, whatever the states of the rows, as the
  // boxes are ticked only after the page is drawn.
  if (!targets.empty()) {
    out.open("div").attr("class", "desk-bulk");
    out.open("label").attr("for", fid + "-to").text("Move the picked answers to").close();
    out.open("select").attr("id", fid + "-to").attr("name", "to");
    for (const auto& [state, label] : targets)
      out.open("option")
          .attr("value", state)
          .text(label + " (" + humanise_state(state) + ")")
          .close();
    // desk_form_post does not read "bulk"; it takes a post without "one" for a bulk move.
    out.close().open("button").attr("type", "submit").attr("name", "bulk").attr("value", "1");
    out.text("Move picked").close().close();
  }
  out.close();

  if (pages > 1) {
    out.open("nav").attr("class", "desk-pages").attr("aria-label", "Pages of " + view.feature);
    // Turning the page closes the open detail but keeps the state, search and order. Both links
    // share this copy, so the page is set anew before each.
    Asked to = asked;
    to.item.clear();
    if (asked.page > 1) {
      to.page = asked.page - 1;
      out.open("a").attr("rel", "prev").attr("href", desk_link(view, slug, to, anchor));
      out.text("Previous").close().text(" ");
    }
    out.element("span", "Page " + count_text(asked.page) + " of " + count_text(pages));
    if (asked.page < pages) {
      to.page = asked.page + 1;
      out.text(" ").open("a").attr("rel", "next").attr("href", desk_link(view, slug, to, anchor));
      out.text("Next").close();
    }
    out.close();
  }
  out.close();
}

}  // namespace host
