#include "ventrel/resource/listing.hpp"

#include <nats/nats.h>

#include <vector>

#include "ventrel/resource/jq.hpp"
#include "ventrel/support/json.hpp"
#include "ventrel/support/parallel.hpp"

namespace ventrel::resource {

Result<std::string> Listings::list(const nats::Bucket& bucket, const ListSettings& limits,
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
  struct Slot {
    std::string key;
    Item item;
    std::string raw;  // a value not seen before, parsed once the stream is read
    bool fresh = false;
  };
  std::vector<Slot> slots;
  auto read = nats::for_each_value(
      bucket, limits.max_entries, limits.max_bytes,
      [&](std::string_view key, std::uint64_t revision, std::string_view value) {
        Slot& slot = slots.emplace_back();
        slot.key = key;
        if (const auto found = known.find(slot.key);
            found != known.end() && found->second.revision == revision) {
          slot.item = std::move(found->second);
          return;
        }
        slot.item.revision = revision;
        slot.raw = value;
        slot.fresh = true;
      });
  if (!read) return std::unexpected(std::move(read.error()));
  // Parsing costs about as much as reading the stream; many new values are parsed on a few
  // threads (parsing while they arrive would hold the stream back).
  std::vector<std::size_t> fresh;
  for (std::size_t i = 0; i < slots.size(); ++i)
    if (slots[i].fresh) fresh.push_back(i);
  constexpr std::size_t kPerThread = 256;
  parallel::for_each_index(fresh.size(), parallel::threads_for(fresh.size() / kPerThread, 8),
                           [&](std::size_t i, unsigned) {
                             Slot& slot = slots[fresh[i]];
                             if (auto parsed = parse_json(slot.raw))
                               slot.item.json = json::dump(*parsed);
                             std::string().swap(slot.raw);
                           });

  std::size_t size = 2;
  for (const auto& slot : slots)
    if (slot.item.json) size += slot.item.json->size() + 1;
  std::string out;
  out.reserve(size);
  out += '[';
  bool first = true;
  Items latest;
  latest.reserve(slots.size());
  if (entries != nullptr) entries->reserve(slots.size());
  for (auto& slot : slots) {
    if (slot.item.json) {
      if (!first) out += ',';
      first = false;
      out += *slot.item.json;
      if (entries != nullptr)
        entries->push_back(Entry{slot.key, slot.item.revision, *slot.item.json});
    }
    latest.insert_or_assign(std::move(slot.key), std::move(slot.item));
  }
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
