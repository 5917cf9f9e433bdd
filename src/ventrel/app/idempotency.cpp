/*
 * Turns a submission and its key into one digest-named record in a key-value bucket, where the
 * first writer wins. claim_attempt creates that record or reads back what an earlier call stored,
 * and complete_attempt overwrites it with done set. A caller must claim before its own writes and
 * complete only after they succeeded, because a done record makes a repeat return without writing.
 */
#include "ventrel/app/idempotency.hpp"

#include "ventrel/nats/key_value.hpp"
#include "ventrel/support/digest.hpp"
#include "ventrel/support/json.hpp"
#include "ventrel/support/json_record.hpp"
#include "ventrel/support/log.hpp"

namespace ventrel::app {

namespace {

constexpr std::string_view kTarget = "ventrel::app";

using digest::sha256_hex;

std::string encode(const Attempt& attempt, std::string_view chain_hash) {
  json::Writer w;
  w.begin_object();
  w.key("submitted_ms").integer(attempt.submitted_ms);
  w.key("done").boolean(attempt.done);
  w.key("chain_hash").string(chain_hash);
  w.end_object();
  return w.take();
}

// Takes only the time and the done flag from the JSON: the submitter recomputes the hash from
// submitted_ms, and the entry name, which the JSON lacks, is passed in.
Result<Attempt> decode(std::string entry, std::string_view text) {
  static constexpr json::RecordReader kReader(json::FoundWording::Omitted);
  auto value = json::parse(text);
  if (!value || !value->is_object()) return fail("unreadable idempotency record");
  Attempt attempt{std::move(entry), 0, false};
  if (!kReader.read_record(*value, fields::required("submitted_ms", attempt.submitted_ms),
                           fields::required("done", attempt.done)))
    return fail("unreadable idempotency record");
  return attempt;
}

// Creates the bucket only when the lookup succeeded and found none; a failed lookup is returned,
// not taken for a missing bucket.
Result<nats::Bucket> attempts_bucket(const nats::Client& client) {
  auto found = nats::lookup_bucket(client, kIdempotencyBucket);
  if (!found) return std::unexpected(std::move(found.error()));
  if (*found) return std::move(**found);
  auto made = nats::ensure_bucket(client, kIdempotencyBucket, kIdempotencyLifetime);
  if (!made) return std::unexpected(std::move(made.error()));
  return std::move(made->bucket);
}

}  // namespace

Result<Attempt> claim_attempt(const nats::Client& client, std::string_view key,
                              std::string_view question_id, std::string_view alternative,
                              const std::optional<std::string>& parent_hash,
                              std::string_view responses_json, std::int64_t now_ms,
                              std::string_view chain_hash) {
  if (key.size() > kMaxIdempotencyKeyBytes)
    return fail("idempotency key too long: at most " + std::to_string(kMaxIdempotencyKeyBytes) +
                " bytes");
  // Each part with its length, so that no two different submissions read alike; the digest
  // is also a valid bucket key whatever text the caller chose.
  std::string text;
  // Key "ab" with question "c" starts the text as 2:ab1:c, while "a" with "bc" gives 1:a2:bc.
  for (const auto part :
       {key, question_id, alternative,
        parent_hash ? std::string_view(*parent_hash) : std::string_view(), responses_json}) {
    text += std::to_string(part.size());
    text += ':';
    text += part;
  }
  // An absent parent and an empty one both add "0:" above; this last character tells them apart.
  text += parent_hash ? '1' : '0';
  Attempt fresh{sha256_hex(text), now_ms, false};

  auto bucket = attempts_bucket(client);
  if (!bucket) return fail_with("idempotency keys unavailable: ", bucket.error());
  // The create settles a race: of two hosts claiming one entry, the loser falls through and adopts
  // the winner's time.
  auto created = nats::create_value(*bucket, fresh.entry, encode(fresh, chain_hash));
  if (!created) return fail_with("idempotency keys unavailable: ", created.error());
  if (*created) return fresh;
  // Begun before, here or on another host: that attempt is the one to complete.
  auto entry = nats::get_entry(*bucket, fresh.entry);
  if (!entry) return fail_with("idempotency keys unavailable: ", entry.error());
  if (!*entry) return fail("idempotency keys unavailable: the key's record vanished, try again");
  return decode(std::move(fresh.entry), (*entry)->value);
}

void complete_attempt(const nats::Client& client, Attempt attempt, std::string_view chain_hash) {
  // Writing a done record again would only restart its lifetime.
  if (attempt.done) return;
  attempt.done = true;
  const auto failed = [](const Error& error) {
    log::emit(log::Level::Warn, kTarget, "failed to mark an idempotency key as answered",
              {{"error", error.message}});
  };
  auto bucket = attempts_bucket(client);
  if (!bucket) {
    failed(bucket.error());
    return;
  }
  // submitted_ms is written back unchanged, so a later repeat still arrives at the same chain
  // hash.
  if (auto written = nats::put_value(*bucket, attempt.entry, encode(attempt, chain_hash)); !written)
    failed(written.error());
}

}  // namespace ventrel::app
