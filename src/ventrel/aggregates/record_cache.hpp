#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "ventrel/aggregates/engine.hpp"
#include "ventrel/aggregates/schema.hpp"

namespace ventrel::aggregates {

// What this process last saw of one record: its replayed state (nothing when no event
// entered a state) and the stream sequence of the newest event on its subject, newer than
// the state's own when replay skipped that event.
struct KnownRecord {
  std::optional<Aggregate> aggregate;
  std::uint64_t last_sequence = 0;
  // The record's events up to `last_sequence` as the next appended event lists them; nothing
  // when they are not all known or do not fit in a listing.
  std::optional<std::string> listing;
};

// Each record's replay as this process last saw it, so that a transition need not read the
// history again. An entry is always the replay of a prefix of the record's history (events
// are never removed); whether it is still the whole history only the store's
// expected-sequence check tells, so several processes may share one stream. Bounded in
// records and bytes, the least recently used going first; an entry holds the schema it was
// replayed under and is ignored once the schema changes. Safe to use from many threads.
class RecordCache {
 public:
  struct Limits {
    std::size_t records = 100'000;
    std::size_t bytes = std::size_t{64} << 20;
  };

  RecordCache() : RecordCache(Limits{}) {}
  explicit RecordCache(Limits limits);
  RecordCache(const RecordCache&) = delete;
  RecordCache& operator=(const RecordCache&) = delete;
  ~RecordCache();

  [[nodiscard]] std::optional<KnownRecord> find(const AggregateSchema& schema, std::string_view id);

  // Keeps `record` unless an entry that has seen at least as far is there already.
  void remember(const AggregateSchema& schema, std::string_view id, KnownRecord record);

  [[nodiscard]] std::size_t size() const;

 private:
  struct Shard;
  static constexpr std::size_t kShards = 16;

  [[nodiscard]] std::shared_ptr<const AggregateSchema> intern(const AggregateSchema& schema);
  [[nodiscard]] Shard& shard_of(std::string_view key);

  std::array<std::unique_ptr<Shard>, kShards> shards_;
  std::mutex schemas_mutex_;
  std::unordered_map<std::string, std::shared_ptr<const AggregateSchema>> schemas_;
};

}  // namespace ventrel::aggregates
