/*
 * Opens and creates key-value buckets and reads, writes, lists and follows their entries through
 * nats.c. Opened stores are kept by name in the client's `buckets` map under `buckets_mutex`, so a
 * later lookup through the same client needs no request. Listings and watchers rest on the same
 * nats.c watch, which delivers the latest entry of each key and then a null entry as the mark that
 * those are all. Where the key-value calls of nats.c do not suffice, the code works on the
 * bucket's stream, `KV_` plus its name, or on a key's subject, `$KV.<bucket>.<key>`. A `Watcher`
 * is made by `watch`, brought up to the mark by `catch_up` and then driven by `next`.
 */
#include "ventrel/nats/key_value.hpp"

#include <algorithm>
#include <climits>
#include <optional>
#include <string>

#include "ventrel/nats/native.hpp"

namespace ventrel::nats {

namespace {

// While the connection is down nats.c would hold a request until its deadline; the caller
// is better served by failing now.
Status require_connection(const Client& client) {
  if (connected(client)) return {};
  return fail(std::string(kNotConnected), ErrorKind::Unavailable);
}

// Keeps the opened store for later opens of the same bucket through this connection.
[[nodiscard]] Bucket adopt(const Client& client, const std::string& name, kvStore* store) {
  // The map and each `Bucket` share ownership, and the last holder destroys the store. If two
  // threads open the same bucket at once, the later one replaces the map's entry, while the
  // earlier store stays valid for the `Bucket` that holds it.
  std::shared_ptr<kvStore> shared(store, kvStore_Destroy);
  auto& handles = client.handles();
  const std::lock_guard lock(handles.buckets_mutex);
  handles.buckets.insert_or_assign(name, shared);
  return Bucket(client.pinned(), std::move(shared));
}

// Sends nothing to the server: a hit means that the bucket was opened or created earlier through
// this client.
[[nodiscard]] std::optional<Bucket> opened_before(const Client& client, const std::string& name) {
  auto& handles = client.handles();
  const std::lock_guard lock(handles.buckets_mutex);
  const auto found = handles.buckets.find(name);
  if (found == handles.buckets.end()) return std::nullopt;
  return Bucket(client.pinned(), found->second);
}

}  // namespace

Result<std::optional<Bucket>> lookup_bucket(const Client& client, std::string_view name) {
  const std::string name_text(name);
  if (auto bucket = opened_before(client, name_text)) return std::move(*bucket);
  kvStore* store = nullptr;
  const auto s = js_KeyValue(&store, client.handles().jetstream.get(), name_text.c_str());
  // A missing bucket is a successful answer with nothing in it, which lets `open_or_create_bucket`
  // tell it from a failed lookup.
  if (s == NATS_NOT_FOUND) return std::nullopt;
  if (s != NATS_OK) return failure(s);
  return adopt(client, name_text, store);
}

Result<Bucket> open_bucket(const Client& client, std::string_view name) {
  auto bucket = lookup_bucket(client, name);
  if (!bucket) return std::unexpected(std::move(bucket.error()));
  // The outer layer of the result holds failures and the inner one absence; here absence becomes a
  // failure as well.
  if (!*bucket) return failure(NATS_NOT_FOUND);
  return std::move(**bucket);
}

Result<Bucket> create_bucket(const Client& client, std::string_view name) {
  const std::string name_text(name);
  kvConfig config;
  kvConfig_Init(&config);
  // `config` only points at the name, so `name_text` has to live until the creation returns.
  config.Bucket = name_text.c_str();
  config.Replicas = client.handles().replicas;
  kvStore* store = nullptr;
  if (const auto s = js_CreateKeyValue(&store, client.handles().jetstream.get(), &config);
      s != NATS_OK)
    return failure(s);
  return adopt(client, name_text, store);
}

Result<Bucket> open_or_create_bucket(const Client& client, std::string_view name) {
  auto bucket = lookup_bucket(client, name);
  // Only a definite "no such bucket" leads to a creation; any other lookup failure ends here.
  if (!bucket) return std::unexpected(std::move(bucket.error()));
  if (*bucket) return std::move(**bucket);
  return create_bucket(client, name);
}

// Does not use the map of opened stores but asks the server each time. A new bucket gets `ttl` in
// its configuration and is returned at once; an existing one has its stream's age limit compared
// with `ttl` and updated if it differs. `changed_from` is set only after that update succeeded.
Result<ExpiringBucket> ensure_bucket(const Client& client, std::string_view name,
                                     std::chrono::nanoseconds ttl) {
  const std::string name_text(name);
  // nats.c takes key-value and stream ages in nanoseconds.
  const std::int64_t max_age = ttl.count();
  auto* js = client.handles().jetstream.get();
  kvStore* store = nullptr;
  auto status = js_KeyValue(&store, js, name_text.c_str());
  // Noted now because a creation below overwrites `status`, after which a new bucket would look
  // like an existing one.
  const bool existed = status == NATS_OK;
  if (status == NATS_NOT_FOUND) {
    kvConfig config;
    kvConfig_Init(&config);
    config.Bucket = name_text.c_str();
    config.TTL = max_age;
    config.Replicas = client.handles().replicas;
    status = js_CreateKeyValue(&store, js, &config);
  }
  if (status != NATS_OK)
    return fail("opening bucket " + name_text + ": " + describe(status), kind_of(status));
  // From here the store has an owner, so the failing returns below need not free it. It stays in
  // the map even when the lifetime cannot be read or changed.
  ExpiringBucket out{adopt(client, name_text, store), std::nullopt};
  if (!existed) return out;
  // A bucket made with another lifetime (or by a version that got the unit wrong) is brought
  // to the one asked for.
  const std::string stream = "KV_" + name_text;
  jsStreamInfo* raw_info = nullptr;
  jsErrCode code{};
  status = js_GetStreamInfo(&raw_info, js, stream.c_str(), nullptr, &code);
  const Owned<jsStreamInfo, jsStreamInfo_Destroy> info(raw_info);
  if (status != NATS_OK)
    return fail("reading bucket " + name_text + ": " + describe(status, code),
                kind_of(status, code));
  // Copied first, because the configuration is edited in place and the old lifetime is still
  // needed for `changed_from`.
  const std::int64_t was = info->Config->MaxAge;
  if (was != max_age) {
    // The configuration just read is sent back whole, so the bucket's other settings stay as they
    // were. Going from 1 hour to 30 seconds with a duplicate window of 2 minutes, both the age and
    // the window become 30000000000 ns.
    info->Config->MaxAge = max_age;
    // The duplicate window may not outlast the messages themselves.
    if (info->Config->Duplicates > max_age) info->Config->Duplicates = max_age;
    jsStreamInfo* updated = nullptr;
    status = js_UpdateStream(&updated, js, info->Config, nullptr, &code);
    // Only the status matters; freeing the answer before the check spares the failing return a
    // cleanup.
    jsStreamInfo_Destroy(updated);
    if (status != NATS_OK)
      return fail("changing the lifetime of bucket " + name_text + ": " + describe(status, code),
                  kind_of(status, code));
    out.changed_from = std::chrono::nanoseconds(was);
  }
  return out;
}

Result<std::optional<Entry>> get_entry(const Bucket& bucket, std::string_view key) {
  if (auto s = require_connection(bucket.client()); !s) return std::unexpected(s.error());
  const std::string key_text(key);
  kvEntry* raw_entry = nullptr;
  const auto status = kvStore_Get(&raw_entry, bucket.store(), key_text.c_str());
  const Owned<kvEntry, kvEntry_Destroy> entry(raw_entry);
  if (status == NATS_NOT_FOUND) return std::nullopt;
  if (status != NATS_OK) return failure(status);
  const auto* bytes = static_cast<const char*>(kvEntry_Value(entry.get()));
  const auto length = static_cast<std::size_t>(kvEntry_ValueLen(entry.get()));
  // The value is copied because the entry is freed on return. A null pointer becomes an empty
  // string, so a key holding an empty value still gives an entry, unlike an absent key.
  return Entry{bytes != nullptr ? std::string(bytes, length) : std::string(),
               kvEntry_Revision(entry.get())};
}

// Drops the revision; a caller that means to use `update_value` or `delete_key_at` afterwards
// needs `get_entry`.
Result<std::optional<std::string>> get_value(const Bucket& bucket, std::string_view key) {
  auto entry = get_entry(bucket, key);
  if (!entry) return std::unexpected(std::move(entry.error()));
  if (!*entry) return std::nullopt;
  return std::move((*entry)->value);
}

Status put_value(const Bucket& bucket, std::string_view key, std::string_view value) {
  // nats.c takes the length as an int, so a larger size would not survive the cast below: with a
  // 32-bit int, 2147483648 bytes is the first size refused. It fails before anything is sent.
  if (value.size() > static_cast<std::size_t>(INT_MAX))
    return fail(natsStatus_GetText(NATS_MAX_PAYLOAD));
  if (auto s = require_connection(bucket.client()); !s) return s;
  const std::string key_text(key);
  std::uint64_t revision = 0;
  if (const auto s = kvStore_Put(&revision, bucket.store(), key_text.c_str(), value.data(),
                                 static_cast<int>(value.size()));
      s != NATS_OK)
    return failure(s);
  return {};
}

Result<bool> create_value(const Bucket& bucket, std::string_view key, std::string_view value) {
  if (value.size() > static_cast<std::size_t>(INT_MAX))
    return fail(natsStatus_GetText(NATS_MAX_PAYLOAD));
  if (auto s = require_connection(bucket.client()); !s) return std::unexpected(s.error());
  const std::string key_text(key);
  std::uint64_t revision = 0;
  const auto s = kvStore_Create(&revision, bucket.store(), key_text.c_str(), value.data(),
                                static_cast<int>(value.size()));
  if (s == NATS_OK) return true;
  // A refusal because the key is taken and a failed write look alike: the entry tells.
  auto present = get_entry(bucket, key);
  // Any failed creation gives false if the key now has a live value, even after a timeout, when
  // that value may be this call's own. If the read fails or finds nothing, the creation's status
  // is reported, not the read's.
  if (present && *present) return false;
  return failure(s);
}

Status update_value(const Bucket& bucket, std::string_view key, std::string_view value,
                    std::uint64_t revision) {
  if (value.size() > static_cast<std::size_t>(INT_MAX))
    return fail(natsStatus_GetText(NATS_MAX_PAYLOAD));
  const std::string key_text(key);
  std::uint64_t written = 0;
  // The server compares `revision` with the key's latest one. If two writers both read revision 7
  // and the first update is stored as 9, the second still expects 7 and is refused; it has to read
  // the entry again before retrying.
  if (const auto s = kvStore_Update(&written, bucket.store(), key_text.c_str(), value.data(),
                                    static_cast<int>(value.size()), revision);
      s != NATS_OK)
    return failure(s);
  return {};
}

Status delete_key(const Bucket& bucket, std::string_view key) {
  const std::string key_text(key);
  if (const auto s = kvStore_Delete(bucket.store(), key_text.c_str()); s != NATS_OK)
    return failure(s);
  return {};
}

// Publishes an empty message on the key's subject, for key `a` in bucket `jobs` on `$KV.jobs.a`,
// and waits for the stream's acknowledgement. A refused condition comes back as a failed publish.
Status delete_key_at(const Bucket& bucket, std::string_view key, std::uint64_t revision) {
  if (auto s = require_connection(bucket.client()); !s) return s;
  // nats.c deletes without a condition: the delete marker is published here, as it would be,
  // with the expected last sequence of the key's subject attached.
  const std::string subject =
      "$KV." + std::string(kvStore_Bucket(bucket.store())) + "." + std::string(key);
  natsMsg* raw = nullptr;
  if (const auto s = natsMsg_Create(&raw, subject.c_str(), nullptr, nullptr, 0); s != NATS_OK)
    return failure(s);
  const Owned<natsMsg, natsMsg_Destroy> message(raw);
  // This header is what makes the message a delete marker; without it the key would get an empty
  // value instead.
  if (const auto s = natsMsgHeader_Set(message.get(), "KV-Operation", "DEL"); s != NATS_OK)
    return failure(s);
  jsPubOptions options;
  jsPubOptions_Init(&options);
  // `revision` should come from an entry that was read: nats.c takes 0 as no expectation and would
  // send the marker without a condition.
  options.ExpectLastSubjectSeq = revision;
  jsPubAck* raw_ack = nullptr;
  jsErrCode code{};
  const auto s = js_PublishMsg(&raw_ack, bucket.client().handles().jetstream.get(), message.get(),
                               &options, &code);
  const Owned<jsPubAck, jsPubAck_Destroy> ack(raw_ack);
  if (s != NATS_OK) return failure(s, code);
  return {};
}

Result<std::vector<std::string>> list_keys(const Bucket& bucket) {
  kvKeysList list{};
  if (const auto s = kvStore_Keys(&list, bucket.store(), nullptr); s != NATS_OK) {
    kvKeysList_Destroy(&list);
    return failure(s);
  }
  // The strings are copied before the list that owns them is destroyed. A bucket without keys
  // gives an empty vector.
  std::vector<std::string> keys(list.Keys, list.Keys + list.Count);
  kvKeysList_Destroy(&list);
  return keys;
}

// `take` runs as entries arrive, so when a limit, the deadline or an error ends the listing, it
// has already been given the entries before that point. Success is returned only at the mark.
Status for_each_value(const Bucket& bucket, std::size_t max_entries, std::size_t max_bytes,
                      const TakeEntry& take) {
  if (auto s = require_connection(bucket.client()); !s) return s;
  // One ordered consumer delivers the latest entry of every key, then a marker: a round trip
  // for the whole bucket instead of one per key.
  kvWatchOptions options;
  kvWatchOptions_Init(&options);
  options.IgnoreDeletes = true;
  kvWatcher* raw_watcher = nullptr;
  if (const auto s = kvStore_WatchAll(&raw_watcher, bucket.store(), &options); s != NATS_OK)
    return failure(s);
  const Owned<kvWatcher, kvWatcher_Destroy> watcher(raw_watcher);
  // One deadline covers the whole listing, time spent in `take` included. With a wait of 5000 ms
  // of which 4200 have passed, the next entry gets at most 800.
  const std::int64_t deadline = nats_Now() + bucket.client().handles().wait_ms;
  std::size_t entries = 0;
  std::size_t bytes = 0;
  for (;;) {
    const std::int64_t left = deadline - nats_Now();
    if (left <= 0) return failure(NATS_TIMEOUT);
    kvEntry* raw_entry = nullptr;
    if (const auto s = kvWatcher_Next(&raw_entry, watcher.get(), left); s != NATS_OK)
      return failure(s);
    if (raw_entry == nullptr) return {};  // every key's latest entry has come
    const Owned<kvEntry, kvEntry_Destroy> entry(raw_entry);
    // Delete and purge markers carry no live value and count towards neither limit.
    if (kvEntry_Operation(entry.get()) != kvOp_Put) continue;
    const auto* data = static_cast<const char*>(kvEntry_Value(entry.get()));
    const auto length = static_cast<std::size_t>(kvEntry_ValueLen(entry.get()));
    // The limits are inclusive: with `max_entries` 2 the third value fails, and it is not handed
    // on.
    if (++entries > max_entries)
      return std::unexpected(listing_too_large(bucket, true, max_entries));
    bytes += length;
    if (bytes > max_bytes) return std::unexpected(listing_too_large(bucket, false, max_bytes));
    // The key and value point into `entry`, which is freed at the end of this round; `take` has to
    // copy what it keeps.
    take(kvEntry_Key(entry.get()), kvEntry_Revision(entry.get()),
         data != nullptr ? std::string_view(data, length) : std::string_view());
  }
}

// Names the limit and not the real size, which is unknown because reading stops at the first entry
// past it. `Watcher::catch_up` uses it too, so both fail with the same text.
Error listing_too_large(const Bucket& bucket, bool entries, std::size_t limit) {
  return Error{"bucket " + std::string(kvStore_Bucket(bucket.store())) + " holds more than " +
               std::to_string(limit) +
               (entries ? " entries, the most one listing reads"
                        : " bytes of values, the most one listing reads")};
}

Result<BucketState> bucket_state(const Bucket& bucket) {
  if (auto s = require_connection(bucket.client()); !s) return std::unexpected(s.error());
  const std::string stream = "KV_" + std::string(kvStore_Bucket(bucket.store()));
  jsStreamInfo* raw_info = nullptr;
  jsErrCode code{};
  const auto s = js_GetStreamInfo(&raw_info, bucket.client().handles().jetstream.get(),
                                  stream.c_str(), nullptr, &code);
  const Owned<jsStreamInfo, jsStreamInfo_Destroy> info(raw_info);
  if (s != NATS_OK) return failure(s, code);
  // Plain numbers are copied out, so nothing in the result depends on `info`, which is freed on
  // return.
  return BucketState{info->Created, info->State.FirstSeq, info->State.LastSeq};
}

Result<Watcher> Watcher::watch(const Bucket& bucket) {
  if (auto s = require_connection(bucket.client()); !s) return std::unexpected(s.error());
  kvWatchOptions options;
  // Unlike `for_each_value`, deletes are not ignored here: a follower needs the markers to learn
  // that a key lost its value.
  kvWatchOptions_Init(&options);
  kvWatcher* raw = nullptr;
  if (const auto s = kvStore_WatchAll(&raw, bucket.store(), &options); s != NATS_OK)
    return failure(s);
  return Watcher(bucket, std::shared_ptr<kvWatcher>(raw, kvWatcher_Destroy));
}

// Call it before `next` has passed the mark: the mark comes once, and without it the loop would
// run until its deadline and fail. On failure, `take` may already have been given some of the
// changes.
Status Watcher::catch_up(std::size_t max_entries, std::size_t max_bytes,
                         const std::function<void(const Change&)>& take) {
  const std::int64_t deadline = nats_Now() + bucket_.client().handles().wait_ms;
  std::size_t entries = 0;
  std::size_t bytes = 0;
  // The callback returns nothing, so a passed limit is noted here and acted on once `next` has
  // returned.
  std::optional<Error> refused;
  for (;;) {
    const std::int64_t left = deadline - nats_Now();
    if (left <= 0) return failure(NATS_TIMEOUT);
    auto got = next(std::chrono::milliseconds(left), [&](const Change& change) {
      // Only values count towards the limits; delete and purge markers go to `take` uncounted.
      if (change.put) {
        if (++entries > max_entries) {
          refused = listing_too_large(bucket_, true, max_entries);
          return;
        }
        bytes += change.value.size();
        if (bytes > max_bytes) {
          refused = listing_too_large(bucket_, false, max_bytes);
          return;
        }
      }
      take(change);
    });
    if (!got) return std::unexpected(std::move(got.error()));
    if (refused) return std::unexpected(std::move(*refused));
    // After a change the loop reads on; after a quiet wait it goes back to the deadline check,
    // which turns an expired wait into a timeout error.
    switch (*got) {
      case Next::CaughtUp:
        return {};
      case Next::Stopped:
        return fail("internal: a watcher was stopped while it caught up");
      case Next::Change:
      case Next::Quiet:
        break;
    }
  }
}

// Translates one nats.c wait into a `Next`: a timeout and a stop are ordinary outcomes, while
// other failures are errors. `take` is called only for `Change`, on the calling thread and before
// the return.
Result<Watcher::Next> Watcher::next(std::chrono::milliseconds timeout,
                                    const std::function<void(const Change&)>& take) {
  kvEntry* raw_entry = nullptr;
  // A zero or negative timeout is raised to 1 ms, so such a call still makes a short wait.
  const auto s =
      kvWatcher_Next(&raw_entry, watcher_.get(), std::max<std::int64_t>(1, timeout.count()));
  if (s == NATS_TIMEOUT) return Next::Quiet;
  if (s == NATS_ILLEGAL_STATE) return Next::Stopped;
  if (s != NATS_OK) return failure(s);
  // Success without an entry is the mark that the latest message of each key has been delivered.
  if (raw_entry == nullptr) return Next::CaughtUp;
  const Owned<kvEntry, kvEntry_Destroy> entry(raw_entry);
  const bool put = kvEntry_Operation(entry.get()) == kvOp_Put;
  const auto* data = static_cast<const char*>(kvEntry_Value(entry.get()));
  const auto length = static_cast<std::size_t>(kvEntry_ValueLen(entry.get()));
  // The views last only as long as `entry`, that is, during the call to `take`. A marker gets an
  // empty value, so `put` is what tells it from an empty value that was stored.
  take(Change{kvEntry_Key(entry.get()), kvEntry_Revision(entry.get()), put,
              put && data != nullptr ? std::string_view(data, length) : std::string_view()});
  return Next::Change;
}

// Ends the watch but does not free it: the handle lives as long as a `Watcher` shares it, so a
// thread still inside `next` keeps a valid one and returns `Stopped`.
void Watcher::stop() { kvWatcher_Stop(watcher_.get()); }

Result<std::vector<std::string>> list_values(const Bucket& bucket, std::size_t max_entries,
                                             std::size_t max_bytes) {
  std::vector<std::string> values;
  if (auto s = for_each_value(bucket, max_entries, max_bytes,
                              [&](std::string_view, std::uint64_t, std::string_view value) {
                                // Copied, since the view ends with the callback. If the listing
                                // fails, the values gathered so far are dropped.
                                values.emplace_back(value);
                              });
      !s)
    return std::unexpected(s.error());
  return values;
}

}  // namespace ventrel::nats
