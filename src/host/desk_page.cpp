/*
 * Renders a staff desk, a filtered and paged list of answers with buttons to move them between
 * states, and handles the form those buttons post. The view lives in the address: asked_of reads
 * it, render_desk applies it and desk_link writes it back into every link, so the server keeps no
 * session for it. A post goes through desk_form_post to the registered transition operation and
 * ends in a redirect to the same view with a count. The one shared state is the small cache behind
 * parsed_listing, guarded by a mutex. Text from answers and addresses goes through escape before
 * it joins the HTML.
 */
#include "host/desk_page.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <ctime>
#include <map>
#include <mutex>
#include <vector>

#include "host/page_kit.hpp"
#include "host/web.hpp"
#include "ventrel/events/store/store.hpp"
#include "ventrel/server/registry.hpp"
#include "ventrel/support/ascii.hpp"
#include "ventrel/support/log.hpp"

namespace host {

namespace {

using ventrel::json::Value;
using ventrel::server::Context;
using ventrel::server::Request;
using ventrel::server::Response;

// Past this many characters a search is cut: it is matched against every answer.
constexpr std::size_t kMaxSearch = 200;

using page_kit::cell_text;
using page_kit::escape;
using page_kit::humanise;
using page_kit::member;
using page_kit::str;
using page_kit::text_of;

// Anything but an integer, and a time that gmtime_r cannot convert, is shown as its plain text.
// The division drops the milliseconds and the format drops the seconds: 90000 becomes 90 seconds
// and then "1970-01-01 00:01 UTC".
std::string format_ms(const Value& value) {
  if (!value.is_number_integer()) return text_of(value);
  const std::time_t seconds = static_cast<std::time_t>(value.get<std::int64_t>() / 1000);
  std::tm tm{};
  if (gmtime_r(&seconds, &tm) == nullptr) return text_of(value);
  std::array<char, 32> buffer{};
  const auto n = std::strftime(buffer.data(), buffer.size(), "%Y-%m-%d %H:%M UTC", &tm);
  return std::string(buffer.data(), n);
}

// A sort key, so a missing or non-integer time counts as 0: such answers stand after those with
// later times when the newest come first, and before them when the oldest do.
std::int64_t submitted_ms(const Value& answer) {
  const auto& ms = member(answer, "submitted_ms");
  return ms.is_number_integer() ? ms.get<std::int64_t>() : 0;
}

// Lowers letters and turns each run of other characters into one hyphen, with none at either end:
// "Bug Reports!" becomes "bug-reports". A name with no letters or digits gives "desk", so ids and
// addresses built from the slug are never left without one.
std::string slug_of(std::string_view name) {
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

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ventrel::ascii::to_lower(c);
  return out;
}

// The first pair of that name wins, and an absent name looks the same as an empty value.
std::string query_value(const ventrel::form::Pairs& query, std::string_view name) {
  for (const auto& [key, value] : query)
    if (key == name) return value;
  return "";
}

std::string count_text(std::size_t n) {
  std::string digits = std::to_string(n);
  // Goes from the right, so the places still to come are not shifted by a comma already put in:
  // "1234567" becomes "1234,567" and then "1,234,567".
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

Asked asked_of(const ventrel::form::Pairs& query, std::string_view slug) {
  Asked out;
  // Several desks can stand on one page and share its address. Only the desk whose slug is named
  // takes the view; the others fall back to their defaults.
  if (query_value(query, "desk") != slug) return out;
  out.state = query_value(query, "state");
  out.search = query_value(query, "q");
  if (out.search.size() > kMaxSearch) out.search.resize(kMaxSearch);
  out.oldest = query_value(query, "sort") == "oldest";
  const auto page = query_value(query, "page");
  std::size_t n = 0;
  const auto [end, error] = std::from_chars(page.data(), page.data() + page.size(), n);
  // The whole value must be a number of at least 1. "2x", "0", an empty value and one too large
  // for size_t all leave page 1; a number past the last page is brought down later by render_desk,
  // which knows how many there are.
  if (error == std::errc() && end == page.data() + page.size() && n >= 1) out.page = n;
  out.item = query_value(query, "item");
  out.moved = query_value(query, "moved");
  return out;
}

// An address of this desk with its view and the given changes.
std::string desk_link(const DeskView& view, std::string_view slug, const Asked& asked,
                      std::string_view anchor) {
  // Defaults are left out to keep addresses short: page 2 of desk "bugs" gives the path with
  // "?desk=bugs&page=2" and the anchor. `moved` is never carried over, so the notice of a move
  // goes away with the next link followed. The result is not yet escaped for HTML; callers do
  // that.
  ventrel::form::Pairs pairs{{"desk", std::string(slug)}};
  if (!asked.state.empty()) pairs.emplace_back("state", asked.state);
  if (!asked.search.empty()) pairs.emplace_back("q", asked.search);
  if (asked.oldest) pairs.emplace_back("sort", "oldest");
  if (asked.page > 1) pairs.emplace_back("page", std::to_string(asked.page));
  if (!asked.item.empty()) pairs.emplace_back("item", asked.item);
  return view.path + "?" + ventrel::form::serialize(pairs) + "#" + std::string(anchor);
}

// Points into the listing passed to render_desk rather than copying the answer, so a row must not
// outlive that listing.
struct Row {
  const Value* answer;
  std::string id;
  std::string state;
  std::int64_t submitted;
};

void responses_html(std::string& out, const Value& responses) {
  // Responses that are not an object have no keys to label, so they are written as a single text.
  if (!responses.is_object()) {
    escape(out, cell_text(responses));
    return;
  }
  for (const auto& [key, item] : responses.items()) {
    out += "<span class=\"kv\"><span class=\"k\">";
    escape(out, humanise(key));
    out += "</span> ";
    escape(out, cell_text(item));
    out += "</span> ";
  }
}

// The needle must already be in lower case, since only the searched text is lowered here. The
// state is matched as it is shown, not by its raw name, so a search finds what the staff read on
// the page. Of the responses, the values are searched but not the keys.
bool matches(const Row& row, const std::string& needle, const std::string& shown_state) {
  if (needle.empty()) return true;
  const auto in = [&](std::string_view text) {
    return lower(text).find(needle) != std::string::npos;
  };
  const Value& answer = *row.answer;
  if (in(row.id) || in(str(answer, "alternative")) || in(str(answer, "question_id")) ||
      in(shown_state) || in(str(answer, "decided_by")))
    return true;
  const auto& responses = member(answer, "responses");
  if (!responses.is_object()) return in(cell_text(responses));
  for (const auto& [key, item] : responses.items())
    if (in(cell_text(item))) return true;
  return false;
}

void origin_html(std::string& out, const Value& answer) {
  const auto question = str(answer, "question_id");
  if (question.empty()) return;
  out += "<br><span class=\"small\">from ";
  // Only a path on this host becomes a link. A browser reads "//name" as the address of another
  // host, so that form, like any other text, is shown without a link.
  if (question.starts_with('/') && !question.starts_with("//")) {
    out += "<a href=\"";
    escape(out, question);
    out += "\">";
    escape(out, question);
    out += "</a>";
  } else {
    escape(out, question);
  }
  out += "</span>";
}

void detail_html(std::string& out, const Row& row, const DeskView& view, std::string_view slug,
                 Asked back) {
  const Value& answer = *row.answer;
  // `back` is this function's own copy. Clearing the item here makes the link at the end return to
  // the same filter and page with the detail closed.
  back.item.clear();
  out += "<section class=\"desk-detail card\" id=\"detail-";
  escape(out, slug);
  out += "\" aria-labelledby=\"detail-";
  escape(out, slug);
  out += "-h\"><h3 id=\"detail-";
  escape(out, slug);
  out += "-h\">Answer <code class=\"hash\">";
  escape(out, row.id.substr(0, 12));
  out += "</code></h3><dl class=\"resource-record\"><dt>Received</dt><dd>";
  escape(out, format_ms(member(answer, "submitted_ms")));
  out += "</dd><dt>Page</dt><dd>";
  escape(out, str(answer, "question_id"));
  out += "</dd><dt>Chosen</dt><dd>";
  escape(out, str(answer, "alternative"));
  out += "</dd><dt>State</dt><dd><span class=\"state\">";
  escape(out, humanise_state(row.state));
  out += "</span></dd>";
  if (!str(answer, "decided_by").empty()) {
    out += "<dt>Last moved</dt><dd>by ";
    escape(out, str(answer, "decided_by"));
    out += ", ";
    escape(out, format_ms(member(answer, "decided_ms")));
    out += "</dd>";
  }
  out += "<dt>Receipt</dt><dd><code class=\"hash\">";
  escape(out, row.id);
  out += "</code></dd></dl><h4>Responses</h4>";
  const auto& responses = member(answer, "responses");
  if (responses.is_object() && !responses.empty()) {
    out += "<dl class=\"resource-record\">";
    for (const auto& [key, item] : responses.items()) {
      out += "<dt>";
      escape(out, humanise(key));
      out += "</dt><dd>";
      escape(out, cell_text(item));
      out += "</dd>";
    }
    out += "</dl>";
  } else {
    out += "<p>";
    escape(out, responses.is_null() ? "No responses." : cell_text(responses));
    out += "</p>";
  }
  // The history callback is optional, and without it the section is left out. Its results are kept
  // apart for the reader: no value means that reading failed, an empty array that there is nothing
  // to show.
  if (view.history) {
    out += "<h4>History</h4>";
    const auto moves = view.history(row.id);
    if (!moves) {
      out += "<p>The history of this answer could not be read.</p>";
    } else if (!moves->is_array() || moves->empty()) {
      out += "<p>No history of moves is kept for this answer.</p>";
    } else {
      out += "<ol class=\"desk-history\">";
      for (const auto& move : *moves) {
        out += "<li><span class=\"state\">";
        escape(out, humanise_state(str(move, "state")));
        out += "</span> ";
        escape(out, format_ms(member(move, "at_ms")));
        if (const auto by = str(move, "by"); !by.empty()) {
          out += ", by ";
          escape(out, by);
        }
        out += "</li>";
      }
      out += "</ol>";
    }
  }
  out += "<p><a href=\"";
  // The anchor must match the id that render_desk gives the answer's table row, "r-" and the full
  // answer id.
  escape(out, desk_link(view, slug, back, "r-" + row.id));
  out += "\">Back to the list</a></p></section>";
}

// Listings parsed for desks, the latest last: one per desk the staff keep open.
constexpr std::size_t kKeptListings = 4;
struct KeptListing {
  std::string text;
  std::shared_ptr<const Value> value;
};
// Guards kept_listings, which every request shares.
std::mutex kept_mutex;
std::vector<KeptListing> kept_listings;

}  // namespace

// Spares parsing a listing again while its text is unchanged; the whole text is the key, so any
// change in it leads to a new parse. The shared pointer keeps a value alive for a caller still
// rendering it after the cache has dropped it. Text that does not parse gives null and is not
// kept.
std::shared_ptr<const Value> parsed_listing(std::string text) {
  {
    // The inner block releases the lock before parsing, so a long listing does not hold up
    // requests for others. The lock is taken again below to store the result.
    const std::lock_guard lock(kept_mutex);
    for (const auto& kept : kept_listings)
      if (kept.text == text) return kept.value;
  }
  auto parsed = ventrel::json::parse(text);
  if (!parsed) return nullptr;
  auto value = std::make_shared<const Value>(std::move(*parsed));
  const std::lock_guard lock(kept_mutex);
  // Making room before adding keeps the list at four entries or fewer. A hit does not reorder
  // them, so the entry dropped is the one stored first, not the one least used.
  if (kept_listings.size() >= kKeptListings) kept_listings.erase(kept_listings.begin());
  kept_listings.push_back(KeptListing{std::move(text), value});
  return value;
}

std::optional<Value> answer_history(const Context& context, std::string_view bucket,
                                    std::string_view id) {
  // No value stands for a history that cannot be read, here for want of a bucket and below after a
  // failed load. An answer without events gives an empty array instead.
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
    // An event that is not a move shows its type as the state and an empty mover, which
    // detail_html then leaves out.
    out.push_back(Value{{"state", move ? str(event.payload, "to") : event.event_type},
                        {"by", move ? str(event.payload, "by") : ""},
                        {"at_ms", event.occurred_at_ms}});
  }
  return out;
}

std::string humanise_state(std::string_view state) { return humanise(std::string(state)); }

// The order of the steps matters: transitions are indexed first because the waiting count and the
// default filter depend on them, and the page number is settled before any link that carries it is
// written. Both early returns must close the section themselves.
void render_desk(std::string& out, const Value& answers, const Value& transitions,
                 const DeskView& view) {
  // The slug ties together the address, the element ids and the anchors of this desk, so all of
  // them must be built from this one value.
  const auto slug = slug_of(view.feature);
  Asked asked = asked_of(view.query, slug);

  // States that still have a move, and the moves by the state they start from.
  std::map<std::string, std::vector<const Value*>> moves;
  std::vector<std::pair<std::string, std::string>> targets;  // state, label
  for (const auto& t : transitions) {
    moves[str(t, "from")].push_back(&t);
    const auto to = str(t, "to");
    // Several transitions may lead to one state, but the bulk menu should offer it once; the first
    // label met is the one kept.
    if (std::ranges::find(targets, to, &std::pair<std::string, std::string>::first) ==
        targets.end())
      targets.emplace_back(to, str(t, "label"));
  }

  // `shown` and `detail` hold pointers into this vector, so it must not grow or be reordered once
  // the filter loop has begun.
  std::vector<Row> rows;
  rows.reserve(answers.size());
  std::map<std::string, std::size_t> counts;
  for (const auto& answer : answers) {
    if (!answer.is_object()) continue;
    Row& row = rows.emplace_back(Row{&answer, str(answer, "id"), str(answer, "state"), 0});
    row.submitted = submitted_ms(answer);
    ++counts[row.state];
  }
  // Sums the states that some transition starts from. With 3 answers in "new", 5 in "done" and
  // moves only out of "new", 3 are waiting.
  std::size_t waiting = 0;
  for (const auto& [state, n] : counts)
    if (moves.contains(state)) waiting += n;

  out += "<section class=\"desk-view\" id=\"desk-";
  escape(out, slug);
  out += "\" aria-label=\"";
  escape(out, view.feature);
  out += "\">";
  if (rows.empty()) {
    out += "<p class=\"empty\">";
    escape(out, view.empty_text.empty() ? "Nothing waiting." : view.empty_text);
    out += "</p></section>";
    return;
  }

  // Counts per state, each a link to the list of that state.
  out += "<ul class=\"desk-counts\">";
  const auto count_link = [&](std::string_view state, std::string_view label, std::size_t n) {
    // Starts from a fresh view, so choosing a state drops the search, the order, the page and the
    // open answer.
    Asked to{};
    to.state = state;
    const bool current = asked.state == state;
    out += "<li><a href=\"";
    escape(out, desk_link(view, slug, to, "desk-" + slug));
    out += "\"";
    if (current) out += " aria-current=\"true\"";
    out += ">";
    escape(out, label);
    out += " <span class=\"count\">" + count_text(n) + "</span></a></li>";
  };
  count_link("", "Waiting", waiting);
  for (const auto& [state, n] : counts) count_link(state, humanise_state(state), n);
  count_link("all", "All", rows.size());
  out += "</ul>";

  // The filter: a plain GET form, so it works without scripts.
  const auto fid = "df-" + slug;
  // Submitting a GET form replaces the query of its action with the form's fields, so the desk
  // must travel as a hidden field or asked_of would ignore the rest. Page and open answer are not
  // among the fields, so a new filter starts at page 1 with the detail closed.
  out += "<form class=\"desk-filter\" method=\"get\" action=\"";
  escape(out, view.path);
  out += "#desk-";
  escape(out, slug);
  out += "\"><input type=\"hidden\" name=\"desk\" value=\"";
  escape(out, slug);
  out += "\"><div class=\"field\"><label for=\"" + fid + "-state\">State</label><select id=\"" +
         fid + "-state\" name=\"state\"><option value=\"\">Waiting (with a move left)</option>";
  const auto option = [&](std::string_view value, std::string_view label) {
    out += "<option value=\"";
    escape(out, value);
    out += "\"";
    if (asked.state == value) out += " selected";
    out += ">";
    escape(out, label);
    out += "</option>";
  };
  for (const auto& [state, n] : counts) option(state, humanise_state(state));
  option("all", "All");
  out += "</select></div><div class=\"field\"><label for=\"" + fid +
         "-q\">Search</label><input id=\"" + fid + "-q\" name=\"q\" type=\"search\" value=\"";
  escape(out, asked.search);
  out += "\"></div><div class=\"field\"><label for=\"" + fid +
         "-sort\">Order</label><select id=\"" + fid +
         "-sort\" name=\"sort\"><option value=\"newest\">Newest first</option>"
         "<option value=\"oldest\"";
  if (asked.oldest) out += " selected";
  out += ">Oldest first</option></select></div><button type=\"submit\">Show</button></form>";

  // Filter, search, sort, then the page asked for.
  const auto needle = lower(asked.search);
  std::vector<const Row*> shown;
  shown.reserve(rows.size());
  const Row* detail = nullptr;
  for (const auto& row : rows) {
    // Looked for among all the rows, before the filter applies, so an open answer stays open even
    // when its state or the search keeps it out of the list.
    if (!asked.item.empty() && row.id == asked.item) detail = &row;
    const bool state_ok = asked.state.empty()    ? moves.contains(row.state)
                          : asked.state == "all" ? true
                                                 : row.state == asked.state;
    if (state_ok && (needle.empty() || matches(row, needle, humanise_state(row.state))))
      shown.push_back(&row);
  }
  // A stable sort keeps answers of equal time in the order of the listing, whichever direction is
  // chosen, so they do not change places between pages.
  std::ranges::stable_sort(shown, [&](const Row* a, const Row* b) {
    return asked.oldest ? a->submitted < b->submitted : a->submitted > b->submitted;
  });
  // Rounds up, and counts an empty list as one page. If a page held 50, 101 answers would give
  // (101 + 49) / 50 = 3 pages; a request for page 9 would become page 3, with `first` 100 and
  // `last` 101.
  const std::size_t pages =
      std::max<std::size_t>(1, (shown.size() + kDeskPageSize - 1) / kDeskPageSize);
  asked.page = std::min(asked.page, pages);
  const std::size_t first = (asked.page - 1) * kDeskPageSize;
  const std::size_t last = std::min(shown.size(), first + kDeskPageSize);

  if (!asked.moved.empty()) {
    out += "<p class=\"notice\" role=\"status\">";
    // desk_form_post sends "0" when nothing was picked. The value is read back from the address
    // and may be any text, so it is escaped like other input.
    if (asked.moved == "0") {
      out += "Pick at least one answer to move.";
    } else {
      escape(out, asked.moved == "1" ? "Moved 1 answer." : "Moved " + asked.moved + " answers.");
    }
    out += "</p>";
  }
  if (detail != nullptr) detail_html(out, *detail, view, slug, asked);

  out += "<p class=\"desk-total\">";
  if (shown.empty()) {
    out += "No answers match.";
  } else {
    // `first` counts from zero and `last` is one past the end, so only `first` needs adding to:
    // 100 and 101 read as "101–101".
    out += "Showing " + count_text(first + 1) + "–" + count_text(last) + " of " +
           count_text(shown.size());
  }
  out += "</p>";
  if (shown.empty()) {
    out += "</section>";
    return;
  }

  // One form spans the whole table, so the checkboxes, the row buttons and the bulk menu all post
  // together. Its field names are the ones desk_form_post looks for and must change along with
  // them.
  out += "<form class=\"desk-moves\" method=\"post\" action=\"" + std::string(kDeskFormPath) +
         "#desk-";
  escape(out, slug);
  out += "\"><input type=\"hidden\" name=\"question_id\" value=\"";
  escape(out, view.question_id);
  out += "\"><input type=\"hidden\" name=\"alternative\" value=\"";
  escape(out, view.alternative);
  out += "\"><input type=\"hidden\" name=\"feature_name\" value=\"";
  escape(out, view.feature);
  // Named apart from the desk around it: two landmarks of one name cannot be told apart.
  out += "\"><div class=\"table-wrap\" tabindex=\"0\" role=\"region\" aria-label=\"";
  escape(out, "Answers of " + view.feature);
  out +=
      "\"><table class=\"desk\"><thead><tr><th scope=\"col\"><span class=\"visually-hidden\">"
      "Pick</span></th><th scope=\"col\">Received</th><th scope=\"col\">Answer</th><th "
      "scope=\"col\">State</th><th scope=\"col\">Move to</th></tr></thead><tbody>";
  for (std::size_t i = first; i < last; ++i) {
    const Row& row = *shown[i];
    const Value& answer = *row.answer;
    const auto short_id = row.id.substr(0, 12);
    out += "<tr id=\"r-";
    escape(out, row.id);
    out += "\" data-item=\"";
    escape(out, row.id);
    out += "\" data-state=\"";
    escape(out, row.state);
    out += "\"><td><input type=\"checkbox\" name=\"item\" value=\"";
    escape(out, row.id);
    out += "\" aria-label=\"Pick answer ";
    escape(out, short_id);
    out += "\"></td><td>";
    escape(out, format_ms(member(answer, "submitted_ms")));
    out += "<br><a class=\"hash short\" title=\"Details of this answer\" href=\"";
    // Copies the view with its settled page number, so opening an answer keeps the list below it
    // as it is.
    Asked open = asked;
    open.item = row.id;
    escape(out, desk_link(view, slug, open, "detail-" + slug));
    out += "\"><code>";
    escape(out, short_id);
    out += "</code></a>";
    origin_html(out, answer);
    out += "</td><td>";
    escape(out, str(answer, "alternative"));
    out += "<div class=\"responses\">";
    responses_html(out, member(answer, "responses"));
    out += "</div></td><td><span class=\"state\">";
    escape(out, humanise_state(row.state));
    out += "</span>";
    if (const auto by = str(answer, "decided_by"); !by.empty()) {
      out += "<br><span class=\"small\">by ";
      escape(out, by);
      out += "</span>";
    }
    out += "</td><td>";
    const auto found = moves.find(row.state);
    if (found == moves.end()) {
      out += "<span class=\"small\">No moves</span>";
    } else {
      for (const Value* t : found->second) {
        // The button carries both target and answer in one value, such as "closed ab12", which
        // desk_form_post splits at the last space. Its own formaction names the row, and since the
        // redirect back has no fragment, the browser keeps this one and returns to the row.
        out += "<button type=\"submit\" name=\"one\" value=\"";
        escape(out, str(*t, "to"));
        out += " ";
        escape(out, row.id);
        out += "\" formaction=\"" + std::string(kDeskFormPath) + "#r-";
        escape(out, row.id);
        out += "\">";
        escape(out, str(*t, "label"));
        out += "</button>";
      }
    }
    out += "</td></tr>";
  }
  out += "</tbody></table></div>";
  if (!targets.empty()) {
    out += "<div class=\"desk-bulk\"><label for=\"" + fid +
           "-to\">Move the picked answers to</label><select id=\"" + fid + "-to\" name=\"to\">";
    // Offers the targets of all transitions, whatever the states of the answers picked.
    for (const auto& [state, label] : targets) {
      out += "<option value=\"";
      escape(out, state);
      out += "\">";
      escape(out, label + " (" + humanise_state(state) + ")");
      out += "</option>";
    }
    out += "</select><button type=\"submit\" name=\"bulk\" value=\"1\">Move picked</button></div>";
  }
  out += "</form>";

  if (pages > 1) {
    out += "<nav class=\"desk-pages\" aria-label=\"Pages of ";
    escape(out, view.feature);
    out += "\">";
    // Keeps the filter, search and order while turning pages, but closes the open answer.
    Asked to = asked;
    to.item.clear();
    if (asked.page > 1) {
      to.page = asked.page - 1;
      out += "<a rel=\"prev\" href=\"";
      escape(out, desk_link(view, slug, to, "desk-" + slug));
      out += "\">Previous</a> ";
    }
    out += "<span>Page " + count_text(asked.page) + " of " + count_text(pages) + "</span>";
    if (asked.page < pages) {
      to.page = asked.page + 1;
      out += " <a rel=\"next\" href=\"";
      escape(out, desk_link(view, slug, to, "desk-" + slug));
      out += "\">Next</a>";
    }
    out += "</nav>";
  }
  out += "</section>";
}

Response desk_form_post(const Request& request, const Context& context) {
  // The move itself is left to the registered operation; this handler only translates the form and
  // the answer to it. If no such operation is registered, there is nothing to call and the reply
  // is a plain 404.
  const auto* operation = ventrel::server::find_operation("/api/transition_answers");
  if (operation == nullptr) {
    Response response{404, {{"Content-Type", "text/plain; charset=utf-8"}}, "not found"};
    add_security_headers(response);
    return response;
  }
  std::string question_id, alternative, feature, to, one;
  std::vector<std::string> picked;
  // Values are moved out of the parsed pairs. A repeated single field keeps its last value, while
  // every "item" is gathered, one for each ticked box.
  for (auto& [name, value] : ventrel::form::parse(request.body)) {
    if (name == "question_id")
      question_id = std::move(value);
    else if (name == "alternative")
      alternative = std::move(value);
    else if (name == "feature_name")
      feature = std::move(value);
    else if (name == "to")
      to = std::move(value);
    else if (name == "one")
      one = std::move(value);
    else if (name == "item")
      picked.push_back(std::move(value));
  }
  // A row's own button moves that row alone, whatever else is picked.
  if (!one.empty()) {
    // Split at the last space, so a state name may hold spaces but an id may not: "in review ab12"
    // gives "in review" and "ab12". This replaces both the ticked boxes and the bulk menu's
    // target, which the browser sends along with the button.
    const auto space = one.rfind(' ');
    to = space == std::string::npos ? one : one.substr(0, space);
    picked = {space == std::string::npos ? "" : one.substr(space + 1)};
  }
  const auto back_to = [&](std::string_view moved) {
    // Rebuilds the address that the form was sent from, or "/" without a referer. An older `moved`
    // is dropped so that only the new one counts, and the desk is added if missing, since asked_of
    // needs it to show the notice. With "3", "/d?desk=bugs&moved=1" becomes
    // "/d?desk=bugs&moved=3".
    std::string target(request.header("referer").value_or("/"));
    if (const auto hash = target.find('#'); hash != std::string::npos) target.resize(hash);
    const auto question = target.find('?');
    ventrel::form::Pairs kept;
    if (question != std::string::npos)
      for (auto& pair : ventrel::form::parse(std::string_view(target).substr(question + 1)))
        if (pair.first != "moved") kept.push_back(std::move(pair));
    if (query_value(kept, "desk").empty()) kept.emplace_back("desk", slug_of(feature));
    kept.emplace_back("moved", std::string(moved));
    return target.substr(0, question) + "?" + ventrel::form::serialize(kept);
  };
  // Nothing was picked, so the operation is not called; the "0" makes render_desk ask for at least
  // one answer.
  if (picked.empty()) {
    Response response{302, {{"Location", back_to("0")}}, ""};
    return response;
  }
  ventrel::form::Pairs args{{"question_id", question_id}, {"alternative", alternative}};
  // The operation takes a list, written as indexed fields: the first answer gives
  // items[0][feature_name], items[0][item_id] and items[0][to]. All the answers share one feature
  // and one target.
  for (std::size_t i = 0; i < picked.size(); ++i) {
    const auto item = "items[" + std::to_string(i) + "]";
    args.emplace_back(item + "[feature_name]", feature);
    args.emplace_back(item + "[item_id]", picked[i]);
    args.emplace_back(item + "[to]", to);
  }
  // Passes on the headers of the original request, so the operation finds there what the browser
  // sent with the form.
  Request inner{"POST", "/api/transition_answers", request.headers, ventrel::form::serialize(args)};
  auto response = operation->handler(inner, context);
  // Moved: back to the same filter and page, saying how many moved.
  if (response.status == 302) {
    // A redirect whose address holds "__err=" reports a failure and keeps its own target, as does
    // any response other than a 302. Header names are compared without regard to case, as HTTP
    // defines them.
    for (auto& [name, value] : response.headers)
      if (ventrel::ascii::iequals(name, "location") && value.find("__err=") == std::string::npos)
        value = back_to(std::to_string(picked.size()));
  }
  return response;
}

}  // namespace host
