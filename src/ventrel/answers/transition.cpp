#include "ventrel/answers/transition.hpp"

#include <algorithm>
#include <optional>
#include <variant>
#include <vector>

#include "ventrel/answers/answer.hpp"
#include "ventrel/answers/attempts.hpp"
#include "ventrel/chain/hash.hpp"
#include "ventrel/chain/node.hpp"
#include "ventrel/events/answer_submitted.hpp"
#include "ventrel/events/store/store.hpp"
#include "ventrel/nats/key_value.hpp"
#include "ventrel/support/log.hpp"
#include "ventrel/support/quoted.hpp"

namespace ventrel::answers {

namespace {

using aggregates::AggregateSchema;
using aggregates::TransitionError;

constexpr std::string_view kTarget = "ventrel::answers";

// Rounds of bringing a record up to its history while other writers keep overtaking; past
// them the record is left for the next move of the answer.
constexpr int kSyncRounds = 8;

std::string conflict_text() { return TransitionError{TransitionError::Conflict{}}.display(); }

// A stored answer and the key-value revision it was read at.
struct Stored {
  Answer answer;
  std::uint64_t revision = 0;
};

// The answer under `id`; `missing` is the message for a key without a value.
Result<Stored> read_answer(const nats::Bucket& bucket, std::string_view id,
                           std::string_view missing) {
  auto entry = nats::get_entry(bucket, id);
  if (!entry) return std::unexpected(std::move(entry.error()));
  if (!*entry) return fail(std::string(missing));
  auto answer = decode_answer((*entry)->value);
  if (!answer) return std::unexpected(std::move(answer.error()));
  return Stored{std::move(*answer), (*entry)->revision};
}

// The stored answer as the record's event history has it: the state of the latest applied
// event and, when that event is a move of this record, its time and mover. Nothing when no
// event enters a state.
Result<std::optional<Answer>> follow_history(const nats::Client& client,
                                             const AggregateSchema& schema, std::string_view id,
                                             Answer answer) {
  const auto history = events::store::load_events(client, schema.bucket, id);
  if (!history) return std::unexpected(history.error());
  const auto current = aggregates::replay(schema, id, *history);
  if (!current) return std::nullopt;
  answer.state = current->state;
  // A move's payload names this record and the state it entered; a submission's responses
  // cannot, since the record's id is the hash of those very responses.
  const auto& payload = current->payload;
  const auto event =
      std::ranges::find(*history, current->sequence, &events::store::Event::sequence);
  if (event != history->end() && payload.is_object()) {
    const auto by = payload.find("by");
    const auto item = payload.find("item");
    const auto to = payload.find("to");
    const auto is = [&](auto it, std::string_view text) {
      return it != payload.end() && it->is_string() &&
             it->template get_ref<const std::string&>() == text;
    };
    if (by != payload.end() && by->is_string() && is(item, id) && is(to, current->state)) {
      answer.decided_by = by->get<std::string>();
      answer.decided_ms = event->occurred_at_ms;
    }
  }
  return answer;
}

// Brings the stored record up to its event history. Each write is conditional on the
// revision read before the history was loaded, so a record written meanwhile, which may
// reflect a later event, is never replaced: the next round reads it and looks again.
Status follow_stored(const nats::Client& client, const nats::Bucket& bucket,
                     const AggregateSchema& schema, std::string_view id) {
  for (int round = 0; round < kSyncRounds; ++round) {
    auto entry = nats::get_entry(bucket, id);
    if (!entry) return std::unexpected(std::move(entry.error()));
    if (!*entry) return {};  // removed meanwhile: nothing left to follow
    auto stored = decode_answer((*entry)->value);
    if (!stored) return std::unexpected(std::move(stored.error()));
    auto followed = follow_history(client, schema, id, std::move(*stored));
    if (!followed) return std::unexpected(std::move(followed.error()));
    if (!*followed) return {};
    const auto text = encode(**followed);
    if (text == (*entry)->value) return {};
    if (nats::update_value(bucket, id, text, (*entry)->revision)) return {};
  }
  return fail("the record kept changing while it was brought up to its event history",
              ErrorKind::Conflict);
}

void log_record_behind(std::string_view bucket, std::optional<std::uint64_t> sequence,
                       std::string_view id, const Error& error) {
  // The answer id lets whoever knows the e-mail move the answer: kept out of the error line,
  // which names the event by its stream sequence instead.
  log::emit(log::Level::Error, kTarget,
            "answer record not updated after its move - it is brought up to the event stream "
            "in the background, or by the next move of the answer",
            {{"bucket", std::string(bucket)},
             {"sequence", sequence ? std::to_string(*sequence) : std::string("none")},
             {"error", error.message}});
  log::emit(log::Level::Debug, kTarget, "answer record behind its event history",
            {{"bucket", std::string(bucket)}, {"item_id", std::string(id)}});
}

// A record left behind its event history (its write failed, or the store did not answer) is
// brought up to it in the background, so that listings need not wait for the answer's next
// move; a repair given up on is logged, and the next move still repairs it.
void repair_later(const server::AppState& state, const nats::Bucket& bucket,
                  const AggregateSchema& schema, std::string_view id,
                  std::optional<std::uint64_t> sequence, const Error& error) {
  log_record_behind(schema.bucket, sequence, id, error);
  const bool queued = state.repairs->add(
      [client = state.nats, bucket, schema, id = std::string(id)] {
        return follow_stored(client, bucket, schema, id).has_value();
      },
      [name = schema.bucket, sequence] {
        log::emit(log::Level::Error, kTarget,
                  "gave up bringing an answer record up to its event history - the next move of "
                  "the answer does it",
                  {{"bucket", name},
                   {"sequence", sequence ? std::to_string(*sequence) : std::string("none")}});
      });
  if (!queued)
    log::emit(log::Level::Error, kTarget,
              "too many answer records waiting to be repaired - the next move of the answer "
              "brings this one up to its event history",
              {{"bucket", schema.bucket}});
}

// Writes the moved answer over the revision it was read at. `sequence` is the move's event
// when the bucket has a schema.
Status write_moved(const server::AppState& state, const nats::Bucket& bucket,
                   const AggregateSchema* schema, std::string_view id, const Answer& moved,
                   std::uint64_t revision, std::optional<std::uint64_t> sequence) {
  const auto text = encode(moved);
  auto written = nats::update_value(bucket, id, text, revision);
  if (written) return {};
  // A refused condition and a failed put look alike: the entry tells them apart.
  const auto now = nats::get_entry(bucket, id);
  const bool overtaken = now && *now && (*now)->revision != revision;
  if (!overtaken) {
    if (schema != nullptr) repair_later(state, bucket, *schema, id, sequence, written.error());
    return written;
  }
  if ((*now)->value == text) return {};  // our put landed although its reply did not
  // Without a schema the record is the only state, and this move was checked against a state
  // someone else has since replaced.
  if (schema == nullptr) return fail(conflict_text());
  // With one the event stream decided; the record follows it, whoever writes it.
  if (auto followed = follow_stored(state.nats, bucket, *schema, id); !followed) {
    repair_later(state, bucket, *schema, id, sequence, followed.error());
    return followed;
  }
  return {};
}

// One move of a stored answer, after its checks: the event, the record, the announcement.
struct Move {
  std::string_view question_id;
  std::string_view bucket;
  std::string_view item_id;
  std::string_view to;
  std::string_view by;
  std::string_view label;  // announced as the alternative
};

Status carry_out(const server::AppState& state, const nats::Bucket& bucket, const Move& move,
                 Stored stored) {
  const std::int64_t now = state.clock();
  const auto record = transition_record(move.to, move.item_id, move.by);

  const auto schemas = state.schemas->load();
  const auto found = schemas->find(move.bucket);
  const AggregateSchema* schema = found != schemas->end() ? &found->second : nullptr;
  std::optional<std::uint64_t> sequence;
  if (schema != nullptr) {
    auto moved = transition_or_reseed(state.nats, *schema, move.item_id, move.to,
                                      stored.answer.state, record, now, state.records.get());
    if (!moved) {
      // The history is not at the state this move was checked against: someone moved the
      // answer after it was read, or an earlier record write failed. Either way the record is
      // brought up to the history, so that a retry starts from the state that holds.
      if (moved.error().is<TransitionError::Conflict>()) {
        if (auto followed = follow_stored(state.nats, bucket, *schema, move.item_id); !followed)
          repair_later(state, bucket, *schema, move.item_id, std::nullopt, followed.error());
      }
      return fail(moved.error().display(), moved.error().kind());
    }
    sequence = moved->sequence;
  }

  stored.answer.state = std::string(move.to);
  stored.answer.decided_ms = now;
  stored.answer.decided_by = std::string(move.by);
  if (auto s = write_moved(state, bucket, schema, move.item_id, stored.answer, stored.revision,
                           sequence);
      !s)
    return s;

  std::vector<std::string> parents{std::string(move.item_id)};
  const auto hash = chain::hash_node(move.question_id, parents, record, now);
  const events::AnswerSubmitted event{
      hash, std::move(parents), std::string(move.question_id), std::string(move.label), record,
      now};
  if (auto s = events::emit_answer_submitted(state.nats, event); !s)
    return fail_with("nats publish failed: ", s.error());
  return {};
}

}  // namespace

json::Value transition_record(std::string_view to, std::string_view item_id, std::string_view by) {
  return json::Value{
      {"to", std::string(to)}, {"item", std::string(item_id)}, {"by", std::string(by)}};
}

std::expected<aggregates::Aggregate, TransitionError> transition_or_reseed(
    const nats::Client& client, const AggregateSchema& schema, std::string_view id,
    std::string_view to, std::string_view current_state, const json::Value& payload,
    std::int64_t now_ms, aggregates::RecordCache* cache) {
  // Every check of the caller was made against `current_state`: the move is made from there
  // or not at all.
  const auto move = [&] {
    return cache != nullptr
               ? aggregates::transition(client, *cache, schema, id, to, payload, now_ms,
                                        current_state)
               : aggregates::transition(client, schema, id, to, payload, now_ms, current_state);
  };
  auto moved = move();
  if (moved || !moved.error().is<TransitionError::UnknownItem>()) return moved;

  // Stored while seeding failed, or before the bucket had a schema: the record exists only as
  // its stored projection, whose state starts the history.
  log::emit(log::Level::Warn, kTarget,
            "no event history for a projected record - reseeding from the projection",
            {{"bucket", schema.bucket}, {"current_state", std::string(current_state)}});
  log::emit(log::Level::Debug, kTarget, "reseeding record",
            {{"bucket", schema.bucket}, {"item_id", std::string(id)}});
  const auto entering = schema.states.find(current_state);
  if (entering == schema.states.end()) {
    return std::unexpected(TransitionError{TransitionError::Storage{
        "cannot reseed " + std::string(id) + ": state " + quoted_form(current_state) +
        " is not declared for bucket " + quoted_form(schema.bucket)}});
  }
  const auto seeded =
      events::store::append_event(client, 0, schema.bucket, id, entering->second,
                                  json::Value{{"reseeded_from_projection", true}}, now_ms);
  if (!seeded) return std::unexpected(aggregates::classify_publish_err(seeded.error()));
  return move();
}

Status apply_transition(const server::AppState& state, std::string_view question_id,
                        const content::Alternative& alternative, const auth::User& user,
                        const TransitionItem& item) {
  const auto feature =
      std::ranges::find(alternative.features, item.feature_name, &content::Feature::name);
  if (feature == alternative.features.end()) return fail("unknown feature", ErrorKind::NotFound);
  if (!feature->resource) return fail("feature has no resource");
  const auto& resource = *feature->resource;
  if (!resource.requires_group) return fail("resource has no transitions available");
  if (std::ranges::find(user.groups, *resource.requires_group) == user.groups.end())
    return fail("not authorized", ErrorKind::NotAllowed);
  const auto* bucket_name = resource.kv_bucket();
  if (bucket_name == nullptr) return fail("resource is not kv-backed, has no transitions");

  auto bucket = nats::open_bucket(state.nats, *bucket_name);
  if (!bucket) return fail_with("resource bucket unavailable: ", bucket.error());
  auto stored = read_answer(*bucket, item.item_id, "unknown answer");
  if (!stored) return std::unexpected(std::move(stored.error()));

  const auto& current = stored->answer.state;
  const auto edge = std::ranges::find_if(
      resource.transitions, [&](const auto& t) { return t.from == current && t.to == item.to; });
  if (edge == resource.transitions.end()) {
    return fail("no transition to " + quoted_form(item.to) + " from this item's current state " +
                quoted_form(current));
  }
  return carry_out(
      state, *bucket,
      Move{question_id, *bucket_name, item.item_id, item.to, user.username, edge->label},
      std::move(*stored));
}

Status self_transition_answer(const server::AppState& state, std::string_view question_id,
                              std::string_view alternative_name, std::string_view item_id,
                              std::string_view email, std::string_view client) {
  const auto catalogue = state.catalogue->load();
  const auto* question = catalogue->find(question_id);
  if (question == nullptr) return fail("unknown question", ErrorKind::NotFound);
  const auto alternative = std::ranges::find_if(
      question->alternatives,
      [&](const content::Alternative& a) { return a.name == alternative_name; });
  if (alternative == question->alternatives.end())
    return fail("unknown alternative", ErrorKind::NotFound);
  if (!alternative->self_transition) return fail("alternative has no self transition");
  const auto& self = *alternative->self_transition;

  auto bucket = nats::open_bucket(state.nats, self.bucket);
  if (!bucket) return fail_with("resource bucket unavailable: ", bucket.error());
  // An id and an address are all a caller needs: guessing either is cut off after a few tries.
  if (auto allowed = check_attempts(state.nats, state.attempts, client, item_id, time::now_ms());
      !allowed)
    return allowed;
  const auto not_found = [&] {
    count_failure(state.nats, state.attempts, client, item_id, time::now_ms());
    return fail("not found", ErrorKind::NotFound);
  };
  auto stored = read_answer(*bucket, item_id, "not found");
  if (!stored) {
    if (stored.error().message == "not found") return not_found();
    return std::unexpected(std::move(stored.error()));
  }

  // The stored address is all that tells the answerer apart; an empty one proves nothing.
  const auto& responses = stored->answer.responses;
  const auto given = responses.is_object() ? responses.find("email") : responses.end();
  if (!responses.is_object() || given == responses.end() || !given->is_string() ||
      given->get_ref<const std::string&>().empty() || given->get_ref<const std::string&>() != email)
    return not_found();
  if (stored->answer.state != "open") return fail("already processed", ErrorKind::Conflict);

  return carry_out(state, *bucket,
                   Move{question_id, self.bucket, item_id, self.to, email, self.label},
                   std::move(*stored));
}

}  // namespace ventrel::answers
