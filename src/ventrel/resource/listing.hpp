#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "ventrel/nats/key_value.hpp"
#include "ventrel/resource/settings.hpp"
#include "ventrel/support/error.hpp"

namespace ventrel::resource {

// Reads whole buckets for kv resources without a key, as the JSON text of the array of every
// live value that parses as JSON, in listing order, each written as `json::dump` writes it.
// The bucket is read in one pass; what each entry's value reads as is kept by key and
// revision, so that a later listing parses only the entries written since. Kept are only the
// entries of each bucket's latest listing.
class Listings {
 public:
  // One listed value: its key, revision and JSON text as the listing writes it.
  struct Entry {
    std::string key;
    std::uint64_t revision = 0;
    std::string json;
  };
  // The same listing, with its entries also given one by one, in listing order.
  [[nodiscard]] Result<std::string> list(const nats::Bucket& bucket, const ListSettings& limits,
                                         std::vector<Entry>* entries = nullptr);

  // The listing shaped by a filter of the form `.[] | REST`, which shapes each entry on its
  // own: only the entries not shaped before (by key and revision) are handed to `shape`, as
  // one array, and it answers for each of them the JSON text of the list of REST's outputs
  // (in the order given). Answers the JSON text the whole filter gives over the listing.
  using ShapeEach = std::function<Result<std::vector<std::string>>(std::string_view)>;
  [[nodiscard]] Result<std::string> shape_each(std::string_view filter,
                                               const std::vector<Entry>& entries,
                                               const ShapeEach& shape);

  // What a jq filter last made of exactly this listing, so that a listing unchanged since is
  // not shaped again; nothing when it was not kept. Only filters that give the same output
  // for the same input are kept (see `keep_shaped`).
  [[nodiscard]] std::optional<std::string> shaped(std::string_view filter,
                                                  std::string_view listing);
  // Keeps the output of `filter` over `listing`, in place of the filter's previous one;
  // a filter that may read the clock is not kept.
  void keep_shaped(std::string_view filter, std::string listing, std::string output);

 private:
  struct Item {
    std::uint64_t revision = 0;
    std::optional<std::string> json;  // nothing: the value is not JSON
  };
  using Items = std::unordered_map<std::string, Item>;

  std::mutex mutex_;
  std::unordered_map<std::string, Items> buckets_;
  struct Shaped {
    std::string listing;
    std::string output;
  };
  std::unordered_map<std::string, std::shared_ptr<const Shaped>> shaped_;  // by filter
  struct Piece {
    std::uint64_t revision = 0;
    std::string outputs;  // the entry's outputs, written as the inside of a JSON array
  };
  // By filter, then by key; only the entries of the filter's latest listing.
  std::unordered_map<std::string, std::unordered_map<std::string, Piece>> pieces_;
};

}  // namespace ventrel::resource
