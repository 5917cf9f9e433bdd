#include "ventrel/audit/audit.hpp"

#include <algorithm>
#include <set>
#include <thread>
#include <tuple>
#include <utility>

#include "ventrel/aggregates/engine.hpp"
#include "ventrel/answers/answer.hpp"
#include "ventrel/chain/node.hpp"
#include "ventrel/events/store/store.hpp"
#include "ventrel/nats/key_value.hpp"
#include "ventrel/nats/leader_read.hpp"
#include "ventrel/nats/leadership.hpp"
#include "ventrel/nats/stream.hpp"
#include "ventrel/support/quoted.hpp"

namespace ventrel::audit {

namespace {

struct StoredAnswer {
  std::string value;
  std::uint64_t revision = 0;
  Result<answers::Answer> decoded;
};

// What the store holds of one answer bucket.
struct BucketView {
  std::map<std::string, StoredAnswer, std::less<>> answers;
  std::map<std::string, std::vector<events::store::Event>, std::less<>> histories;
  std::map<std::string, std::string, std::less<>> unreadable_events;  // id -> why
};

// What the store holds, as one read of it found it.
struct StoreView {
  std::map<std::string, BucketView, std::less<>> buckets;
  std::map<std::string, std::string, std::less<>> nodes;  // chain hash -> stored node
};

// Everything here is read from each stream's leader, so that an audit with a node leading
// reads that node's copy.
using Values = std::map<std::string, std::pair<std::string, std::uint64_t>, std::less<>>;

// The live values of a key-value bucket (or of its keys in `only`), with their revisions; a
// bucket that does not exist holds none.
Result<Values> read_bucket(const nats::Client& client, std::string_view bucket,
                           const std::set<std::string>* only) {
  Values values;
  auto found = nats::lookup_bucket(client, bucket);
  if (!found) return std::unexpected(found.error());
  if (!*found) return values;
  const std::string stream = "KV_" + std::string(bucket);
  const std::string prefix = "$KV." + std::string(bucket) + ".";
  const auto each = [&](nats::LeaderMessage&& message) {
    auto key = message.subject.substr(prefix.size());
    const auto operation = nats::header_of(message, "KV-Operation");
    if (operation == "DEL" || operation == "PURGE") {
      values.erase(key);
    } else {
      values.insert_or_assign(std::move(key), std::pair{std::move(message.data), message.sequence});
    }
  };
  if (only == nullptr) {
    if (auto s = nats::read_from_leader(client, stream, prefix + ">", each); !s)
      return fail_with("reading " + stream + ": ", s.error());
    return values;
  }
  for (const auto& key : *only)
    if (auto s = nats::read_from_leader(client, stream, prefix + key, each); !s)
      return fail_with("reading " + stream + ": ", s.error());
  return values;
}

// The events of the bucket's records, or of the records `only` names.
Status read_histories(const nats::Client& client, std::string_view bucket,
                      const std::set<std::string>* only, BucketView& view) {
  const std::string prefix = "events." + std::string(bucket) + ".";
  const auto each = [&](nats::LeaderMessage&& message) {
    auto id = message.subject.substr(prefix.size());
    auto event = events::store::parse_event(message.data);
    if (!event) {
      view.unreadable_events.emplace(
          id, "sequence " + std::to_string(message.sequence) + ": " + event.error().message);
      return;
    }
    event->sequence = message.sequence;
    view.histories[id].push_back(std::move(*event));
  };
  if (only == nullptr)
    return nats::read_from_leader(client, events::store::kStream, prefix + ">", each);
  for (const auto& id : *only)
    if (auto s = nats::read_from_leader(client, events::store::kStream, prefix + id, each); !s)
      return s;
  return {};
}

// Reads the store: everything, or only what concerns the records `only` names.
Result<StoreView> read_store(const nats::Client& client, const Layout& layout,
                             const std::set<std::string>* only) {
  StoreView view;
  auto events = nats::lookup_stream(client, events::store::kStream);
  if (!events) return std::unexpected(events.error());
  for (const auto& [name, schema] : layout.buckets) {
    auto& bucket = view.buckets[name];
    auto values = read_bucket(client, name, only);
    if (!values) return std::unexpected(values.error());
    for (auto& [key, value] : *values) {
      auto decoded = answers::decode_answer(value.first);
      bucket.answers.emplace(
          key, StoredAnswer{std::move(value.first), value.second, std::move(decoded)});
    }
    if (schema && *events)
      if (auto s = read_histories(client, name, only, bucket); !s)
        return std::unexpected(s.error());
  }
  auto nodes = read_bucket(client, chain::kBucket, only);
  if (!nodes) return std::unexpected(nodes.error());
  for (auto& [key, value] : *nodes) view.nodes.emplace(key, std::move(value.first));
  return view;
}

// Tells findings about records written before the settle time from those that may still be
// being written, and counts the latter.
struct Judge {
  std::int64_t cutoff_ms;
  std::uint64_t unsettled = 0;

  bool settled(std::int64_t written_ms) {
    if (written_ms <= cutoff_ms) return true;
    ++unsettled;
    return false;
  }
};

using Findings = std::vector<Finding>;

void answers_without_first_event(const Layout& layout, const StoreView& view, Judge& judge,
                                 Findings& out) {
  for (const auto& [name, schema] : layout.buckets) {
    if (!schema) continue;
    const auto& bucket = view.buckets.at(name);
    for (const auto& [id, answer] : bucket.answers) {
      if (!answer.decoded || bucket.histories.contains(id) || bucket.unreadable_events.contains(id))
        continue;
      if (!judge.settled(answer.decoded->submitted_ms)) continue;
      out.push_back({Kind::AnswerWithoutFirstEvent, name, id,
                     "stored as " + quoted_form(answer.decoded->state) + ", no event"});
    }
  }
}

void events_without_answer(const Layout& layout, const StoreView& view, Judge& judge,
                           Findings& out) {
  for (const auto& [name, schema] : layout.buckets) {
    if (!schema) continue;
    const auto& bucket = view.buckets.at(name);
    for (const auto& [id, history] : bucket.histories) {
      if (bucket.answers.contains(id) || !judge.settled(history.back().occurred_at_ms)) continue;
      out.push_back({Kind::EventsWithoutAnswer, name, id,
                     std::to_string(history.size()) + " event(s) from sequence " +
                         std::to_string(history.front().sequence) + " (" +
                         history.front().event_type + "), no answer"});
    }
  }
}

// The stored answer brought to the state its history replays to; nothing when it is there
// already or the history enters no state.
std::optional<answers::Answer> brought_up(const aggregates::AggregateSchema& schema,
                                          const answers::Answer& answer,
                                          const std::vector<events::store::Event>& history) {
  const auto replayed = aggregates::replay(schema, answer.id, history);
  if (!replayed || replayed->state == answer.state) return std::nullopt;
  auto updated = answer;
  updated.state = replayed->state;
  const auto entered =
      std::ranges::find(history, replayed->sequence, &events::store::Event::sequence);
  // Entered by the record's first event: never moved, as far as its history tells.
  if (entered == history.begin()) {
    updated.decided_ms.reset();
    updated.decided_by.reset();
  } else if (entered != history.end()) {
    updated.decided_ms = entered->occurred_at_ms;
    const auto by =
        entered->payload.is_object() ? entered->payload.find("by") : entered->payload.end();
    if (by != entered->payload.end() && by->is_string())
      updated.decided_by = by->get<std::string>();
  }
  return updated;
}

void records_behind_history(const Layout& layout, const StoreView& view, Judge& judge,
                            Findings& out) {
  for (const auto& [name, schema] : layout.buckets) {
    if (!schema) continue;
    const auto& bucket = view.buckets.at(name);
    for (const auto& [id, answer] : bucket.answers) {
      const auto history = bucket.histories.find(id);
      // A history with an unreadable event is reported as such; replaying the rest of it
      // would tell nothing.
      if (!answer.decoded || history == bucket.histories.end() ||
          bucket.unreadable_events.contains(id))
        continue;
      const auto updated = brought_up(*schema, *answer.decoded, history->second);
      if (!updated || !judge.settled(history->second.back().occurred_at_ms)) continue;
      out.push_back({Kind::RecordBehindHistory, name, id,
                     "stored as " + quoted_form(answer.decoded->state) + ", its events replay to " +
                         quoted_form(updated->state)});
    }
  }
}

void chain_nodes_without_answer(const Layout& layout, const StoreView& view, Judge& judge,
                                Findings& out) {
  for (const auto& [hash, stored] : view.nodes) {
    const auto node = chain::decode_node(stored);
    if (!node) continue;
    const auto question = layout.recording_questions.find(node->question_id);
    if (question == layout.recording_questions.end()) continue;
    const bool answered = std::ranges::any_of(question->second, [&](const std::string& bucket) {
      const auto found = view.buckets.find(bucket);
      return found != view.buckets.end() && found->second.answers.contains(hash);
    });
    if (answered || !judge.settled(node->timestamp_ms)) continue;
    std::string buckets;
    for (const auto& bucket : question->second) buckets += (buckets.empty() ? "" : ", ") + bucket;
    out.push_back({Kind::ChainNodeWithoutAnswer, std::string(chain::kBucket), hash,
                   "node of " + node->question_id + " at " + std::to_string(node->timestamp_ms) +
                       ", no answer in " + buckets});
  }
}

void unreadable_answers(const Layout& layout, const StoreView& view, Judge&, Findings& out) {
  for (const auto& [name, schema] : layout.buckets)
    for (const auto& [id, answer] : view.buckets.at(name).answers)
      if (!answer.decoded)
        out.push_back({Kind::UnreadableAnswer, name, id, answer.decoded.error().message});
}

void unreadable_events(const Layout& layout, const StoreView& view, Judge&, Findings& out) {
  for (const auto& [name, schema] : layout.buckets)
    for (const auto& [id, why] : view.buckets.at(name).unreadable_events)
      out.push_back({Kind::UnreadableEvent, name, id, why});
}

// Brings the stored answer up to its history, read again now; written only if nobody wrote
// the answer since it was read.
void repair_record(const nats::Client& client, const Layout& layout, Finding& finding) {
  const auto& schema = *layout.buckets.at(finding.bucket);
  const auto attempt = [&]() -> Result<std::string> {
    const std::set<std::string> only{finding.id};
    auto values = read_bucket(client, finding.bucket, &only);
    if (!values) return std::unexpected(values.error());
    const auto entry = values->find(finding.id);
    if (entry == values->end()) return fail("the answer is gone");
    auto answer = answers::decode_answer(entry->second.first);
    if (!answer) return std::unexpected(answer.error());
    BucketView view;
    if (auto s = read_histories(client, finding.bucket, &only, view); !s)
      return std::unexpected(s.error());
    if (!view.unreadable_events.empty()) return fail("its history no longer reads");
    const auto updated = brought_up(schema, *answer, view.histories[finding.id]);
    if (!updated) return fail("in line with its history by now");
    auto bucket = nats::open_bucket(client, finding.bucket);
    if (!bucket) return std::unexpected(bucket.error());
    if (auto s = nats::update_value(*bucket, finding.id, answers::encode(*updated),
                                    entry->second.second);
        !s)
      return fail_with("changed meanwhile: ", s.error());
    return "now " + quoted_form(updated->state);
  }();
  finding.repaired = attempt.has_value();
  finding.repair = attempt ? *attempt : attempt.error().message;
}

// The audit's checks, in the order findings are reported. A check finds its kind in a read of
// the store; a repair, where the kind has one, mends one finding against the store as it is
// then. Kinds without a repair need a decision the store cannot make: an answer without its
// first event may be a submission whose caller was told it failed, and seeding it would
// make it live; events or a chain node without an answer cannot give the answer back.
struct Check {
  Kind kind;
  std::string_view name;
  void (*find)(const Layout&, const StoreView&, Judge&, Findings&);
  void (*repair)(const nats::Client&, const Layout&, Finding&);
};

constexpr Check kChecks[] = {
    {Kind::AnswerWithoutFirstEvent, "answer-without-first-event", answers_without_first_event,
     nullptr},
    {Kind::EventsWithoutAnswer, "events-without-answer", events_without_answer, nullptr},
    {Kind::RecordBehindHistory, "record-behind-history", records_behind_history, repair_record},
    {Kind::ChainNodeWithoutAnswer, "chain-node-without-answer", chain_nodes_without_answer,
     nullptr},
    {Kind::UnreadableAnswer, "unreadable-answer", unreadable_answers, nullptr},
    {Kind::UnreadableEvent, "unreadable-event", unreadable_events, nullptr},
};

const Check& check_of(Kind kind) { return *std::ranges::find(kChecks, kind, &Check::kind); }

Findings run_checks(const Layout& layout, const StoreView& view, Judge& judge) {
  Findings findings;
  for (const auto& check : kChecks) check.find(layout, view, judge, findings);
  return findings;
}

}  // namespace

Layout layout_of(const content::Catalogue& catalogue, const aggregates::AggregateSchemas& schemas) {
  Layout layout;
  for (const auto& [bucket, schema] : schemas) layout.buckets.emplace(bucket, schema);
  for (const auto* question : catalogue.ordered()) {
    std::vector<std::string> buckets;
    bool every = !question->alternatives.empty();
    for (const auto& alternative : question->alternatives) {
      if (!alternative.record_as) {
        every = false;
        continue;
      }
      const std::string bucket(*alternative.record_as);
      if (!layout.buckets.contains(bucket)) layout.buckets.emplace(bucket, std::nullopt);
      if (std::ranges::find(buckets, bucket) == buckets.end()) buckets.push_back(bucket);
    }
    if (every) layout.recording_questions.emplace(std::string(question->id), std::move(buckets));
  }
  return layout;
}

std::string_view kind_name(Kind kind) { return check_of(kind).name; }

std::size_t Report::unrepaired() const {
  return static_cast<std::size_t>(
      std::ranges::count_if(findings, [](const Finding& f) { return !f.repaired; }));
}

Result<Report> audit_store(const nats::Client& client, const Layout& layout,
                           const Options& options) {
  Judge judge{options.now_ms() - options.settle_ms};
  auto whole = read_store(client, layout, nullptr);
  if (!whole) return std::unexpected(whole.error());
  Report report;
  for (const auto& [name, bucket] : whole->buckets) {
    report.answers += bucket.answers.size();
    report.histories += bucket.histories.size();
  }
  report.nodes = whole->nodes.size();
  auto candidates = run_checks(layout, *whole, judge);
  report.unsettled = judge.unsettled;
  if (candidates.empty()) return report;

  // Read again what the findings concern, on its own: a write that was under way while the
  // store was read has ended by now, and is no finding.
  std::set<std::string> ids;
  for (const auto& finding : candidates) ids.insert(finding.id);
  auto fresh = read_store(client, layout, &ids);
  if (!fresh) return std::unexpected(fresh.error());
  Judge again{judge.cutoff_ms};
  const auto key = [](const Finding& f) { return std::tie(f.kind, f.bucket, f.id); };
  std::set<std::tuple<const Kind&, const std::string&, const std::string&>> confirmed;
  const auto still = run_checks(layout, *fresh, again);
  for (const auto& finding : still) confirmed.insert(key(finding));
  for (auto& finding : candidates)
    if (confirmed.contains(key(finding))) report.findings.push_back(std::move(finding));

  if (options.repair)
    for (auto& finding : report.findings)
      if (const auto& check = check_of(finding.kind); check.repair != nullptr)
        check.repair(client, layout, finding);
  return report;
}

Result<std::vector<std::string>> event_copies(const nats::Client& client) {
  auto peers = nats::stream_peers(client, events::store::kStream);
  if (!peers) return fail_with("reading the copies of EVENTS: ", peers.error());
  std::vector<std::string> copies;
  if (peers->replicas.empty()) return copies;
  if (peers->leader) copies.push_back(*peers->leader);
  copies.insert(copies.end(), peers->replicas.begin(), peers->replicas.end());
  return copies;
}

Status lead_from(const nats::Client& client, const Layout& layout, std::string_view node,
                 std::chrono::milliseconds wait) {
  std::vector<std::string> streams{std::string(events::store::kStream),
                                   "KV_" + std::string(chain::kBucket)};
  for (const auto& [bucket, schema] : layout.buckets) streams.push_back("KV_" + bucket);
  for (const auto& stream : streams) {
    auto exists = nats::lookup_stream(client, stream);
    if (!exists) return fail_with(stream + ": ", exists.error());
    if (!*exists) continue;
    const auto deadline = std::chrono::steady_clock::now() + wait;
    std::string last = "no leader";
    for (;;) {
      if (std::chrono::steady_clock::now() >= deadline)
        return fail("cannot make " + std::string(node) + " lead " + stream + ": " + last);
      auto peers = nats::stream_peers(client, stream);
      if (peers && (peers->replicas.empty() || peers->leader == node ||
                    std::ranges::find(peers->replicas, node) == peers->replicas.end()))
        break;  // one copy, led from `node` already, or no copy there
      // The cluster elects only an up-to-date replica: wait for them before stepping down.
      if (peers && peers->leader && peers->current) {
        if (auto s = nats::step_down(client, stream); !s) last = s.error().message;
      } else if (!peers) {
        last = peers.error().message;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
  }
  return {};
}

std::string finding_line(const Finding& finding) {
  std::string line = std::string(kind_name(finding.kind)) + " " + finding.bucket + " " +
                     finding.id + ": " + finding.detail;
  if (finding.repair)
    line += (finding.repaired ? "; repaired: " : "; not repaired: ") + *finding.repair;
  return line;
}

}  // namespace ventrel::audit
