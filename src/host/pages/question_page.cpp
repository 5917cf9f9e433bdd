/*
 * Answers a request for a page. render_page fills a View from the decoded path, the query and the
 * cookies, looks the page up, writes the body, and only then settles status and cookies. The View
 * is the state the writers share: they read it and mark in it what they have placed, such as
 * failure_shown and refused. Those marks make the order of calls matter, because a failure or
 * receipt that no writer placed is put above the body at the end. question_html hands over to
 * alternatives_html, which picks a form, a link or a card for an alternative.
 */
#include <algorithm>
#include <array>
#include <ctime>
#include <vector>

#include "host/cookies.hpp"
#include "host/pages.hpp"
#include "host/pages/frame.hpp"
#include "host/pages/kit.hpp"
#include "host/pages/requirement_fields.hpp"
#include "host/pages/resource_views.hpp"
#include "host/sessions.hpp"
#include "ventrel/app/queries.hpp"
#include "ventrel/content/rules.hpp"
#include "ventrel/server/error.hpp"
#include "ventrel/support/time.hpp"
#include "ventrel/url/form.hpp"
#include "ventrel/url/percent_encoding.hpp"

// A question page: its heading, event, gate, who may answer, its alternatives (answer forms,
// links, resource views, self transitions), and on the start page the lists of what a
// visitor can answer and what is coming up.

namespace host {

namespace page {

namespace {

using html::Writer;
using ventrel::content::Alternative;
using ventrel::content::Question;
using ventrel::server::Context;
using ventrel::server::Request;
using ventrel::server::Response;

// Requirements sit on the features, not on the alternative itself. An alternative whose features
// only show resources therefore has nothing to fill in, and alternatives_html relies on this to
// choose between form, link and card.
bool has_requirements(const Alternative& alternative) {
  for (const auto& feature : alternative.features)
    if (!feature.requirements.empty()) return true;
  return false;
}

// Shared by the disabled card, the answer form and the plain card, so the three show the same
// texts in the same order. The images get an empty alt text, which tells screen readers to pass
// over them.
void alternative_extras(Writer& out, const Alternative& alternative) {
  if (!alternative.description.empty()) out.element("p", alternative.description);
  if (!alternative.consequence.empty()) {
    out.open("ul").attr("class", "consequences");
    for (const auto& c : alternative.consequence) out.element("li", c);
    out.close();
  }
  for (const auto& e : alternative.encouragements())
    out.open("p").attr("class", "encouragement").text(e).close();
  for (const auto& image : alternative.images())
    out.lone("img")
        .attr("class", "alt-image")
        .attr("src", image)
        .attr("alt", "")
        .attr("loading", "lazy");
}

// Writes nothing for an alternative without a self transition. Otherwise the form sits in a closed
// details element, which is opened when a refusal of this kind came back, since the error text
// inside would stay hidden. The ids begin with "st-" and the index, as in "st-2-email", and so
// stay apart from the "alt-2" of the answer form beside it.
void self_transition_form(Writer& out, View& view, const Question& question,
                          const Alternative& alternative, std::size_t index) {
  if (!alternative.self_transition) return;
  const auto& self = *alternative.self_transition;
  // Worked out once, before failure_shown is set further down. The form that takes the refusal
  // sets that mark, so a later form on the page finds failed false and stays closed.
  const bool failed =
      view.failure && view.failure->path == "/api/self_transition_answer" && !view.failure_shown;
  const bool typed = failed && typed_for(view, alternative.name);
  const auto base = "st-" + std::to_string(index);
  // plain is read only behind failed, because render_page fills it only when there is a failure.
  const bool on_fields = failed && view.plain->concerns == "receipt";
  out.open("details").attr("class", "self-transition");
  if (failed) out.flag("open");
  // Scripts offer the visitor's own receipts kept by this browser (web/app.js).
  out.element("summary", self.label);
  out.open("form").attr("method", "post").attr("action", kSelfTransitionFormPath);
  out.attr("class", "self");
  out.lone("input").attr("type", "hidden").attr("name", "question_id");
  out.attr("value", question.id);
  out.lone("input").attr("type", "hidden").attr("name", "alternative");
  out.attr("value", alternative.name);
  // Called right after each of the two inputs, as attributes land on the element written last.
  // Both inputs name the same error paragraph, so a refusal about the receipt marks them both.
  const auto described = [&] {
    if (on_fields) out.attr("aria-describedby", base + "-err").attr("aria-invalid", "true");
  };
  out.open("div").attr("class", "field receipt-field");
  out.open("label").attr("for", base + "-id").text("Your receipt (its full reference)").close();
  out.lone("input").attr("id", base + "-id").attr("name", "item_id").flag("required");
  out.attr("pattern", "[0-9a-f]{64}").attr("autocomplete", "off").attr("spellcheck", "false");
  out.attr("class", "mono");
  described();
  if (typed) out.attr("value", typed_value(view, "item_id"));
  if (on_fields) out.flag("autofocus");
  out.close().open("div").attr("class", "field");
  out.open("label").attr("for", base + "-email").text("The e-mail address you answered with");
  out.close();
  out.lone("input").attr("id", base + "-email").attr("name", "email").attr("type", "email");
  out.attr("autocomplete", "email").flag("required");
  described();
  if (typed) out.attr("value", typed_value(view, "email"));
  out.close().open("p").attr("class", "error").attr("role", "alert").attr("id", base + "-err");
  if (failed) {
    out.append(failure_text(*view.plain));
    view.failure_shown = true;
  }
  out.close().open("button").attr("type", "submit").text(self.label).close();
  out.close().close();
}

// The response fields an alternative's next address is made from ("{event.slug}": event).
std::vector<std::string> next_fields(std::string_view action) {
  // For "/events/{event.slug}/{day}" the result is "event" and "day": the text between the braces
  // up to its first dot, or all of it when there is no dot. A brace that is not closed ends the
  // search, and an empty action gives an empty list.
  std::vector<std::string> out;
  for (auto open = action.find('{'); open != std::string_view::npos;
       open = action.find('{', open + 1)) {
    const auto close = action.find('}', open);
    if (close == std::string_view::npos) break;
    auto inner = action.substr(open + 1, close - open - 1);
    out.emplace_back(inner.substr(0, inner.find('.')));
  }
  return out;
}

// The hidden inputs carry what the post needs besides the visitor's input: page, alternative,
// parent chain and a fresh token. The features follow in order, and the form's own error paragraph
// comes last, because only then is it known whether a field has already taken the refusal.
void answer_form(Writer& out, View& view, const Question& question, const Alternative& alternative,
                 std::size_t index) {
  const auto name = alternative.name.str();
  const auto heading_id = "alt-" + std::to_string(index);
  // The refusal belongs to the form whose alternative came back in the query. Should two
  // alternatives share a name, failure_shown leaves it with the first.
  const bool failed = view.failure && view.failure->path == "/api/submit_answer" &&
                      view.chosen == name && !view.failure_shown;
  const auto fields = next_fields(alternative.action.value_or(""));
  out.open("form").attr("class", "card answer").attr("method", "post");
  out.attr("action", kAnswerFormPath).attr("aria-labelledby", heading_id);
  out.attr("id", heading_id + "-form");
  out.lone("input").attr("type", "hidden").attr("name", "question_id");
  // The address being shown, so on a page with a route parameter the parameter is filled in.
  out.attr("value", view.request.path);
  out.lone("input").attr("type", "hidden").attr("name", "alternative").attr("value", name);
  // page_chain is set when an older chain head opened this page's gate. It goes before the latest
  // chain, so that the answer follows the chain that passed the gate. A visitor with neither sends
  // no parent_hash.
  if (const auto& parent = view.page_chain ? view.page_chain : view.chain)
    out.lone("input").attr("type", "hidden").attr("name", "parent_hash").attr("value", *parent);
  // One token per form shown: sending the form again (a retry, a double click) completes the
  // first submission instead of making a second.
  out.lone("input").attr("type", "hidden").attr("name", "idempotency_key");
  out.attr("value", new_session_id());
  out.open("h2").attr("id", heading_id).text(name).close();
  alternative_extras(out, alternative);
  // A refusal about the fields the next address needs is shown beside the first of them.
  bool beside_field = false;
  std::size_t f = 0;
  for (const auto& feature : alternative.features) {
    out.open("fieldset").attr("class", "feature").element("legend", feature.name);
    if (!feature.description.empty()) out.element("p", feature.description);
    feature_resource(out, view, question, alternative, feature);
    std::size_t r = 0;
    for (const auto& requirement : feature.requirements) {
      const bool next_field =
          std::find(fields.begin(), fields.end(), requirement.name) != fields.end();
      Writer error;
      if (failed && next_field && !beside_field && view.plain->concerns == "next") {
        error = failure_text(*view.plain);
        beside_field = true;
      }
      // f and r count from 0 while index counts from 1: the second requirement of the first
      // feature in the second alternative gets "f2-0-1". error is made anew in each round, so
      // moving it away here leaves nothing behind for the next field.
      requirement_field(out, view, alternative, feature, requirement, field_id(index, f, r++),
                        next_field, std::move(error));
    }
    out.close();
    ++f;
  }
  // Written even without a refusal, so the place for an error text exists from the start. A
  // tabindex of -1 lets a script move the focus here without adding a stop to the tab order.
  out.open("p").attr("class", "error").attr("role", "alert").attr("data-error-for", "answer");
  out.attr("id", heading_id + "-err").attr("tabindex", "-1");
  if (failed) {
    // Points to the field instead of repeating the text beside it. Either way the refusal counts
    // as shown from here on, which keeps render_page from putting it above the page as well.
    if (beside_field)
      out.text("Please check the marked field.");
    else
      out.append(failure_text(*view.plain));
    view.failure_shown = true;
  }
  out.close().open("button").attr("type", "submit").attr("class", "primary").text(name).close();
  out.close();
}

// False for a visitor who is not signed in. The group name must match exactly, case included.
bool in_group(const std::optional<ventrel::auth::User>& user, std::string_view group) {
  return user && std::find(user->groups.begin(), user->groups.end(), group) != user->groups.end();
}

// A page for one group says so up front to everyone else, instead of forms it would refuse.
void who_may_answer(Writer& out, View& view, std::string_view group) {
  out.open("section").attr("class", "gate").attr("aria-labelledby", "who-title");
  out.open("h2").attr("id", "who-title").text("For members of " + std::string(group)).close();
  out.open("p");
  // Marking the view as refused makes render_page answer 403. The other two branches leave the
  // mark alone, so a visitor who is not signed in gets the notice without that status.
  if (view.user) {
    view.refused = true;
    out.text("Signed in as ").element("strong", display_name(*view.user));
    out.text("; this page is for members of ").element("strong", group).text(".");
  } else if (view.settings.sign_in) {
    out.open("a").attr("href", sign_in_link(view));
    out.text("Sign in as a member of " + std::string(group)).close().text(" to use this page.");
  } else {
    out.text("This page is for signed-in members of ").element("strong", group);
    out.text("; this site has no sign-in.");
  }
  out.close().close();
}

// Sorts each alternative by what it needs. One that records an answer, has requirements or has
// gaps in its address becomes a form, a plain address becomes a link, and the rest become a card
// with texts and resources. When may_answer is false, only disabled cards and plain links are
// left.
void alternatives_html(Writer& out, View& view, const Question& question, bool may_answer) {
  const auto& alternatives = question.alternatives;
  if (alternatives.empty()) return;
  out.open("div").attr("class", "alternatives");
  std::size_t index = 0;
  for (const auto& alternative : alternatives) {
    // Raised before any continue, so a skipped alternative uses up its number too and the ids
    // follow the position in the question.
    ++index;
    const auto name = alternative.name.str();
    const auto action = alternative.action.value_or("");
    if (alternative.disabled) {
      out.open("div").attr("class", "card disabled").element("h2", name);
      alternative_extras(out, alternative);
      out.open("p").attr("class", "small").text("Not open yet.").close().close();
      continue;
    }
    // "/events" needs nothing from the visitor and can be a link. "/events/{event.slug}" has a gap
    // that is filled from the response, so it takes a form even without requirements.
    const bool templated = action.find('{') != std::string::npos;
    const bool link_only =
        !action.empty() && !templated && !alternative.record_as && !has_requirements(alternative);
    if (!may_answer && !link_only) continue;
    if (alternative.record_as || has_requirements(alternative) || templated) {
      answer_form(out, view, question, alternative, index);
      self_transition_form(out, view, question, alternative, index);
      continue;
    }
    // Addresses with gaps have gone to the form above, so action can serve as the href just as it
    // stands.
    if (!action.empty()) {
      out.open("a").attr("class", "card link").attr("href", action);
      out.open("span").attr("class", "name").text(name).close();
      if (!alternative.description.empty())
        out.open("span").attr("class", "desc").text(alternative.description).close();
      out.close();
      continue;
    }
    const auto heading_id = "alt-" + std::to_string(index);
    out.open("section").attr("class", "card").attr("aria-labelledby", heading_id);
    out.open("h2").attr("id", heading_id).text(name).close();
    alternative_extras(out, alternative);
    for (const auto& feature : alternative.features) {
      out.element("h3", feature.name);
      if (!feature.description.empty()) out.element("p", feature.description);
      feature_resource(out, view, question, alternative, feature);
    }
    self_transition_form(out, view, question, alternative, index);
    out.close();
  }
  out.close();
}

// An instant as the wall clock reads it at `offset_s` east of UTC, with year and zone:
// "Sat 1 May 2027, 10:00 UTC+02:00"; `date` false leaves the date out.
std::string wall_clock(std::int64_t ms, std::int32_t offset_s, bool date, bool zone) {
  // Division rounds towards zero, so a negative instant with a part of a second left over needs
  // one second less: -1 ms gives 0 - 1 = -1, which is 23:59 on the day before the epoch and not
  // 00:00. The offset is added first so that gmtime_r yields local fields.
  const std::time_t seconds =
      static_cast<std::time_t>(ms / 1000 + offset_s - (ms % 1000 < 0 ? 1 : 0));
  std::tm tm{};
  if (gmtime_r(&seconds, &tm) == nullptr) return "";
  std::array<char, 64> buffer{};
  std::string out;
  if (date) {
    // The day comes from tm_mday because strftime's %d would pad it, giving "Sat 01 May" for "Sat
    // 1 May".
    const auto n = std::strftime(buffer.data(), buffer.size(), "%a ", &tm);
    out += std::string(buffer.data(), n) + std::to_string(tm.tm_mday);
    const auto m = std::strftime(buffer.data(), buffer.size(), " %b %Y, ", &tm);
    out += std::string(buffer.data(), m);
  }
  const auto t = std::strftime(buffer.data(), buffer.size(), "%H:%M", &tm);
  out += std::string(buffer.data(), t);
  if (zone) {
    if (offset_s == 0) {
      out += " UTC";
    } else {
      // The sign is printed apart, so the divisions work on a positive number: -12600 gives 12600
      // / 3600 = 3 and 210 % 60 = 30, hence " UTC-03:30".
      const auto magnitude = offset_s < 0 ? -offset_s : offset_s;
      std::array<char, 16> z{};
      std::snprintf(z.data(), z.size(), " UTC%c%02d:%02d", offset_s < 0 ? '-' : '+',
                    magnitude / 3600, magnitude / 60 % 60);
      out += z.data();
    }
  }
  return out;
}

// When an event starts, with year and zone; empty when `starts` does not read.
std::string event_start(const ventrel::content::EventConfig& event) {
  // The text is read twice, once for the instant and once for the offset it was written with, so
  // the time appears as it is at the event. "2027-05-01T10:00:00+02:00" is 08:00 UTC but reads
  // 10:00 UTC+02:00.
  const auto starts = event.starts.str();
  const auto at = ventrel::time::parse_rfc3339_ms(starts);
  const auto offset = ventrel::time::rfc3339_offset_seconds(starts);
  if (!at || !offset) return "";
  return wall_clock(*at, *offset, true, true);
}

// An event's date, time with its zone, and place, as its page shows them.
void event_html(Writer& out, const ventrel::content::EventConfig& event) {
  const auto starts = event.starts.str();
  const auto at = ventrel::time::parse_rfc3339_ms(starts);
  const auto offset = ventrel::time::rfc3339_offset_seconds(starts);
  if (!at || !offset) return;
  out.open("dl").attr("class", "event").element("dt", "When").open("dd");
  out.open("time").attr("datetime", starts);
  // Without a duration that reads, only the start is shown, with its zone.
  const auto duration = ventrel::content::parse_duration_ms(event.duration);
  if (duration) {
    const auto end = *at + *duration;
    // The first 16 characters hold the date and never reach the hour: "Sat 1 May 2027, " is
    // exactly 16 long, and a two-digit day only pushes out the last space. Two hours from 10:00
    // give "Sat 1 May 2027, 10:00–12:00 UTC+02:00"; four hours from 22:00 end on the next day and
    // get the long form with "until". The zone is written once, after the end.
    const bool same_day = wall_clock(*at, *offset, true, false).substr(0, 16) ==
                              wall_clock(end, *offset, true, false).substr(0, 16) &&
                          *duration < 86400000;
    out.text(wall_clock(*at, *offset, true, false));
    if (same_day)
      out.text("–" + wall_clock(end, *offset, false, true));
    else
      out.text(" until " + wall_clock(end, *offset, true, true));
  } else {
    out.text(wall_clock(*at, *offset, true, true));
  }
  out.close().close();
  if (event.place) out.element("dt", "Where").element("dd", *event.place);
  out.close();
}

// Whether `segment` is one of the path's segments.
bool path_has_segment(std::string_view path, std::string_view segment) {
  // A resource without a key arrives here as an empty segment. Without this test it would match
  // the empty piece behind a trailing slash.
  if (segment.empty()) return false;
  while (!path.empty()) {
    // The slash found below stays at the front of the rest, and this line takes it off in the next
    // round. "/events/spring" is compared as "events", then as "spring", and whole segments must
    // match, so "spr" does not.
    if (path.front() == '/') path.remove_prefix(1);
    const auto slash = path.find('/');
    if (path.substr(0, slash) == segment) return true;
    path = slash == std::string_view::npos ? std::string_view{} : path.substr(slash);
  }
  return false;
}

// The page's own data says there is no such item: a key-value resource of the page keyed by
// a part of its address (the route's parameter, filled in) has no entry.
bool no_such_item(const View& view, const Question& question) {
  for (const auto& alternative : question.alternatives)
    for (const auto& feature : alternative.features) {
      if (!feature.resource) continue;
      const auto& resource = *feature.resource;
      // Skips resources whose key is no part of the address: for those a missing entry says
      // nothing about whether this page exists.
      if (!path_has_segment(view.request.path, resource.key.value_or("")) ||
          resource.source.kv() == nullptr)
        continue;
      const auto found = ventrel::resource::get_resource(
          view.context, {view.request.path, alternative.name.str(), feature.name.str(), {}});
      // Matches the exact message of a missing key. Any other error leaves the page standing, so a
      // source that fails for another reason does not turn it into a 404. Changing that message
      // elsewhere would switch this check off.
      if (!found && found.error().message == "resource key not found") return true;
    }
  return false;
}

// The page is shut until the visitor has answered another: says which, as a link.
void gate_html(Writer& out, const View& view, const std::pair<std::string, std::string>& gate) {
  const auto& route = gate.first;
  auto name = gate.second;
  if (name.empty()) name = route;
  out.open("section").attr("class", "gate").attr("aria-labelledby", "gate-title");
  out.open("h2").attr("id", "gate-title").text("Answer another page first").close();
  out.open("p").text("This page opens once you have answered ");
  // For "/events/[slug]" the part before the bracket is "/events/", and with its trailing slash
  // removed "/events" is linked. A pattern that starts at the root, such as "/[slug]", keeps its
  // single slash.
  const auto bracket = route.find('[');
  if (bracket == std::string::npos) {
    out.open("a").attr("href", route).text(name).close();
  } else {
    // A pattern: any page under its fixed part opens it; link to that part.
    auto section = route.substr(0, bracket);
    while (section.size() > 1 && section.ends_with('/')) section.pop_back();
    if (section.empty()) section = "/";
    const auto found = page_kit::question_at(view.context, section);
    std::string section_name = found ? found->name.str() : "";
    if (section_name.empty()) section_name = section;
    out.text("one of the pages under ").open("a").attr("href", section).text(section_name);
    out.close();
  }
  out.text(".").close().close();
}

void question_html(Writer& out, View& view, const ventrel::app::Page& page) {
  const auto& question = *page.question;
  out.open("article").attr("class", "question").element("h1", question.name);
  if (!question.description.empty())
    out.open("p").attr("class", "lead").text(question.description).close();
  if (const auto& responsible = question.responsible) {
    const auto contact = responsible->contact.str();
    out.open("p").attr("class", "responsible").text("Responsible: " + responsible->name.str());
    if (!contact.empty()) {
      // An "@" without a colon is taken as a bare mail address and linked. A contact that already
      // carries a scheme, or any other text, is written as it is.
      const bool mail =
          contact.find('@') != std::string::npos && contact.find(':') == std::string::npos;
      out.text(" · ");
      if (mail)
        out.open("a").attr("href", "mailto:" + contact).text(contact).close();
      else
        out.text(contact);
    }
    out.close();
  }
  if (question.event) event_html(out, *question.event);
  receipt_html(out, view, view.request.path, &question);
  done_html(out, view, question);
  failure_html(out, view, "/api/transition_answers");
  // With a chosen alternative the refusal is left to that alternative's form. If no form takes it,
  // render_page still finds failure_shown false and puts it above the page.
  if (view.chosen.empty()) failure_html(out, view, "/api/submit_answer");
  // Returns before the alternatives, so a shut page offers no forms. Receipt and failures come
  // earlier and are shown all the same.
  if (page.chain_gate) {
    gate_html(out, view, *page.chain_gate);
    out.close();
    return;
  }
  const auto group = question.qualifies.value_or("");
  // An empty group means the page is open to everyone, signed in or not.
  const bool may_answer = group.empty() || in_group(view.user, group);
  if (!may_answer) who_may_answer(out, view, group);
  alternatives_html(out, view, question, may_answer);
  out.close();
}

void start_lists(Writer& out, View& view) {
  // A list that cannot be read is left out with its heading, and the other list is still shown.
  const auto qualifying =
      ventrel::app::list_qualifying_questions(view.context, {view.chain.has_value()});
  if (qualifying) {
    out.open("section").attr("class", "list").attr("aria-labelledby", "now-title");
    out.open("h2").attr("id", "now-title").text("You can answer now").close();
    // Gathered apart from the page, because only after leaving out the current page is it known
    // whether any link remains.
    Writer links;
    for (const auto& [id, name] : qualifying->items)
      // Not the page the visitor is on.
      if (id != view.request.path)
        links.open("li").open("a").attr("href", id).text(name).close().close();
    if (links.empty())
      out.open("p").attr("class", "empty").text("Nothing for you right now.").close();
    else
      out.open("ul").attr("class", "links").append(std::move(links)).close();
    out.close();
  }
  const auto announcements = ventrel::app::list_announcements(view.context, {});
  if (announcements) {
    out.open("section").attr("class", "list").attr("aria-labelledby", "soon-title");
    out.open("h2").attr("id", "soon-title").text("Coming up").close();
    if (announcements->items.empty()) {
      out.open("p").attr("class", "empty").text("No events announced.").close();
    } else {
      out.open("ul").attr("class", "events");
      for (const auto& a : announcements->items) {
        // With year and zone, as the event's own page shows it.
        const auto question = page_kit::question_at(view.context, a.id);
        // Falls back to the list's own wording when the page cannot be read, has no event, or its
        // start does not parse.
        auto when = question && question->event ? event_start(*question->event) : "";
        if (when.empty()) when = a.when;
        out.open("li").open("a").attr("href", a.id).text(a.name).close();
        out.open("span").attr("class", "when").text(when + " · " + a.relative).close();
        if (a.place) out.open("span").attr("class", "place").text(*a.place).close();
        out.close();
      }
      out.close();
    }
    out.close();
  }
}

std::string decoded_path(std::string_view raw) {
  std::string out;
  ventrel::percent::decode(out, raw);
  return out;
}

// A one-time cookie's JSON value, or null.
ventrel::json::Value cookie_json(const Request& request, std::string_view name) {
  // A missing cookie, text that is not base64url, broken JSON and JSON that is no object all end
  // in the same null, so render_page can test is_object() alone.
  if (const auto raw = page_kit::cookie(request, name))
    if (const auto text = page_kit::from_base64_url(*raw))
      if (auto parsed = ventrel::json::parse(*text); parsed && parsed->is_object())
        return std::move(*parsed);
  return ventrel::json::Value();
}

}  // namespace

}  // namespace page

// Gathers the View first, then finds the page, writes the body and wraps it. Steps after the body
// depend on marks set while writing it and cannot move ahead of it.
ventrel::server::Response render_page(const ventrel::server::Request& request,
                                      const ventrel::server::Context& context,
                                      const PageSettings& settings) {
  using ventrel::server::Request;
  // A copy, so that lookups and comparisons use the decoded path while cookies and query are still
  // read from the request as it came.
  Request decoded = request;
  decoded.path = page::decoded_path(request.path);
  page::View view(decoded, context, settings);
  view.query = ventrel::form::parse(request.query);
  view.chain = page_kit::visitor_chain(request);
  view.heads = page_kit::visitor_heads(request);
  view.failure = page::failure_of(view.query, settings.seal);
  // Set together with failure: the forms check failure alone and then dereference plain.
  if (view.failure) view.plain = visitor_failure(view.failure->path, view.failure->message);
  view.chosen = page_kit::query_value(view.query, "alt");
  view.receipt = page::cookie_json(request, kReceiptCookie);
  view.done = page::cookie_json(request, kDoneCookie);
  if (const auto typed = page_kit::cookie(request, kTypedCookie)) {
    // Kept only for the failure it came back with; shown once either way.
    if (const auto text = page_kit::from_base64_url(*typed); text && view.failure)
      view.typed = ventrel::form::parse(*text);
    view.set_cookies.push_back(set_cookie(kTypedCookie, "", "0", settings.secure_cookies));
  }
  if (view.done.is_object())
    view.set_cookies.push_back(set_cookie(kDoneCookie, "", "0", settings.secure_cookies));

  const auto site = page_kit::site_of(context);
  view.user = page_kit::signed_in(context);

  html::Writer main;
  int status = 200;
  // site_of gives an empty configuration when it cannot read one, so site is used without a null
  // test.
  std::string title = site->title.value_or("");
  const bool start = view.request.path == "/";

  // There are three outcomes: an error, success without a page, and a page. Hence the double test
  // of found and *found below.
  auto found = ventrel::app::get_question(context, {view.request.path, view.chain});
  // A gate any of the visitor's recent answers opened stays open.
  if (found && *found && (*found)->chain_gate)
    for (const auto& head : view.heads) {
      // The latest chain was tried just above. With heads C, B, A and latest chain C, the loop
      // asks for B and then A, and stops at the first that opens the gate.
      if (view.chain && head == *view.chain) continue;
      auto other = ventrel::app::get_question(context, {view.request.path, head});
      if (other && *other && !(*other)->chain_gate) {
        found = std::move(other);
        view.page_chain = head;
        break;
      }
    }
  const bool missing_item = found && *found && page::no_such_item(view, *(*found)->question);
  if (found && *found && !missing_item) {
    title = (*found)->question->name.str();
    page::question_html(main, view, **found);
  } else if (!start) {
    // A lookup that worked but gave no page, or a page whose item is missing, is a 404. A failed
    // lookup takes the status of its error kind.
    status = found ? 404 : ventrel::server::http_status(found.error().kind);
    title = status == 404 ? "Page not found" : "Something went wrong";
    main.open("article").attr("class", "question").element("h1", title);
    main.open("p").attr("class", "lead");
    if (status == 404) {
      main.text(missing_item ? "There is no such item here." : "There is no page at this address.");
    } else {
      const auto failure = visitor_failure("/api/get_question", found.error().message);
      main.text("The page could not be loaded right now; please try again in a moment.");
      if (!failure.reference.empty()) {
        main.text(" Reference ").open("code").attr("class", "ref").text(failure.reference);
        main.close().text(".");
      }
    }
    main.close().open("p").open("a").attr("class", "button").attr("href", "/");
    main.text("Go to the start page").close().close().close();
  } else {
    // A site without a page at "/" still gets a start page: the lists below.
    main.element("h1", title.empty() ? "Welcome" : title);
  }
  if (view.refused) status = 403;
  // Must follow the body, since the forms may have taken the failure already. The body is moved
  // behind the message in a new writer, because a writer adds only at its end.
  if (view.failure && !view.failure_shown) {
    html::Writer framed;
    framed.open("p").attr("class", "error").attr("role", "alert");
    framed.append(page::failure_text(*view.plain)).close().append(std::move(main));
    main = std::move(framed);
  }
  if (!view.receipt_shown) {
    html::Writer framed;
    page::receipt_html(framed, view, "", nullptr);
    framed.append(std::move(main));
    main = std::move(framed);
  }
  if (start) page::start_lists(main, view);
  // The receipt cookie is cleared only once the receipt has been shown; until then it stays for a
  // later page.
  if (view.receipt_shown)
    view.set_cookies.push_back(set_cookie(kReceiptCookie, "", "0", settings.secure_cookies));
  if (title.empty()) title = "Welcome";
  return page::html_response(status, view, title, *site, std::move(main), start);
}

}  // namespace host
