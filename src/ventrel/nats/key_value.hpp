#pragma once

#include <nats/nats.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ventrel/nats/client.hpp"
#include "ventrel/support/error.hpp"

namespace ventrel::nats {

// An open key-value bucket. Copies share the handle; every thread may use it at once.
class Bucket {
 public:
  Bucket(Client client, std::shared_ptr<kvStore> store)
      : client_(std::move(client)), store_(std::move(store)) {}

  [[nodiscard]] kvStore* store() const { return store_.get(); }
  [[nodiscard]] const Client& client() const { return client_; }

 private:
  Client client_;  // keeps the connection open while the bucket is in use
  std::shared_ptr<kvStore> store_;
};

// The latest live entry under a key.
struct Entry {
  std::string value;
  std::uint64_t revision = 0;
};

// Opens the bucket `name`; nothing when the server has none of that name. Any other failure
// (a bad name, the server unreachable) is an error.
[[nodiscard]] Result<std::optional<Bucket>> lookup_bucket(const Client& client,
                                                          std::string_view name);

// Opens an existing bucket; fails when there is none of that name.
[[nodiscard]] Result<Bucket> open_bucket(const Client& client, std::string_view name);

// Creates a bucket with only its name set (one value per key, file storage, no expiry).
[[nodiscard]] Result<Bucket> create_bucket(const Client& client, std::string_view name);

// Opens the bucket, or creates it as `create_bucket` does when there is none of that name;
// fails when the lookup fails otherwise, or the creation fails.
[[nodiscard]] Result<Bucket> open_or_create_bucket(const Client& client, std::string_view name);

// A bucket whose entries expire, and the lifetime it had before `ensure_bucket` changed it.
struct ExpiringBucket {
  Bucket bucket;
  std::optional<std::chrono::nanoseconds> changed_from;
};

// Opens the bucket `name`, creating it with entries expiring after `ttl` when there is none.
// An existing bucket with another lifetime is brought to `ttl`.
[[nodiscard]] Result<ExpiringBucket> ensure_bucket(const Client& client, std::string_view name,
                                                   std::chrono::nanoseconds ttl);

// The latest entry under `key`; nothing when the key never had a value or its latest entry
// is a delete or purge marker (nats.c reports those as absent).
[[nodiscard]] Result<std::optional<Entry>> get_entry(const Bucket& bucket, std::string_view key);

// The latest value under `key`, or nothing, as `get_entry`.
[[nodiscard]] Result<std::optional<std::string>> get_value(const Bucket& bucket,
                                                           std::string_view key);

// Stores `value` under `key`; succeeds once the bucket holds it.
[[nodiscard]] Status put_value(const Bucket& bucket, std::string_view key, std::string_view value);

// Stores `value` under `key` only while the key has no live value: true when this call wrote
// it, false when a value was there already (left as it was). Repeating a call whose answer was
// lost is therefore safe: the repeat finds its own value and writes nothing.
[[nodiscard]] Result<bool> create_value(const Bucket& bucket, std::string_view key,
                                        std::string_view value);

// Replaces the value under `key` only while its latest revision is still `revision`;
// fails otherwise, so that of two writers who read the same entry only one wins.
[[nodiscard]] Status update_value(const Bucket& bucket, std::string_view key,
                                  std::string_view value, std::uint64_t revision);

// Removes the value under `key` (a delete marker takes its place); succeeds also when the
// key has none.
[[nodiscard]] Status delete_key(const Bucket& bucket, std::string_view key);

// Removes the value under `key` only while its latest revision is still `revision`; fails
// otherwise, leaving it.
[[nodiscard]] Status delete_key_at(const Bucket& bucket, std::string_view key,
                                   std::uint64_t revision);

// Every key with a live value.
[[nodiscard]] Result<std::vector<std::string>> list_keys(const Bucket& bucket);

// The latest value of every key with a live value, in the order `list_keys` gives the keys
// (the stream order of each key's latest entry), read in one pass over the bucket's stream.
// Fails once it holds more than `max_entries` of them, or more than `max_bytes` together.
[[nodiscard]] Result<std::vector<std::string>> list_values(const Bucket& bucket,
                                                           std::size_t max_entries,
                                                           std::size_t max_bytes);

// As `list_values`, handing each key, its latest revision and value to `take` as they arrive.
// `take` should be quick: the stream's flow control waits for it.
using TakeEntry =
    std::function<void(std::string_view key, std::uint64_t revision, std::string_view value)>;
[[nodiscard]] Status for_each_value(const Bucket& bucket, std::size_t max_entries,
                                    std::size_t max_bytes, const TakeEntry& take);

// The failure of a listing past its limits, as `for_each_value` gives it: `entries` is
// true for the entry count, false for the values' bytes.
[[nodiscard]] Error listing_too_large(const Bucket& bucket, bool entries, std::size_t limit);

// Where a bucket's stream stands: when it was made (a bucket deleted and made again is
// another stream) and the sequences of its first and last stored messages.
struct BucketState {
  std::int64_t created = 0;
  std::uint64_t first_sequence = 0;
  std::uint64_t last_sequence = 0;
};
[[nodiscard]] Result<BucketState> bucket_state(const Bucket& bucket);

// One message of a bucket as a watcher hands it on: a new value, or a delete or purge
// marker (`value` empty) that leaves the key without one.
struct Change {
  std::string_view key;
  std::uint64_t revision = 0;
  bool put = true;
  std::string_view value;
};

// Follows every key of a bucket: first the latest message of each key (delete and purge
// markers included), then a mark that those are all, then every message written since, in
// stream order. One thread calls `next`; `stop` may be called from any other.
class Watcher {
 public:
  [[nodiscard]] static Result<Watcher> watch(const Bucket& bucket);

  // Hands on the latest message of every key, up to the mark: fails as `for_each_value` does
  // past `max_entries` values or `max_bytes` of them, and once the client's wait is over.
  [[nodiscard]] Status catch_up(std::size_t max_entries, std::size_t max_bytes,
                                const std::function<void(const Change&)>& take);

  enum class Next { Change, CaughtUp, Quiet, Stopped };
  // Waits at most `timeout` for the next message, handing it to `take`; `Quiet` when none
  // came, `CaughtUp` for the mark after the latest messages, `Stopped` after `stop`.
  [[nodiscard]] Result<Next> next(std::chrono::milliseconds timeout,
                                  const std::function<void(const Change&)>& take);
  // Ends a wait in `next` now and every later one.
  void stop();

 private:
  Watcher(Bucket bucket, std::shared_ptr<kvWatcher> watcher)
      : bucket_(std::move(bucket)), watcher_(std::move(watcher)) {}
  Bucket bucket_;
  std::shared_ptr<kvWatcher> watcher_;
};

}  // namespace ventrel::nats
