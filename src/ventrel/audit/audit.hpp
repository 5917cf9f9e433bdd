#pragma once

// The store audit: reads every answer, every event history and every chain node that the
// content says exist, and reports where they disagree — the traces of writes that stopped
// half-way (a submission or a move that failed between its writes) and of copies of a
// replicated stream that diverged. With repair it brings what is safe back into line; what
// cannot be decided from the store alone stays reported.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ventrel/aggregates/schema.hpp"
#include "ventrel/content/catalogue.hpp"
#include "ventrel/nats/client.hpp"
#include "ventrel/support/error.hpp"

namespace ventrel::audit {

// Where the content says answers are stored.
struct Layout {
  // Every bucket answers are recorded into (or that has a state machine), with its schema
  // when it has one.
  std::map<std::string, std::optional<aggregates::AggregateSchema>, std::less<>> buckets;
  // Questions whose every alternative records its answer, with the buckets they record into:
  // a chain node of such a question stands for an answer in one of them.
  std::map<std::string, std::vector<std::string>, std::less<>> recording_questions;
};

[[nodiscard]] Layout layout_of(const content::Catalogue& catalogue,
                               const aggregates::AggregateSchemas& schemas);

// What a finding is about; each kind is one entry of the audit's table of checks.
enum class Kind {
  AnswerWithoutFirstEvent,  // an answer in a bucket with a state machine, without any event
  EventsWithoutAnswer,      // a record's events, without its answer in the bucket
  RecordBehindHistory,      // the stored state differs from the state its events replay to
  ChainNodeWithoutAnswer,   // a node of a recording question, without an answer in its buckets
  UnreadableAnswer,         // a stored answer that does not decode
  UnreadableEvent,          // a message on a record's subject that is not an event
};

// "answer-without-first-event", "events-without-answer", ...
[[nodiscard]] std::string_view kind_name(Kind kind);

struct Finding {
  Kind kind;
  std::string bucket;  // the answer bucket, or the chain bucket for a chain node
  std::string id;      // the record's key (its chain hash)
  std::string detail;
  // Set by a repair: what was done, or why it could not be.
  std::optional<std::string> repair = std::nullopt;
  bool repaired = false;
};

struct Options {
  bool repair = false;
  // Records younger than this (by their own times) are not judged: a write may be under way.
  std::int64_t settle_ms = 30000;
  // The audit's own clock, milliseconds since the epoch.
  std::function<std::int64_t()> now_ms;
};

struct Report {
  std::vector<Finding> findings;  // in table order, then by bucket and id
  std::uint64_t answers = 0;      // stored answers read
  std::uint64_t histories = 0;    // records with events read
  std::uint64_t nodes = 0;        // chain nodes read
  std::uint64_t unsettled = 0;    // findings left unjudged because they are recent

  [[nodiscard]] std::size_t unrepaired() const;
};

// Reads the store and runs every check. A finding is read again on its own before it is
// reported, so that a write which ended while the store was being read is not reported. Fails
// only when the store cannot be read.
[[nodiscard]] Result<Report> audit_store(const nats::Client& client, const Layout& layout,
                                         const Options& options);

// The copies of a replicated stream can differ while each looks whole (a node paused or cut
// off while it led may keep messages that were never acknowledged, at sequences where the
// others hold acknowledged ones), and reads see the leader's copy only. Reading every copy
// therefore means making each node lead in turn.

// The servers holding a copy of the event stream, its leader first; empty for a stream of one
// copy.
[[nodiscard]] Result<std::vector<std::string>> event_copies(const nats::Client& client);

// Makes `node` lead the event stream and the stream behind every bucket of the layout (and the
// chain bucket) that has a copy on it, stepping each leader down until the cluster elects
// `node`; fails, naming the stream, when that has not happened within `wait` for a stream.
// Writes to a stream pause while it elects a leader.
[[nodiscard]] Status lead_from(const nats::Client& client, const Layout& layout,
                               std::string_view node, std::chrono::milliseconds wait);

// One line per finding: "{kind} {bucket} {id}: {detail}", with "; repaired: …" or
// "; not repaired: …" after a repair.
[[nodiscard]] std::string finding_line(const Finding& finding);

}  // namespace ventrel::audit
