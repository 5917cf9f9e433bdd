/*
 * Keeps failure counts in a key-value bucket and turns them into refusals. check_attempts reads
 * the counts for the address and the item without changing them, and refuses while one of them has
 * reached its limit. count_failure adds one to each of the same counts and has to be called once
 * an attempt has failed, since the check itself counts nothing. Both build their keys through
 * counted, so they meet on the same entries only when given the same address and item id.
 */
#include "ventrel/answers/attempts.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "ventrel/nats/key_value.hpp"
#include "ventrel/support/digest.hpp"
#include "ventrel/support/json.hpp"
#include "ventrel/support/json_record.hpp"
#include "ventrel/support/log.hpp"

namespace ventrel::answers {

namespace {

constexpr std::string_view kTarget = "ventrel::answers";
// Writers of one count that keep overtaking each other give up after this many rounds.
constexpr int kCountRounds = 8;

using digest::sha256_hex;

// The counts' keys: whatever the address or the id holds, a valid key that names neither.
std::vector<std::pair<std::string, std::uint32_t>> counted(const server::AttemptLimits& limits,
                                                           std::string_view address,
                                                           std::string_view item_id) {
  std::vector<std::pair<std::string, std::uint32_t>> keys;
  // The prefixes keep an address and an item id with equal text on separate counts. Without an
  // address only the answer's count remains, so callers whose address is unknown do not use up one
  // shared limit.
  if (!address.empty()) keys.emplace_back("client." + sha256_hex(address), limits.per_client);
  keys.emplace_back("answer." + sha256_hex(item_id), limits.per_answer);
  return keys;
}

// {"failures":…,"last_ms":…}
struct Count {
  std::int64_t failures = 0;
  std::int64_t last_ms = 0;
};

std::optional<Count> decode(std::string_view text) {
  // Only whether the count reads matters: an unreadable one counts afresh.
  static constexpr json::RecordReader kReader(json::FoundWording::Omitted);
  const auto value = json::parse(text);
  if (!value || !value->is_object()) return std::nullopt;
  Count count;
  if (!kReader.read_record(*value, fields::required("failures", count.failures),
                           fields::required("last_ms", count.last_ms)))
    return std::nullopt;
  return count;
}

std::string encode(const Count& count) {
  json::Writer w;
  w.begin_object();
  w.key("failures").integer(count.failures);
  w.key("last_ms").integer(count.last_ms);
  w.end_object();
  return w.take();
}

Result<nats::Bucket> counts_bucket(const nats::Client& client,
                                   const server::AttemptLimits& limits) {
  // The lookup comes first, so the window is handed over only when the bucket has to be made; one
  // that exists is taken as it is.
  auto found = nats::lookup_bucket(client, kAttemptsBucket);
  if (!found) return std::unexpected(std::move(found.error()));
  if (*found) return std::move(**found);
  auto made = nats::ensure_bucket(client, kAttemptsBucket, limits.window);
  if (!made) return std::unexpected(std::move(made.error()));
  return std::move(made->bucket);
}

// Why the failure could not be counted; nothing once it is.
std::optional<std::string> count_one(const nats::Bucket& bucket, const std::string& key,
                                     std::int64_t now_ms, std::int64_t window_ms) {
  for (int round = 0; round < kCountRounds; ++round) {
    // Each write depends on what was read here: create_value for an absent key, update_value
    // against the revision. Two hosts that both read 2 cannot both store 3; the loser goes round
    // again, reads 3 and stores 4.
    auto entry = nats::get_entry(bucket, key);
    if (!entry) return std::move(entry.error().message);
    if (!*entry) {
      auto created = nats::create_value(bucket, key, encode({1, now_ms}));
      if (!created) return std::move(created.error().message);
      if (*created) return std::nullopt;
      continue;  // another failure counted first
    }
    // A count whose window has passed starts again.
    auto count = decode((*entry)->value).value_or(Count{});
    // A stale count of 5 is written back as 1, not 6. An unreadable one arrives here as zero
    // failures and also becomes 1.
    if (now_ms - count.last_ms >= window_ms) count.failures = 0;
    // An update refused for its revision is not told from one that failed otherwise: both lead to
    // another round.
    if (nats::update_value(bucket, key, encode({count.failures + 1, now_ms}), (*entry)->revision))
      return std::nullopt;
  }
  return "the count kept changing while it was written";
}

}  // namespace

Status check_attempts(const nats::Client& client, const server::AttemptLimits& limits,
                      std::string_view address, std::string_view item_id, std::int64_t now_ms) {
  auto bucket = counts_bucket(client, limits);
  if (!bucket) return fail_with("attempt counts unavailable: ", bucket.error());
  const std::int64_t window_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(limits.window).count();
  std::optional<std::int64_t> wait_ms;
  for (const auto& [key, limit] : counted(limits, address, item_id)) {
    auto entry = nats::get_value(*bucket, key);
    if (!entry) return fail_with("attempt counts unavailable: ", entry.error());
    if (!*entry) continue;
    const auto count = decode(**entry);
    // With a limit of 5, four failures still pass and the fifth makes the next check refuse. An
    // unreadable count refuses nobody.
    if (!count || count->failures < static_cast<std::int64_t>(limit)) continue;
    // The count ends a window after its latest failure, whenever the bucket drops it.
    const auto left = std::min(window_ms - (now_ms - count->last_ms), window_ms);
    // With a window of 600000 ms and the latest failure 60000 ms ago, 540000 ms are left. The cap
    // at window_ms bounds the wait when last_ms lies ahead of now_ms, as with hosts whose clocks
    // differ.
    if (left <= 0) continue;
    // Both counts must let go before a try can pass, so the longer wait is reported.
    wait_ms = std::max(wait_ms.value_or(0), left);
  }
  if (!wait_ms) return {};
  Error refused{std::string(kTooManyAttempts)};
  refused.kind = ErrorKind::TooManyAttempts;
  // Rounded up, so 1001 ms gives 2 seconds and a caller who waits that long does not come back too
  // early.
  refused.retry_after_s = std::max<std::int64_t>(1, (*wait_ms + 999) / 1000);
  return std::unexpected(std::move(refused));
}

void count_failure(const nats::Client& client, const server::AttemptLimits& limits,
                   std::string_view address, std::string_view item_id, std::int64_t now_ms) {
  // Nothing is returned to the caller, so a storage error ends in the log and leaves the caller's
  // own result alone.
  const auto failed = [](const std::string& error) {
    log::emit(log::Level::Warn, kTarget, "failed to count a failed self transition",
              {{"error", error}});
  };
  auto bucket = counts_bucket(client, limits);
  if (!bucket) {
    failed(bucket.error().message);
    return;
  }
  const std::int64_t window_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(limits.window).count();
  // The keys are written independently: a failure to write the address count does not keep the
  // answer count from rising.
  for (const auto& [key, limit] : counted(limits, address, item_id))
    if (const auto refused = count_one(*bucket, key, now_ms, window_ms)) failed(*refused);
}

}  // namespace ventrel::answers
