/*
 * Works out what a visitor may see of the catalogue and writes the results as JSON. The two list
 * functions walk the catalogue's ordered pages, drop those whose group the visitor lacks, and
 * judge event windows against the now_ms they are given, so they read no clock themselves. The
 * chain gate is decided separately, from a node the caller has already read.
 */
#include "ventrel/app/queries.hpp"

#include <algorithm>
#include <chrono>

#include "ventrel/content/json_writers.hpp"
#include "ventrel/support/time.hpp"

namespace ventrel::app {

namespace {

// A page that names no group admits everyone, signed in or not; otherwise a missing user is
// refused.
bool group_admits(const content::Question& question, const std::optional<auth::User>& user) {
  if (!question.qualifies) return true;
  return user && std::ranges::find(user->groups, *question.qualifies) != user->groups.end();
}

// "%a %-d %b, %H:%M" in English, whatever the process locale.
std::string wall_clock(std::int64_t ms, std::int32_t offset_seconds) {
  using namespace std::chrono;
  // Sunday comes first because c_encoding counts it as 0; months count from 1, hence the index
  // minus one below.
  static constexpr std::string_view kWeekdays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // Adding the offset to the instant lets plain UTC calendar arithmetic give local fields: 23:30
  // UTC with an offset of 7200 becomes 01:30 on the next day.
  const sys_time<milliseconds> local{milliseconds{ms + std::int64_t{offset_seconds} * 1000}};
  // Rounding down, not towards zero, keeps the time of day non-negative for instants before 1970.
  const auto day = floor<days>(local);
  const year_month_day date{day};
  const hh_mm_ss time_of_day{floor<minutes>(local - day)};
  const auto two = [](long n) { return (n < 10 ? "0" : "") + std::to_string(n); };
  std::string out(kWeekdays[weekday{day}.c_encoding()]);
  out += ' ';
  out += std::to_string(static_cast<unsigned>(date.day()));
  out += ' ';
  out += kMonths[static_cast<unsigned>(date.month()) - 1];
  out += ", ";
  out += two(time_of_day.hours().count());
  out += ':';
  out += two(time_of_day.minutes().count());
  return out;
}

}  // namespace

void write(json::Writer& w, const Page& page) {
  w.begin_object();
  w.key("question");
  // Text encoded earlier is inserted as it stands; without it, page.question is dereferenced and
  // must be set.
  if (page.question_json) {
    w.encoded(*page.question_json);
  } else {
    content::write(w, *page.question);
  }
  w.key("chain_gate");
  if (page.chain_gate) {
    w.begin_array().string(page.chain_gate->first).string(page.chain_gate->second).end_array();
  } else {
    w.null();
  }
  w.end_object();
}

void write(json::Writer& w, const Announcement& announcement) {
  w.begin_object();
  w.key("id").string(announcement.id);
  w.key("name").string(announcement.name);
  w.key("when").string(announcement.when);
  w.key("relative").string(announcement.relative);
  w.key("place").optional_string(announcement.place);
  w.end_object();
}

void write(json::Writer& w, const QualifyingQuestions& list) {
  w.begin_array();
  for (const auto& [id, name] : list.items) w.begin_array().string(id).string(name).end_array();
  w.end_array();
}

void write(json::Writer& w, const Announcements& list) {
  w.begin_array();
  for (const auto& announcement : list.items) write(w, announcement);
  w.end_array();
}

std::string relative_until(std::int64_t ms) {
  constexpr std::int64_t kMinute = 60'000;
  constexpr std::int64_t kHour = 3'600'000;
  constexpr std::int64_t kDay = 86'400'000;
  if (ms <= 0) return "now";
  // Division rounds down, so 90 seconds gives "in 1 min"; the max lifts anything under a minute
  // from 0 to 1.
  if (ms < kHour) return "in " + std::to_string(std::max<std::int64_t>(1, ms / kMinute)) + " min";
  if (ms < kDay) return "in " + std::to_string(ms / kHour) + " h";
  // Counts elapsed time, not calendar days: 30 hours ahead is "tomorrow", 49 hours is "in 2 days".
  if (ms < 2 * kDay) return "tomorrow";
  return "in " + std::to_string(ms / kDay) + " days";
}

bool gate_opens(std::string_view requires_chain, const chain::ChainNode& node) {
  return node.question_id == requires_chain ||
         content::path_matches(requires_chain, node.question_id).has_value();
}

std::optional<std::pair<std::string, std::string>> chain_gate(
    const content::Catalogue& catalogue, std::string_view requires_chain,
    const std::optional<chain::ChainNode>& node) {
  if (node && gate_opens(requires_chain, *node)) return std::nullopt;
  const auto* gate_page = catalogue.find(requires_chain);
  return std::pair{std::string(requires_chain), gate_page ? gate_page->name.str() : std::string()};
}

QualifyingQuestions qualifying_questions(const content::Catalogue& catalogue,
                                         const std::optional<auth::User>& user, bool has_chain,
                                         std::int64_t now_ms) {
  QualifyingQuestions list;
  for (const auto* question : catalogue.ordered()) {
    if (!group_admits(*question, user)) continue;
    // Stays empty without an event or a usable window, and the page is then handled like one that
    // has no event.
    std::optional<std::pair<std::int64_t, std::int64_t>> window;
    if (question->event)
      if (auto w = question->event->window_ms()) window = *w;
    const bool ended = window && now_ms >= window->second;
    // For a window of 100 to 200, the page is left out at 150 whatever the chain, by the later
    // check; from 200 on it has ended and needs a chain, follow-up or not.
    if (question->followup.value_or(false)) {
      if (!has_chain) continue;
    } else if (ended && !has_chain) {
      continue;
    }
    if (window && !ended) continue;
    if (question->id.find('[') != std::string::npos) continue;
    list.items.emplace_back(question->id, question->name);
  }
  std::ranges::sort(list.items);
  return list;
}

Announcements announcements(const content::Catalogue& catalogue,
                            const std::optional<auth::User>& user, std::int64_t now_ms) {
  struct Upcoming {
    std::int64_t start;
    Announcement announcement;
  };
  std::vector<Upcoming> upcoming;
  for (const auto* question : catalogue.ordered()) {
    if (!group_admits(*question, user) || !question->event) continue;
    const auto window = question->event->window_ms();
    // An event under way stays listed: its start minus now_ms is zero or less, which reads as
    // "now".
    if (!window || now_ms >= window->second) continue;
    // The window holds bare instants, so the offset for display is read from the start text; an
    // event without one is skipped.
    const auto offset = time::rfc3339_offset_seconds(question->event->starts);
    if (!offset) continue;
    const auto start = window->first;
    upcoming.push_back({start,
                        {question->id, question->name, wall_clock(start, *offset),
                         relative_until(start - now_ms), question->event->place.to_optional()}});
  }
  // Sorts on the numeric start because the display text does not order by time; stable, so equal
  // starts keep the catalogue's order.
  std::ranges::stable_sort(upcoming, {}, &Upcoming::start);
  Announcements list;
  for (auto& item : upcoming) list.items.push_back(std::move(item.announcement));
  return list;
}

}  // namespace ventrel::app
