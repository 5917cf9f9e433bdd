/*
 * Checks a catalogue of pages against the content rules and the declared aggregate schemas, and
 * turns durations and event times into milliseconds. `rule_failures` works in two phases: one
 * checks each page by itself, from question to alternative to requirement and transition,
 * collecting rejections through `Faults`; the other needs the buckets read across the whole
 * catalogue before it can judge one recorded into. Passes over the pages run on several threads
 * that write to separate slots, joined in catalogue order, while the search for a single first
 * failure shares an index and a mutex. `validate_questions` keeps just the first message.
 */
#include "ventrel/content/rules.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "ventrel/support/ascii.hpp"
#include "ventrel/support/parallel.hpp"
#include "ventrel/support/quoted.hpp"
#include "ventrel/support/time.hpp"
#include "ventrel/support/utf8.hpp"
#include "ventrel/url/url.hpp"

namespace ventrel::content {

namespace {

// The code points with Unicode's White_Space property, so a no-break space (U+00A0) separates
// tokens as a plain one does. The zero-width space (U+200B) is not among them.
bool is_unicode_space(std::uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

// The tokens are views into `text` and are valid only as long as it is. `start` is npos between
// tokens and the first byte of the current one otherwise.
std::vector<std::string_view> split_whitespace(std::string_view text) {
  std::vector<std::string_view> tokens;
  std::size_t start = std::string_view::npos;
  for (std::size_t i = 0; i < text.size();) {
    // Decoding moves `i` past the character, so its first byte is kept here: a token ends before
    // the space, however many bytes the space takes.
    const std::size_t at = i;
    const bool space = is_unicode_space(utf8::next_code_point(text, i));
    if (space && start != std::string_view::npos) {
      tokens.push_back(text.substr(start, at - start));
      start = std::string_view::npos;
    } else if (!space && start == std::string_view::npos) {
      start = at;
    }
  }
  // A token that runs to the end of the text has no space after it to close it.
  if (start != std::string_view::npos) tokens.push_back(text.substr(start));
  return tokens;
}

// Takes one optional sign and then digits to the end of the text. An empty text, a lone sign, any
// other character and a value beyond 64 bits give nullopt.
std::optional<std::int64_t> parse_i64(std::string_view t) {
  bool negative = false;
  if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
    negative = t[0] == '-';
    t.remove_prefix(1);
  }
  if (t.empty()) return std::nullopt;
  std::int64_t value = 0;
  for (const char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    const int digit = c - '0';
    // Accumulate toward the sign so that the most negative value is reachable.
    if (__builtin_mul_overflow(value, 10, &value)) return std::nullopt;
    if (negative ? __builtin_sub_overflow(value, digit, &value)
                 : __builtin_add_overflow(value, digit, &value))
      return std::nullopt;
  }
  return value;
}

}  // namespace

// Sums tokens of a whole number with its unit attached: "1h 30m" is 3600000 + 1800000 = 5400000.
// "1 h" is refused, as the token "1" has an empty unit. Parts may be negative as long as the sum
// is positive: "1h -30m" gives 1800000.
Result<std::int64_t> parse_duration_ms(std::string_view text) {
  const auto bad = [&](const std::string& what) {
    return fail("bad duration " + quoted_form(text) + ": " + what);
  };
  std::int64_t total = 0;
  const auto tokens = split_whitespace(text);
  for (const auto token : tokens) {
    // Steps back over the trailing letters to find where the unit begins: 2 for "90m", leaving
    // "90" and "m". A token of letters alone leaves an empty number, which `parse_i64` refuses.
    std::size_t split = token.size();
    while (split > 0 && ascii::is_alpha(token[split - 1])) --split;
    const auto number = parse_i64(token.substr(0, split));
    if (!number) return bad(quoted_form(token));
    const auto unit = token.substr(split);
    std::int64_t unit_ms = 0;
    if (unit == "m")
      unit_ms = 60000;
    else if (unit == "h")
      unit_ms = 3600000;
    else if (unit == "d")
      unit_ms = 86400000;
    else
      return bad("unit " + quoted_form(unit) + " (use m, h, d)");
    std::int64_t part = 0;
    // A sum beyond 64 bits cannot be a real duration; refuse the token that overflows.
    if (__builtin_mul_overflow(*number, unit_ms, &part) ||
        __builtin_add_overflow(total, part, &total))
      return bad(quoted_form(token));
  }
  // Tested after the loop, since a sum can pass through zero or below on its way: "-30m 1h" is
  // valid, while "0m" and a blank text are not.
  if (tokens.empty() || total <= 0) return bad("must be positive");
  return total;
}

Status validate_relay_url(std::string_view relay) {
  auto parsed = url::parse(relay);
  // The parser's own reason is appended, which keeps a malformed URL apart from one with the wrong
  // scheme.
  if (!parsed)
    return fail_with("relay " + quoted_form(relay) + " is not a valid URL: ", parsed.error());
  if (parsed->scheme() != "ws" && parsed->scheme() != "wss")
    return fail("relay " + quoted_form(relay) + " must use the ws:// or wss:// scheme");
  return {};
}

// `end` is `starts` plus `duration`. `check_question` tells a fault in the start from one in the
// duration by whether the message begins with "bad starts", so that wording must change in both
// places together.
Result<std::pair<std::int64_t, std::int64_t>> EventConfig::window_ms() const {
  auto start = time::parse_rfc3339_ms(starts);
  if (!start)
    return fail("bad starts " + quoted_form(starts) + ": " + start.error().message +
                " (RFC 3339 with offset)");
  auto length = parse_duration_ms(duration);
  if (!length) return std::unexpected(length.error());
  std::int64_t end = 0;
  // Two valid values can still add up beyond 64 bits; this is reported as a fault of the duration.
  if (__builtin_add_overflow(*start, *length, &end))
    return fail("bad duration " + quoted_form(duration) + ": out of range");
  return std::pair{*start, end};
}

namespace {

// "/events/{a.slug}/x" -> "/events/x/x": each "{...}" becomes one letter.
std::string sample_route(std::string_view action) {
  std::string out;
  out.reserve(action.size());
  std::size_t pos = 0;
  for (;;) {
    const auto open = action.find('{', pos);
    // Without an opening brace `close` becomes npos as well, so the one test below covers both a
    // text with no more placeholders and a brace left open, whose rest is copied as it stands.
    const auto close = open == std::string_view::npos ? open : action.find('}', open + 1);
    if (close == std::string_view::npos) {
      out += action.substr(pos);
      return out;
    }
    out += action.substr(pos, open - pos);
    out += 'x';
    pos = close + 1;
  }
}

// Whether a templated action lands on a dynamic page. Many pages share an action (the
// pages of one directory link to its dynamic page), so each sample route is matched
// against the dynamic pages once.
class DynamicLandings {
 public:
  explicit DynamicLandings(const Catalogue& catalogue) : catalogue_(catalogue) {}

  bool lands(std::string_view action) {
    // The sample is the cache key, so "/events/{a}" and "/events/{b.c}" share the entry
    // "/events/x". Misses are kept as well as hits.
    std::string sample = sample_route(action);
    if (const auto it = known_.find(sample); it != known_.end()) return it->second;
    bool found = false;
    for (const Question* page : catalogue_.dynamic_pages())
      if (path_matches(page->id, sample)) {
        found = true;
        break;
      }
    known_.emplace(std::move(sample), found);
    return found;
  }

 private:
  const Catalogue& catalogue_;
  // Changed by `lands` without a lock, so an instance must stay with one thread.
  std::unordered_map<std::string, bool> known_;
};

// The names of an alternative's requirements, gathered once for its bind checks.
using RequirementNames = std::unordered_set<std::string_view>;

// The set holds views of the requirements' names, so it must not outlive `alt`.
RequirementNames requirement_names(const Alternative& alt) {
  RequirementNames names;
  for (const auto& feature : alt.features)
    for (const auto& req : feature.requirements) names.insert(req.name);
  return names;
}

bool has_other_requirement(const RequirementNames& names, std::string_view own,
                           std::string_view field) {
  // `names` includes the requirement's own name, which has to be ruled out first, or a bind to
  // itself would pass.
  return field != own && names.contains(field);
}

// The rejections of one page, with the keys leading to each value at fault. Messages
// and keys are made only for a failure, as checking a large site passes through many
// thousands of requirements.
class Faults {
 public:
  // `done` goes by whether `out` is empty, so when `every` is false the caller must hand over an
  // empty vector.
  Faults(bool every, std::vector<RuleFailure>& out) : every_(every), out_(out) {}

  // True once nothing more is wanted: the first rejection, unless every one is.
  [[nodiscard]] bool done() const { return !every_ && !out_.empty(); }

  void add(std::string_view rule, std::vector<std::string> keys, std::string message) {
    // The second field, the question id, is left empty here; `check_pages` fills it in once the
    // page is done.
    out_.push_back({std::string(rule), {}, std::move(keys), std::move(message)});
  }

 private:
  bool every_;
  std::vector<RuleFailure>& out_;
};

// The keys from a page's document root to one of its alternatives' values.
struct AltKeys {
  std::size_t alt;
  // For the second alternative, `{"action"}` gives "alternatives", "1", "action".
  std::vector<std::string> operator()(std::initializer_list<std::string> more = {}) const {
    std::vector<std::string> keys{"alternatives", std::to_string(alt)};
    keys.insert(keys.end(), more);
    return keys;
  }
};

// Applies the rules for one requirement in a fixed order, which decides the failure reported when
// only the first is wanted. `names` belongs to the caller and is shared by the requirements of one
// alternative, so the set is built at most once for it.
template <class Where>
void check_requirement(const Where& where, const AltKeys& alt_keys, std::size_t feature_index,
                       std::size_t index, const Alternative& alt,
                       std::optional<RequirementNames>& names, const Requirement& req,
                       Faults& faults) {
  const auto at = [&] { return where() + ": requirement " + quoted_form(req.name); };
  const auto keys = [&](std::string key) {
    return alt_keys({"features", std::to_string(feature_index), "requirements",
                     std::to_string(index), std::move(key)});
  };
  if (req.type == "select" && !req.resource) {
    faults.add("requirement", keys("type"),
               at() + " is type: select but declares no resource to select from");
    if (faults.done()) return;
  }
  if (const auto& relay = req.relay()) {
    // The URL is looked at only when the type may have a relay, so a relay on the wrong type gives
    // one failure, not two.
    if (req.type != "voice" && req.type != "gesture") {
      faults.add("requirement", keys("relay"),
                 at() + " declares relay but is type " + quoted_form(req.type) +
                     " - relay only makes sense on type: gesture or voice");
    } else if (auto s = validate_relay_url(*relay); !s) {
      faults.add("requirement", keys("relay"), at() + ": " + s.error().message);
    }
    if (faults.done()) return;
  }
  if (req.type == "gesture" && (req.resource || req.bind)) {
    // With both present the key points at the resource.
    faults.add("requirement", keys(req.resource ? "resource" : "bind"),
               at() +
                   " is type: gesture - it draws its value, it can't also load one from a "
                   "resource or bind");
    if (faults.done()) return;
  }
  // Must come before the next test, which dereferences `names` for a requirement with a bind.
  if (req.bind && !names) names = requirement_names(alt);
  if (req.bind && !has_other_requirement(*names, req.name, req.bind->field))
    faults.add("requirement", keys("bind"),
               at() + " binds to " + quoted_form(req.bind->field) +
                   ", which is not another requirement on this alternative");
}

template <class Where>
void check_transitions(const Where& where, const AltKeys& alt_keys, std::size_t feature_index,
                       const ResourceSpec& resource, const aggregates::AggregateSchemas& schemas,
                       Faults& faults) {
  const Text* bucket = resource.kv_bucket();
  // Without a schema for the bucket there are no declared states to compare with, so its
  // transitions pass unchecked.
  if (!bucket || schemas.empty()) return;
  const auto it = schemas.find(*bucket);
  if (it == schemas.end()) return;
  const auto& schema = it->second;
  const auto for_bucket = [&] { return " for bucket " + quoted_form(*bucket); };
  for (std::size_t i = 0; i < resource.transitions.size() && !faults.done(); ++i) {
    const auto& t = resource.transitions[i];
    const auto keys = [&](std::string key) {
      return alt_keys({"features", std::to_string(feature_index), "resource", "transitions",
                       std::to_string(i), std::move(key)});
    };
    // Kept for the edge test further down: an edge is looked up only when both states are
    // declared, so an unknown state isn't reported a second time as a missing edge. With "open"
    // and "done" declared but no edge between them, the failure is put on the "to" key.
    const bool from_known = schema.has_state(t.from);
    if (!from_known) {
      faults.add("transition", keys("from"),
                 where() + ": transition.from " + quoted_form(t.from) + " is not a declared state" +
                     for_bucket());
      if (faults.done()) return;
    }
    const bool to_known = schema.has_state(t.to);
    if (!to_known)
      faults.add("transition", keys("to"),
                 where() + ": transition.to " + quoted_form(t.to) + " is not a declared state" +
                     for_bucket());
    else if (from_known && !schema.has_edge(t.from, t.to))
      faults.add("transition", keys("to"),
                 where() + ": transition " + quoted_form(t.from) + " -> " + quoted_form(t.to) +
                     " is not a declared edge" + for_bucket());
  }
}

// Checks the action first, then the self transition, then the features in order, leaving as soon
// as `faults` wants no more. `question_at` is a callable giving the start of each message,
// extended here with the alternative's name and below with the feature's.
template <class QuestionAt>
void check_alternative(const Catalogue& catalogue, const aggregates::AggregateSchemas& schemas,
                       DynamicLandings& landings, const QuestionAt& question_at, std::size_t index,
                       const Alternative& alt, Faults& faults) {
  const auto where = [&] { return question_at() + " alternative " + quoted_form(alt.name); };
  const AltKeys alt_keys{index};
  if (alt.action) {
    const std::string_view action = *alt.action;
    // A templated action has no page id of its own to look up, so its sample route is tested
    // against the dynamic pages instead.
    if (action.find('{') != std::string::npos) {
      if (!landings.lands(action))
        faults.add("action", alt_keys({"action"}),
                   where() + ": templated action " + quoted_form(action) +
                       " must land on a dynamic page ([name].yaml)");
    } else if (!catalogue.contains(action)) {
      faults.add(
          "action", alt_keys({"action"}),
          where() + ": action " + quoted_form(action) + " does not match any declared question id");
    } else if (action.find('[') != std::string::npos) {
      // Reached when the text equals a declared id, such as "/events/[slug]": the page exists, but
      // the link would name its pattern rather than a page under it.
      faults.add("action", alt_keys({"action"}),
                 where() + ": action " + quoted_form(action) +
                     " targets a dynamic page - actions must name a concrete question");
    }
    if (faults.done()) return;
  }
  if (alt.self_transition && !schemas.empty()) {
    const auto& st = *alt.self_transition;
    const auto it = schemas.find(st.bucket);
    // A bucket with no schema passes, as in `check_transitions`.
    if (it != schemas.end() && !it->second.has_state(st.to)) {
      faults.add("self-transition", alt_keys({"self_transition", "to"}),
                 where() + ": self_transition.to " + quoted_form(st.to) +
                     " is not a declared state for bucket " + quoted_form(st.bucket));
      if (faults.done()) return;
    }
  }
  // Lives for one alternative, since a bind may name only a requirement of the same alternative.
  std::optional<RequirementNames> names;  // gathered at the first bind
  for (std::size_t f = 0; f < alt.features.size(); ++f) {
    const auto& feature = alt.features[f];
    const auto feature_at = [&] { return where() + " feature " + quoted_form(feature.name); };
    for (std::size_t r = 0; r < feature.requirements.size(); ++r) {
      check_requirement(feature_at, alt_keys, f, r, alt, names, feature.requirements[r], faults);
      if (faults.done()) return;
    }
    if (feature.resource) {
      check_transitions(feature_at, alt_keys, f, *feature.resource, schemas, faults);
      if (faults.done()) return;
    }
  }
}

void check_question(const Catalogue& catalogue, const aggregates::AggregateSchemas& schemas,
                    DynamicLandings& landings, const Question& q, Faults& faults) {
  const auto at = [&] { return "question " + quoted_form(q.id); };
  if (q.event) {
    // A "[" in the id marks a dynamic page, which stands for many routes, while an event has one
    // start and one duration.
    if (q.id.find('[') != std::string::npos) {
      faults.add("event", {"event"}, at() + ": a dynamic page can't carry an event");
      if (faults.done()) return;
    }
    if (auto w = q.event->window_ms(); !w) {
      // The message decides which key is blamed; an end out of range has a "bad duration" message
      // and so goes to "duration".
      const bool starts = w.error().message.starts_with("bad starts");
      faults.add("event", {"event", starts ? "starts" : "duration"},
                 at() + ": event: " + w.error().message);
      if (faults.done()) return;
    }
  }
  if (q.requires_chain && !catalogue.contains(*q.requires_chain)) {
    faults.add("requires-chain", {"requires_chain"},
               at() + ": requires_chain " + quoted_form(*q.requires_chain) +
                   " does not match any declared question id");
    if (faults.done()) return;
  }
  for (std::size_t i = 0; i < q.alternatives.size() && !faults.done(); ++i)
    check_alternative(catalogue, schemas, landings, at, i, q.alternatives[i], faults);
}

// Names kept as views of the catalogue's own text, which outlives each check.
using BucketNames = std::unordered_set<std::string_view>;

// Accepts null for an absent resource, and passes over sources that are not `kv`.
void add_kv_bucket(BucketNames& read, const ResourceSpec* r) {
  if (r)
    if (const Text* bucket = r->kv_bucket()) read.emplace(*bucket);
}

// Phase 1 over every page, on all cores, the rejections in catalogue order as when the
// pages are checked one after another (with `every` false, only the first one).
std::vector<RuleFailure> check_pages(const Catalogue& catalogue,
                                     const aggregates::AggregateSchemas& schemas, bool every) {
  const auto& pages = catalogue.ordered();
  const unsigned threads = parallel::threads_for(pages.size() / 256);
  // One landing cache per worker, as the cache has no lock. The vector's size and the loops below
  // use the same `threads`, so `worker` stays within it.
  std::vector<DynamicLandings> landings(threads, DynamicLandings(catalogue));
  std::vector<RuleFailure> out;
  const auto check = [&](std::size_t i, unsigned worker, std::vector<RuleFailure>& found) {
    Faults faults(every, found);
    const std::size_t before = found.size();
    check_question(catalogue, schemas, landings[worker], *pages[i], faults);
    // Puts the page's id on the failures this call added.
    for (std::size_t f = before; f < found.size(); ++f) found[f].question = pages[i]->id;
  };
  if (every) {
    // A slot for each page lets the threads write without a lock, and joining the slots by index
    // restores catalogue order whichever page finished first.
    std::vector<std::vector<RuleFailure>> per_page(pages.size());
    parallel::for_each_index(pages.size(), threads, [&](std::size_t i, unsigned worker) {
      check(i, worker, per_page[i]);
    });
    for (auto& found : per_page)
      for (auto& f : found) out.push_back(std::move(f));
    return out;
  }
  // The page count stands for "none has failed", as it is above every valid index.
  std::atomic<std::size_t> first_failing{pages.size()};
  std::mutex failure_mutex;
  parallel::for_each_index(pages.size(), threads, [&](std::size_t i, unsigned worker) {
    // The index only goes down, so an outdated value here is too high at worst and costs a
    // needless check. Pages before the lowest failure found so far are still checked, since one of
    // them may fail too.
    if (i > first_failing.load(std::memory_order_relaxed)) return;  // cannot matter
    std::vector<RuleFailure> found;
    check(i, worker, found);
    if (found.empty()) return;
    const std::lock_guard lock(failure_mutex);
    // Compared again under the lock, as another thread may have stored a lower index meanwhile. If
    // page 5 fails first and then page 2, page 2 replaces it; the other way round, page 5 is
    // dropped.
    if (i < first_failing.load()) {
      first_failing.store(i);
      out = std::move(found);
    }
  });
  return out;
}

// A pass over every page, spread over the cores in runs of consecutive pages, since one
// thread alone would keep the others waiting: `body(page, run, worker)` for each page, `run`
// numbering the runs in catalogue order and `worker` the thread, below `threads`.
struct PageRuns {
  static constexpr std::size_t kPages = 64;
  // Must stay declared before `count` and `threads`, whose initialisers read it.
  const std::vector<const Question*>& pages;
  // Rounded up so that a partly filled last run counts: 130 pages give 193 / 64 = 3 runs, of 64,
  // 64 and 2 pages. No pages give no runs.
  std::size_t count = (pages.size() + kPages - 1) / kPages;
  unsigned threads = parallel::threads_for(pages.size() / 256);

  template <class Body>
  void each(const Body& body) const {
    parallel::for_each_index(count, threads, [&](std::size_t run, unsigned worker) {
      // Cuts the last run short at the end of the pages.
      const std::size_t end = std::min(pages.size(), (run + 1) * kPages);
      for (std::size_t i = run * kPages; i < end; ++i) body(*pages[i], run, worker);
    });
  }
};

// The union of what each thread gathered.
BucketNames merged(std::vector<BucketNames>& parts) {
  BucketNames all;
  // `merge` moves entries out of the parts, leaving only names already in `all`, so the parts
  // can't be used as full sets afterwards.
  for (auto& part : parts) all.merge(part);
  return all;
}

// Phase 2: every bucket recorded into must be read back or attended.
void check_attended(const Catalogue& catalogue, const aggregates::AggregateSchemas& schemas,
                    bool every, std::vector<RuleFailure>& out) {
  const PageRuns runs{catalogue.ordered()};
  std::vector<BucketNames> parts(runs.threads);
  // The first pass gathers every bucket read, through a feature's resource, a requirement's
  // resource or a bind, with one set per worker so that no lock is needed.
  runs.each([&](const Question& q, std::size_t, unsigned worker) {
    for (const auto& alt : q.alternatives)
      for (const auto& feature : alt.features) {
        add_kv_bucket(parts[worker], feature.resource ? &*feature.resource : nullptr);
        for (const auto& req : feature.requirements) {
          add_kv_bucket(parts[worker], req.resource ? &*req.resource : nullptr);
          if (req.bind) add_kv_bucket(parts[worker], &req.bind->resource);
        }
      }
  });
  // Complete before any alternative is judged, because a bucket recorded into on one page may be
  // read on a much later one.
  const BucketNames read = merged(parts);
  // Runs on one thread, so failures come out in catalogue order and the first one found is the
  // first one there is.
  for (const Question* q : catalogue.ordered())
    for (std::size_t i = 0; i < q->alternatives.size(); ++i) {
      const auto& alt = q->alternatives[i];
      if (!alt.record_as) continue;
      const Text& bucket = *alt.record_as;
      if (read.contains(std::string_view(bucket))) continue;
      const auto it = schemas.find(bucket);
      // A declared `attended_by` stands in for a page that reads the bucket.
      if (it != schemas.end() && it->second.attended_by) continue;
      out.push_back(
          {"record-as", q->id, AltKeys{i}({"record_as"}),
           "question " + quoted_form(q->id) + " alternative " + quoted_form(alt.name) +
               ": record_as " + quoted_form(bucket) +
               " is unattended - no page reads that bucket back, and aggregates.yaml declares "
               "no attended_by for it. Add a desk/listing resource over it, or annotate the "
               "automation that consumes it."});
      if (!every) return;
    }
}

}  // namespace

std::vector<RuleFailure> rule_failures(const Catalogue& catalogue,
                                       const aggregates::AggregateSchemas& schemas, bool every) {
  auto out = check_pages(catalogue, schemas, every);
  // When one failure is enough and a page already gave it, the second phase is skipped. Otherwise
  // its failures follow those of the first phase and are not mixed in page by page.
  if (every || out.empty()) check_attended(catalogue, schemas, every, out);
  return out;
}

// Asks for the first failure only and passes on its message; the rule name, the question id and
// the keys are dropped. Callers that need those use `rule_failures`.
Status validate_questions(const Catalogue& catalogue, const aggregates::AggregateSchemas& schemas) {
  auto failures = rule_failures(catalogue, schemas, false);
  if (failures.empty()) return {};
  return fail(std::move(failures.front().message));
}

// Looks at the features' own resources only. A bucket read just by a requirement's resource or a
// bind gives false here, although `check_attended` counts it as read.
bool bucket_is_read(const Catalogue& catalogue, std::string_view bucket) {
  for (const Question* q : catalogue.ordered())
    for (const auto& alt : q->alternatives)
      for (const auto& feature : alt.features)
        if (feature.resource)
          if (const Text* b = feature.resource->kv_bucket(); b && *b == bucket) return true;
  return false;
}

// Two passes over the pages: the first gathers the buckets that answers are recorded into, the
// second reports public `kv` resources without `jq` that read one of them. The first has to finish
// and be merged before the second starts, as the two ends may be on different pages.
std::vector<std::string> public_answer_reads(const Catalogue& catalogue) {
  const PageRuns runs{catalogue.ordered()};
  std::vector<BucketNames> parts(runs.threads);
  runs.each([&](const Question& q, std::size_t, unsigned worker) {
    for (const auto& alt : q.alternatives)
      if (alt.record_as) parts[worker].emplace(*alt.record_as);
  });
  const BucketNames answer_buckets = merged(parts);
  // Kept by run and not by worker: one thread handles a run from start to end, and the runs joined
  // by number give catalogue order.
  std::vector<std::vector<std::string>> per_run(runs.count);
  runs.each([&](const Question& q, std::size_t run, unsigned) {
    // The place is spelled out only for a resource that is reported: most are not.
    const auto visit = [&](const ResourceSpec& resource, const auto& where) {
      const Text* bucket = resource.kv_bucket();
      // The null test comes before the lookup that dereferences `bucket`, which is null for
      // sources other than `kv`.
      if (!resource.is_public || resource.jq || bucket == nullptr ||
          !answer_buckets.contains(std::string_view(*bucket)))
        return;
      per_run[run].push_back(where() + ": public kv resource without jq reads bucket " +
                             quoted_form(*bucket) +
                             ", where answers are recorded - every visitor sees the stored "
                             "answers; set requires_group or shape it with jq");
    };
    for (const auto& alt : q.alternatives)
      for (const auto& feature : alt.features) {
        const auto at = [&] {
          return "question " + quoted_form(q.id) + " alternative " + quoted_form(alt.name) +
                 " feature " + quoted_form(feature.name);
        };
        if (feature.resource) visit(*feature.resource, at);
        for (const auto& requirement : feature.requirements) {
          // The place descriptions nest: `req` extends `at`, and a bind extends `req`, so a line
          // ends its place with "requirement" and the name, followed by "bind" for a bind's
          // resource.
          const auto req = [&] { return at() + " requirement " + quoted_form(requirement.name); };
          if (requirement.resource) visit(*requirement.resource, req);
          if (requirement.bind) visit(requirement.bind->resource, [&] { return req() + " bind"; });
        }
      }
  });
  std::vector<std::string> found;
  for (auto& lines : per_run)
    for (auto& line : lines) found.push_back(std::move(line));
  return found;
}

}  // namespace ventrel::content
