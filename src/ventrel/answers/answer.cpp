#include "ventrel/answers/answer.hpp"

#include <chrono>
#include <limits>
#include <thread>

#include "ventrel/aggregates/engine.hpp"
#include "ventrel/nats/key_value.hpp"
#include "ventrel/support/json_record.hpp"
#include "ventrel/support/log.hpp"

namespace ventrel::answers {

namespace {

constexpr std::string_view kTarget = "ventrel::answers";

// Tries of the record's write, the last write of a submission, and how long each waits for
// a lost connection to come back before trying again.
constexpr int kCommitTries = 3;
constexpr auto kReconnectWait = std::chrono::seconds(3);
constexpr auto kReconnectPoll = std::chrono::milliseconds(20);

// Stored answers word a wrong type without what was found.
constexpr json::RecordReader kReader(json::FoundWording::Omitted);

}  // namespace

// Field order and the explicit nulls matter beyond readability: the transition code compares
// freshly encoded text with the stored value to tell whether a record already is as it should be.
// Changing the layout makes unchanged records look different and be written again.
void write(json::Writer& w, const Answer& answer) {
  w.begin_object();
  w.key("id").string(answer.id);
  w.key("question_id").string(answer.question_id);
  w.key("alternative").string(answer.alternative);
  w.key("responses").value(answer.responses);
  w.key("state").string(answer.state);
  w.key("submitted_ms").integer(answer.submitted_ms);
  w.key("decided_ms");
  if (answer.decided_ms) {
    w.integer(*answer.decided_ms);
  } else {
    w.null();
  }
  w.key("decided_by").optional_string(answer.decided_by);
  w.end_object();
}

std::string encode(const Answer& answer) {
  json::Writer w;
  write(w, answer);
  return w.take();
}

Result<Answer> decode_answer(std::string_view text) {
  using fields::optional;
  using fields::required;
  auto value = json::parse_unique(text);
  if (!value) return std::unexpected(std::move(value.error()));
  if (auto s = kReader.expect_object(*value, "an answer object"); !s)
    return std::unexpected(s.error());
  Answer answer;
  if (auto read = kReader.read_record(
          *value, required("id", answer.id), required("question_id", answer.question_id),
          required("alternative", answer.alternative), required("responses", answer.responses),
          required("state", answer.state), required("submitted_ms", answer.submitted_ms),
          optional("decided_ms", answer.decided_ms), optional("decided_by", answer.decided_by));
      !read)
    return std::unexpected(read.error());
  return answer;
}

// The record's write commits a submission: before it, nothing of the submission is listed or
// moved. It writes only where no record is, so a repeat after an answer that was lost (a
// timeout, a dropped connection) finds the record its first try stored and writes nothing;
// the caller is told failure only when no try could tell that the record is stored.
Status commit_record(const nats::Client& client, const nats::Bucket& bucket, std::string_view id,
                     std::string_view text) {
  Status last;
  for (int attempt = 0; attempt < kCommitTries; ++attempt) {
    if (attempt > 0) {
      for (const auto until = std::chrono::steady_clock::now() + kReconnectWait;
           !nats::connected(client) && std::chrono::steady_clock::now() < until;)
        std::this_thread::sleep_for(kReconnectPoll);
    }
    auto created = nats::create_value(bucket, id, text);
    if (created) return {};
    last = std::unexpected(std::move(created.error()));
  }
  return last;
}

Status store_answer(const nats::Client& client, const aggregates::AggregateSchemas& schemas,
                    std::string_view bucket, std::string_view id, std::string_view question_id,
                    std::string_view alternative, const json::Value& responses,
                    std::int64_t submitted_ms, aggregates::RecordCache* cache,
                    support::RetryQueue* retract) {
  auto store = nats::open_or_create_bucket(client, bucket);
  if (!store) return std::unexpected(std::move(store.error()));

  const auto schema = schemas.find(bucket);
  const bool governed = schema != schemas.end();
  const Answer answer{std::string(id),
                      std::string(question_id),
                      std::string(alternative),
                      responses,
                      governed ? schema->second.initial : std::string("open"),
                      submitted_ms,
                      std::nullopt,
                      std::nullopt};

  // The history first: a record is never seen without it, and a history without its record is
  // seen by nobody (moves start from the record).
  if (governed) {
    const auto seeded =
        cache != nullptr
            ? aggregates::create(client, *cache, schema->second, id, responses, submitted_ms)
            : aggregates::create(client, schema->second, id, responses, submitted_ms);
    if (!seeded) {
      log::emit(log::Level::Error, kTarget, "failed to seed event log for submission",
                {{"bucket", std::string(bucket)},
                 {"id", std::string(id)},
                 {"error", seeded.error().display()}});
      // A history that exists already is this submission's own, seeded by an earlier try of
      // it (the id is the hash of everything submitted); one that could not be written (the
      // store away or not answering) fails the submission before its record is written.
      if (seeded.error().is<aggregates::TransitionError::Storage>())
        return fail("seeding the event log: " + seeded.error().display(), seeded.error().kind());
    }
  }
  const auto text = encode(answer);
  auto committed = commit_record(client, *store, id, text);
  if (!committed && retract != nullptr) {
    const bool queued = retract->add(
        [kv = *store, key = std::string(id), text, name = std::string(bucket)] {
          auto entry = nats::get_entry(kv, key);
          if (!entry) return false;  // the store is still away
          if (!*entry) return true;  // never stored
          // Moved since: someone took it up, and it stays.
          if ((*entry)->value != text) return true;
          if (!nats::delete_key_at(kv, key, (*entry)->revision)) return false;
          log::emit(log::Level::Warn, kTarget,
                    "a submission answered with failure was stored after all - its answer was "
                    "taken back",
                    {{"bucket", name}});
          return true;
        },
        [name = std::string(bucket)] {
          log::emit(log::Level::Error, kTarget,
                    "gave up taking back an answer that may have been stored after its "
                    "submission was answered with failure",
                    {{"bucket", name}});
        });
    if (!queued)
      log::emit(log::Level::Error, kTarget,
                "too many answers waiting to be taken back - one that may have been stored after "
                "its submission was answered with failure stays",
                {{"bucket", std::string(bucket)}});
  }
  return committed;
}

}  // namespace ventrel::answers
