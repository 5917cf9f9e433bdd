#include "ventrel/resource/listing.hpp"

#include <nats/nats.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <thread>
#include <vector>

#include "ventrel/resource/jq.hpp"
#include "ventrel/support/json.hpp"

namespace ventrel::resource {

namespace {

// The JSON text of a value, as a listing writes it; nothing when it is not JSON.
std::optional<std::string> listed_json(std::string_view value) {
  auto parsed = parse_json(value);
  if (!parsed) return std::nullopt;
  return json::dump(*parsed);
}

// The entries of one reading of a bucket, in the order read. Parsing costs about as much
// as reading the stream, and parsing on the reading thread would hold the stream back: new
// values are handed on in chunks, as they arrive, to a few threads that parse them while
// the stream is still being read.
template <class Item>
class Reading {
 public:
  struct Slot {
    std::string key;
    Item item;
    std::string raw;     // a value not seen before, to be parsed
    bool fresh = false;  // whether `raw` is to be parsed into `item.json`
    bool put = true;     // false: a delete or purge marker
  };

  Reading() = default;
  Reading(const Reading&) = delete;
  Reading& operator=(const Reading&) = delete;
  ~Reading() { finish(); }

  // A new slot at the end; it may be handed on once the next one is asked for.
  Slot& add() {
    if (current_ != nullptr && current_->size() == kChunk) hand(current_);
    if (current_ == nullptr || current_->size() == kChunk) {
      chunks_.push_back(std::make_unique<std::vector<Slot>>());
      current_ = chunks_.back().get();
      current_->reserve(kChunk);
    }
    return current_->emplace_back();
  }

  // Parses what is left, with the threads still at it, and waits for them.
  void finish() {
    {
      const std::lock_guard lock(mutex_);
      done_ = true;
    }
    more_.notify_all();
    if (current_ != nullptr) parse(*current_);
    current_ = nullptr;
    work();
    for (auto& worker : workers_) worker.join();
    workers_.clear();
  }

  // Every slot in the order read; only after `finish`.
  template <class F>
  void each(F&& take) {
    for (auto& chunk : chunks_)
      for (auto& slot : *chunk) take(slot);
  }
  [[nodiscard]] std::size_t size() const {
    std::size_t n = 0;
    for (const auto& chunk : chunks_) n += chunk->size();
    return n;
  }

 private:
  static constexpr std::size_t kChunk = 64;
  static constexpr std::size_t kMaxWorkers = 6;

  void hand(std::vector<Slot>* chunk) {
    std::size_t waiting = 0;
    {
      const std::lock_guard lock(mutex_);
      waiting_.push_back(chunk);
      waiting = waiting_.size();
    }
    more_.notify_one();
    // A thread more only while chunks wait for one.
    if (workers_.size() < kMaxWorkers && workers_.size() < waiting)
      workers_.emplace_back([this] { work(); });
  }

  // Parses handed chunks until there are none and the reading is done.
  void work() {
    for (;;) {
      std::vector<Slot>* chunk = nullptr;
      {
        std::unique_lock lock(mutex_);
        more_.wait(lock, [&] { return done_ || !waiting_.empty(); });
        if (waiting_.empty()) return;
        chunk = waiting_.back();
        waiting_.pop_back();
      }
      parse(*chunk);
    }
  }

  static void parse(std::vector<Slot>& chunk) {
    for (auto& slot : chunk) {
      if (!slot.fresh) continue;
      slot.item.json = listed_json(slot.raw);
      std::string().swap(slot.raw);
      slot.fresh = false;
    }
  }

  std::vector<std::unique_ptr<std::vector<Slot>>> chunks_;
  std::vector<Slot>* current_ = nullptr;  // being filled, not yet handed on
  std::mutex mutex_;
  std::condition_variable more_;
  std::vector<std::vector<Slot>*> waiting_;
  bool done_ = false;
  std::vector<std::thread> workers_;
};

// How long a listing waits for its view to catch up with what the server last stored
// before it reads the bucket itself instead: messages reach a watcher well within it.
constexpr std::chrono::milliseconds kCatchUpWait{100};

// How long the following thread waits for a message before waiting again (`stop` ends
// the wait at once).
constexpr std::chrono::seconds kFollowWait{60};

}  // namespace

// One bucket followed by a watcher: its live entries by key and in listing order (by
// revision), and the listing's text made from them when first asked for after a change.
class Listings::View {
 public:
  View(nats::Bucket bucket, nats::Watcher watcher, const ListSettings& limits,
       nats::BucketState state, std::uint64_t reconnects)
      : bucket_(std::move(bucket)),
        watcher_(std::move(watcher)),
        limits_(limits),
        created_(state.created),
        seen_(state.last_sequence),
        reconnects_(reconnects) {}
  View(const View&) = delete;
  View& operator=(const View&) = delete;
  ~View() { stop(); }

  // Opens a view of `bucket` read up to the watcher's mark (values in `known` at the same
  // revision are not parsed again), and starts following it.
  [[nodiscard]] static Result<std::shared_ptr<View>> open(const nats::Bucket& bucket,
                                                          const ListSettings& limits, Items known) {
    // Before the watcher starts: whatever this state counts, the watcher delivers.
    const auto reconnects = nats::reconnects(bucket.client());
    auto state = nats::bucket_state(bucket);
    if (!state) return std::unexpected(std::move(state.error()));
    auto watcher = nats::Watcher::watch(bucket);
    if (!watcher) return std::unexpected(std::move(watcher.error()));
    auto view = std::make_shared<View>(bucket, std::move(*watcher), limits, *state, reconnects);
    if (auto read = view->catch_up(std::move(known)); !read)
      return std::unexpected(std::move(read.error()));
    view->thread_ = std::thread([raw = view.get()] { raw->follow(); });
    return view;
  }

  // The listing from the view, when the view is known current; nothing otherwise.
  [[nodiscard]] std::optional<std::string> answer(const ListSettings& limits,
                                                  std::vector<Entry>* entries) {
    if (!nats::connected(bucket_.client()) || nats::reconnects(bucket_.client()) != reconnects_)
      return std::nullopt;
    const auto state = probe();
    if (!state || state->created != created_) return std::nullopt;
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, kCatchUpWait,
                           [&] { return failed_ || seen_ >= state->last_sequence; }) ||
        failed_)
      return std::nullopt;
    // An entry older than the stream's first message was removed without a marker (the
    // stream purged, or the entry expired).
    if (!order_.empty() && order_.begin()->first < state->first_sequence) return std::nullopt;
    if (order_.size() > limits.max_entries || bytes_ > limits.max_bytes) return std::nullopt;
    return listing(lock, entries);
  }

  // Stops following; the entries stay as they were.
  void stop() {
    watcher_.stop();
    if (thread_.joinable()) thread_.join();
  }

  // The entries, once stopped; a listing still holding the view no longer answers from it.
  [[nodiscard]] Items take_items() {
    const std::lock_guard lock(mutex_);
    failed_ = true;
    order_.clear();
    text_.reset();
    return std::move(items_);
  }

  [[nodiscard]] std::string first_listing(std::vector<Entry>* entries) {
    std::unique_lock lock(mutex_);
    return listing(lock, entries);
  }

 private:
  // Where the bucket's stream stands, asked after the call began. Listings at once share
  // requests: while one is out, those arriving meanwhile wait and go with the next one, so
  // a busy bucket costs the server one request at a time, not one per listing.
  [[nodiscard]] Result<nats::BucketState> probe() {
    std::unique_lock lock(probe_mutex_);
    if (!next_probe_) next_probe_ = std::make_shared<Probe>();
    const auto mine = next_probe_;
    while (!mine->state) {
      if (probing_) {
        probed_.wait(lock);
        continue;
      }
      probing_ = true;
      next_probe_ = nullptr;  // who comes from now on waits for a later request
      lock.unlock();
      auto state = nats::bucket_state(bucket_);
      lock.lock();
      mine->state = std::move(state);
      probing_ = false;
      probed_.notify_all();
    }
    return *mine->state;
  }

  Status catch_up(Items known) {
    Reading<Item> reading;
    auto read =
        watcher_.catch_up(limits_.max_entries, limits_.max_bytes, [&](const nats::Change& change) {
          auto& slot = reading.add();
          slot.key = change.key;
          slot.item.revision = change.revision;
          slot.put = change.put;
          if (!change.put) return;
          slot.item.bytes = change.value.size();
          if (const auto found = known.find(slot.key);
              found != known.end() && found->second.revision == change.revision) {
            slot.item.json = std::move(found->second.json);
            return;
          }
          slot.raw = change.value;
          slot.fresh = true;
        });
    reading.finish();
    if (!read) return read;
    const std::lock_guard lock(mutex_);
    items_.reserve(reading.size());
    reading.each([&](auto& slot) {
      const auto revision = slot.item.revision;
      if (slot.put)
        place(std::move(slot.key), std::move(slot.item));
      else
        remove(slot.key);
      seen_ = std::max(seen_, revision);
    });
    return {};
  }

  void follow() {
    for (;;) {
      auto next = watcher_.next(kFollowWait, [&](const nats::Change& change) { apply(change); });
      if (next && *next == nats::Watcher::Next::Stopped) break;
      if (!next) {
        const std::lock_guard lock(mutex_);
        failed_ = true;
        changed_.notify_all();
        break;
      }
    }
    nats::release_thread_memory();
  }

  void apply(const nats::Change& change) {
    std::optional<std::string> json;
    if (change.put) json = listed_json(change.value);
    const std::lock_guard lock(mutex_);
    // After the mark messages come in stream order: one not past the latest taken in is
    // one delivered again (the watcher's consumer made anew), already applied or since
    // replaced, and a put so delivered must not bring back a value deleted after it.
    if (change.revision <= seen_) return;
    seen_ = change.revision;
    if (change.put)
      place(std::string(change.key), Item{change.revision, std::move(json), change.value.size()});
    else
      remove(std::string(change.key));
    text_.reset();
    // Past the listing's limits nothing is held for long: the next listing reads the bucket
    // and fails as a reading of it does.
    if (order_.size() > limits_.max_entries || bytes_ > limits_.max_bytes) failed_ = true;
    changed_.notify_all();
  }

  void place(std::string key, Item item) {
    remove(key);
    bytes_ += item.bytes;
    const auto revision = item.revision;
    const auto [at, unused] = items_.insert_or_assign(std::move(key), std::move(item));
    order_.insert_or_assign(revision, &at->first);
  }

  void remove(const std::string& key) {
    const auto found = items_.find(key);
    if (found == items_.end()) return;
    order_.erase(found->second.revision);
    bytes_ -= found->second.bytes;
    items_.erase(found);
  }

  // Called with the lock held; copies the text out after releasing it.
  std::string listing(std::unique_lock<std::mutex>& lock, std::vector<Entry>* entries) {
    if (!text_) {
      std::size_t size = 2;
      for (const auto& [revision, key] : order_)
        if (const auto& json = items_.at(*key).json) size += json->size() + 1;
      auto text = std::make_shared<std::string>();
      text->reserve(size);
      *text += '[';
      bool first = true;
      for (const auto& [revision, key] : order_)
        if (const auto& json = items_.at(*key).json) {
          if (!first) *text += ',';
          first = false;
          *text += *json;
        }
      *text += ']';
      text_ = std::move(text);
    }
    if (entries != nullptr) {
      entries->reserve(order_.size());
      for (const auto& [revision, key] : order_)
        if (const auto& json = items_.at(*key).json)
          entries->push_back(Entry{*key, revision, *json});
    }
    const auto text = text_;
    lock.unlock();
    return *text;
  }

  const nats::Bucket bucket_;
  nats::Watcher watcher_;
  const ListSettings limits_;
  const std::int64_t created_;
  std::thread thread_;

  struct Probe {
    std::optional<Result<nats::BucketState>> state;  // nothing until answered
  };
  std::mutex probe_mutex_;
  std::condition_variable probed_;
  bool probing_ = false;
  std::shared_ptr<Probe> next_probe_;  // the listings waiting for the next request

  std::mutex mutex_;
  std::condition_variable changed_;
  Items items_;
  std::map<std::uint64_t, const std::string*> order_;  // live values by revision
  std::size_t bytes_ = 0;                              // of the live values as stored
  std::uint64_t seen_ = 0;  // the latest stream sequence the view has taken in
  bool failed_ = false;
  std::shared_ptr<const std::string> text_;  // none: made anew at the next listing
  const std::uint64_t reconnects_;
};

Listings::Listings() = default;
Listings::~Listings() = default;

std::size_t Listings::views() const {
  const std::lock_guard lock(mutex_);
  return views_.size();
}

std::size_t Listings::views_made() const {
  const std::lock_guard lock(mutex_);
  return made_;
}

void Listings::drop(const std::string& name, const std::shared_ptr<View>& view) {
  {
    const std::lock_guard lock(mutex_);
    const auto found = views_.find(name);
    if (found == views_.end() || found->second.view != view) return;
    views_.erase(found);
  }
  view->stop();
  auto items = view->take_items();
  const std::lock_guard lock(mutex_);
  buckets_.insert_or_assign(name, std::move(items));
}

Result<std::string> Listings::list(const nats::Bucket& bucket, const ListSettings& limits,
                                   std::vector<Entry>* entries) {
  const std::string name = kvStore_Bucket(bucket.store());
  std::shared_ptr<View> view;
  {
    const std::lock_guard lock(mutex_);
    if (const auto found = views_.find(name); found != views_.end()) {
      found->second.used = ++tick_;
      view = found->second.view;
    }
  }
  if (view) {
    if (auto answered = view->answer(limits, entries)) return std::move(*answered);
    drop(name, view);
  }
  if (limits.max_views == 0) return read_once(bucket, limits, entries);
  Items known;
  bool making = false;
  {
    const std::lock_guard lock(mutex_);
    // One listing makes the view; any other meanwhile reads the bucket itself.
    if (!views_.contains(name) && building_.insert(name).second) {
      making = true;
      if (const auto found = buckets_.find(name); found != buckets_.end()) {
        known = std::move(found->second);
        buckets_.erase(found);
      }
    }
  }
  if (!making) return read_once(bucket, limits, entries);
  auto opened = View::open(bucket, limits, std::move(known));
  // Made before the view is shared: once it is, another listing may let it go.
  std::string text;
  if (opened) text = (*opened)->first_listing(entries);
  std::vector<std::shared_ptr<View>> evicted;
  {
    const std::lock_guard lock(mutex_);
    building_.erase(name);
    if (opened) {
      while (!views_.empty() && views_.size() >= limits.max_views) {
        auto oldest = std::ranges::min_element(
            views_, {}, [](const auto& followed) { return followed.second.used; });
        evicted.push_back(std::move(oldest->second.view));
        views_.erase(oldest);
      }
      views_.insert_or_assign(name, Followed{*opened, ++tick_});
      ++made_;
    }
  }
  evicted.clear();  // their watchers stop outside the lock
  if (!opened) return std::unexpected(std::move(opened.error()));
  return text;
}

Result<std::string> Listings::read_once(const nats::Bucket& bucket, const ListSettings& limits,
                                        std::vector<Entry>* entries) {
  const std::string name = kvStore_Bucket(bucket.store());
  // Taken out while this listing runs: another listing of the bucket meanwhile reads afresh.
  Items known;
  {
    const std::lock_guard lock(mutex_);
    if (const auto found = buckets_.find(name); found != buckets_.end()) {
      known = std::move(found->second);
      buckets_.erase(found);
    }
  }
  Reading<Item> reading;
  auto read = nats::for_each_value(
      bucket, limits.max_entries, limits.max_bytes,
      [&](std::string_view key, std::uint64_t revision, std::string_view value) {
        auto& slot = reading.add();
        slot.key = key;
        if (const auto found = known.find(slot.key);
            found != known.end() && found->second.revision == revision) {
          slot.item = std::move(found->second);
          return;
        }
        slot.item.revision = revision;
        slot.item.bytes = value.size();
        slot.raw = value;
        slot.fresh = true;
      });
  reading.finish();
  if (!read) return std::unexpected(std::move(read.error()));
  std::size_t size = 2;
  reading.each([&](const auto& slot) {
    if (slot.item.json) size += slot.item.json->size() + 1;
  });
  std::string out;
  out.reserve(size);
  out += '[';
  bool first = true;
  Items latest;
  latest.reserve(reading.size());
  if (entries != nullptr) entries->reserve(reading.size());
  reading.each([&](auto& slot) {
    if (slot.item.json) {
      if (!first) out += ',';
      first = false;
      out += *slot.item.json;
      if (entries != nullptr)
        entries->push_back(Entry{slot.key, slot.item.revision, *slot.item.json});
    }
    latest.insert_or_assign(std::move(slot.key), std::move(slot.item));
  });
  out += ']';
  const std::lock_guard lock(mutex_);
  buckets_.insert_or_assign(name, std::move(latest));
  return out;
}

std::optional<std::string> Listings::shaped(std::string_view filter, std::string_view listing) {
  std::shared_ptr<const Shaped> kept;
  {
    const std::lock_guard lock(mutex_);
    const auto found = shaped_.find(std::string(filter));
    if (found == shaped_.end()) return std::nullopt;
    kept = found->second;
  }
  // Compared whole: the same bytes in, the same output out.
  if (kept->listing != listing) return std::nullopt;
  return kept->output;
}

void Listings::keep_shaped(std::string_view filter, std::string listing, std::string output) {
  // `now` is the one jq builtin whose output changes with nothing else changed.
  if (filter.find("now") != std::string_view::npos) return;
  auto kept = std::make_shared<const Shaped>(Shaped{std::move(listing), std::move(output)});
  const std::lock_guard lock(mutex_);
  shaped_.insert_or_assign(std::string(filter), std::move(kept));
}

Result<std::string> Listings::shape_each(std::string_view filter, const std::vector<Entry>& entries,
                                         const ShapeEach& shape) {
  const std::string name(filter);
  std::unordered_map<std::string, Piece> known;
  {
    const std::lock_guard lock(mutex_);
    if (const auto found = pieces_.find(name); found != pieces_.end()) {
      known = std::move(found->second);
      pieces_.erase(found);
    }
  }
  std::vector<std::size_t> missing;
  std::string input = "[";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto found = known.find(entries[i].key);
    if (found != known.end() && found->second.revision == entries[i].revision) continue;
    if (!missing.empty()) input += ',';
    input += entries[i].json;
    missing.push_back(i);
  }
  input += ']';
  std::vector<std::string> fresh;
  if (!missing.empty()) {
    auto shaped = shape(input);
    if (!shaped) return std::unexpected(std::move(shaped.error()));
    if (shaped->size() != missing.size())
      return std::unexpected(Error{"internal: a filter shaped " + std::to_string(missing.size()) +
                                   " entries into " + std::to_string(shaped->size()) + " lists"});
    fresh = std::move(*shaped);
  }
  std::unordered_map<std::string, Piece> latest;
  latest.reserve(entries.size());
  std::string out = "[";
  bool first = true;
  std::size_t next = 0;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    Piece piece;
    if (next < missing.size() && missing[next] == i) {
      piece.revision = entries[i].revision;
      piece.outputs = std::move(fresh[next++]);
    } else {
      piece = std::move(known[entries[i].key]);
    }
    if (!piece.outputs.empty()) {
      if (!first) out += ',';
      first = false;
      out += piece.outputs;
    }
    latest.insert_or_assign(entries[i].key, std::move(piece));
  }
  out += ']';
  const std::lock_guard lock(mutex_);
  pieces_.insert_or_assign(name, std::move(latest));
  return out;
}

}  // namespace ventrel::resource
