#include "ventrel/resource/listing.hpp"

#include <nats/nats.h>

#include <vector>

#include "ventrel/resource/jq.hpp"
#include "ventrel/support/json.hpp"
#include "ventrel/support/parallel.hpp"

namespace ventrel::resource {

Result<std::string> Listings::list(const nats::Bucket& bucket, const ListSettings& limits) {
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
  for (auto& slot : slots) {
    if (slot.item.json) {
      if (!first) out += ',';
      first = false;
      out += *slot.item.json;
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

}  // namespace ventrel::resource
