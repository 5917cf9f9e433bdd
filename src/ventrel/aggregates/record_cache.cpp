/*
 * Keeps recently replayed records in memory, spread by key hash over shards that each have their
 * own lock, usage order and limits. A lookup copies the record out and moves its entry to the
 * front; a store replaces the entry and then evicts from the back until the shard fits its limits
 * again. Each entry holds the schema it was replayed under, shared per bucket, and a lookup with a
 * different schema discards it.
 */
#include "ventrel/aggregates/record_cache.hpp"

#include <functional>
#include <vector>

namespace ventrel::aggregates {

namespace {

// Bookkeeping of one entry beside its strings and payload.
constexpr std::size_t kEntryOverhead = 160;

// Roughly what a JSON value holds in memory. Walked without recursion: payloads come from
// outside and may nest deeply.
[[nodiscard]] std::size_t weight_of(const json::Value& value) {
  std::size_t total = 0;
  std::vector<const json::Value*> pending{&value};
  while (!pending.empty()) {
    const auto* current = pending.back();
    pending.pop_back();
    // `{"a":"xyz"}` weighs two `sizeof(json::Value)` plus 52: 1 + 48 for the name and 3 for the
    // text.
    total += sizeof(json::Value);
    if (current->is_string()) {
      total += current->get_ref<const std::string&>().size();
    } else if (current->is_object()) {
      for (const auto& [name, member] : current->items()) {
        total += name.size() + 48;
        pending.push_back(&member);
      }
    } else if (current->is_array()) {
      for (const auto& element : *current) pending.push_back(&element);
    }
  }
  return total;
}

[[nodiscard]] std::size_t weight_of(const std::string& key, const KnownRecord& record) {
  // The aggregate's id is not added on its own: it ends the key, so counting the key twice covers
  // it.
  std::size_t total = kEntryOverhead + 2 * key.size();
  if (record.aggregate)
    total += record.aggregate->state.size() + weight_of(record.aggregate->payload);
  if (record.listing) total += record.listing->size();
  return total;
}

// The bucket and id, unambiguous whatever characters either holds.
[[nodiscard]] std::string key_of(std::string_view bucket, std::string_view id) {
  // The length prefix marks where the bucket ends: "ab" with "c1" gives `2:abc1`, "abc" with "1"
  // gives `3:abc1`.
  std::string key = std::to_string(bucket.size());
  key += ':';
  key += bucket;
  key += id;
  return key;
}

}  // namespace

struct RecordCache::Shard {
  struct Entry {
    std::string key;
    std::shared_ptr<const AggregateSchema> schema;
    KnownRecord record;
    std::size_t weight = 0;
  };

  std::mutex mutex;
  std::list<Entry> order;  // most recently used first
  // Views into `Entry::key`; list nodes stay put, so they hold until the entry is erased.
  std::unordered_map<std::string_view, std::list<Entry>::iterator> index;
  std::size_t bytes = 0;
  Limits limits;

  // Call with `mutex` held. The index goes first, because its key points into the list entry.
  void erase(std::list<Entry>::iterator entry) {
    bytes -= entry->weight;
    index.erase(entry->key);
    order.erase(entry);
  }
};

RecordCache::RecordCache(Limits limits) {
  // Division rounds down, but a shard never gets a limit of zero.
  const Limits each{std::max<std::size_t>(1, limits.records / kShards),
                    std::max<std::size_t>(1, limits.bytes / kShards)};
  for (auto& shard : shards_) {
    shard = std::make_unique<Shard>();
    shard->limits = each;
  }
}

RecordCache::~RecordCache() = default;

RecordCache::Shard& RecordCache::shard_of(std::string_view key) {
  return *shards_[std::hash<std::string_view>{}(key) % kShards];
}

// A changed schema replaces the bucket's shared copy; entries made under the old one keep it
// alive.
std::shared_ptr<const AggregateSchema> RecordCache::intern(const AggregateSchema& schema) {
  const std::lock_guard lock(schemas_mutex_);
  auto& current = schemas_[schema.bucket];
  if (!current || *current != schema) current = std::make_shared<const AggregateSchema>(schema);
  return current;
}

std::optional<KnownRecord> RecordCache::find(const AggregateSchema& schema, std::string_view id) {
  const auto key = key_of(schema.bucket, id);
  auto& shard = shard_of(key);
  const std::lock_guard lock(shard.mutex);
  const auto found = shard.index.find(key);
  if (found == shard.index.end()) return std::nullopt;
  const auto entry = found->second;
  // Replayed under other rules, the same events may yield another state.
  if (*entry->schema != schema) {
    shard.erase(entry);
    return std::nullopt;
  }
  shard.order.splice(shard.order.begin(), shard.order, entry);
  return entry->record;
}

void RecordCache::remember(const AggregateSchema& schema, std::string_view id, KnownRecord record) {
  auto key = key_of(schema.bucket, id);
  const auto weight = weight_of(key, record);
  auto& shard = shard_of(key);
  // One record may not crowd out a good part of the others.
  if (weight > shard.limits.bytes / 8) {
    // An older view of the record goes too. With a shard limit of 8000 bytes, a weight of 1001 is
    // turned away and 1000 is kept.
    const std::lock_guard lock(shard.mutex);
    if (const auto found = shard.index.find(key); found != shard.index.end())
      shard.erase(found->second);
    return;
  }
  auto interned = intern(schema);

  const std::lock_guard lock(shard.mutex);
  if (const auto found = shard.index.find(key); found != shard.index.end()) {
    const auto entry = found->second;
    // Another thread may have seen further meanwhile; never step back to an older view.
    if (*entry->schema == schema && entry->record.last_sequence > record.last_sequence) return;
    shard.erase(entry);
  }
  shard.order.push_front(
      Shard::Entry{std::move(key), std::move(interned), std::move(record), weight});
  const auto entry = shard.order.begin();
  // Must view the stored key, since the local one has been moved from.
  shard.index.emplace(entry->key, entry);
  shard.bytes += weight;
  // The new entry survives this: it weighs at most an eighth of the limit and sits at the front.
  while (shard.order.size() > shard.limits.records || shard.bytes > shard.limits.bytes)
    shard.erase(std::prev(shard.order.end()));
}

// Shards are locked in turn, so under concurrent writes the sum may match no single moment.
std::size_t RecordCache::size() const {
  std::size_t total = 0;
  for (const auto& shard : shards_) {
    const std::lock_guard lock(shard->mutex);
    total += shard->order.size();
  }
  return total;
}

}  // namespace ventrel::aggregates
